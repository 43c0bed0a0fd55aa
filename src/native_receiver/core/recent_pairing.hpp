#pragma once
// The replay record of one successful pairing, so that a phone retrying the same request gets
// the same answer instead of a second token. Memory only: the digests are keyed with the
// core's pairing digest key, which a restart replaces, so records never outlive the process.

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace kestrova::native_receiver {

struct NativeRecentPairing {
    std::string code_digest;     // 64 lower-case hex digits
    std::string request_digest;  // 64 lower-case hex digits
    nlohmann::json response;     // the reply that was sent
    std::uint64_t expires_at = 0;  // Unix seconds: the success time plus 60

    bool operator==(const NativeRecentPairing&) const = default;
};

}  // namespace kestrova::native_receiver
