#pragma once
// The keyed digests by which a pairing request that already succeeded is recognised when the
// phone sends it again (it lost the answer): one over the code, one over the whole request.
// Both are SHA-256 keyed with the receiver's in-memory pairing digest key, framed so that no
// two different inputs feed the same bytes.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/digest.hpp"

namespace kestrova::native_receiver::pairing {

// The length as an unsigned 64-bit big-endian number, then the bytes.
void update_digest_bytes(Sha256& digest, std::string_view bytes);

// The canonical form of a JSON value: a type byte, then the content, lengths and counts framed
// as above, object keys in ascending byte order. Walks the value with a stack of its own, so
// the depth of the value never reaches the call stack.
void update_canonical_json_digest(Sha256& digest, const nlohmann::json& value);

// 64 lower-case hex digits each.
std::string pairing_code_digest(std::string_view key, std::string_view trimmed_code);
std::string pairing_request_digest(std::string_view key, const nlohmann::json& normalized_request);

}  // namespace kestrova::native_receiver::pairing
