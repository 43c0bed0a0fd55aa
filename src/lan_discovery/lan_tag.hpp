#pragma once
// The tag that names a receiver on the LAN without publishing its TLS fingerprint: a phone
// that already pinned the fingerprint computes the same tag and recognises the receiver.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrova::lan_discovery {

// 32 lower-case hex digits: the first half of SHA-256 over LAN_TAG_LABEL followed by the
// fingerprint's 64 characters as text. None unless the protocol version is 2 and the
// fingerprint is exactly 64 lower-case hex digits (upper case is refused, so one receiver
// never has two tags).
std::optional<std::string> lan_discovery_tag(std::string_view fingerprint,
                                             std::uint8_t protocol_version);

}  // namespace kestrova::lan_discovery
