/*
 * Derives a short, stable receiver tag from a fingerprint by checking its form and then hashing it
 * behind a fixed label.
 */
#include "lan_discovery/lan_tag.hpp"

#include <algorithm>

#include "common/digest.hpp"
#include "common/protocol_constants.hpp"

namespace kestrova::lan_discovery {

std::optional<std::string> lan_discovery_tag(std::string_view fingerprint,
                                             std::uint8_t protocol_version) {
    if (protocol_version != 2 || fingerprint.size() != 64) return std::nullopt;
    const bool lower_hex = std::ranges::all_of(fingerprint, [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    });
    if (!lower_hex) return std::nullopt;

    std::string input;
    input.reserve(LAN_TAG_LABEL.size() + fingerprint.size());
    input.append(LAN_TAG_LABEL).append(fingerprint);
    // The digest is 64 hex digits; the first 32 keep 128 of its 256 bits.
    return sha256_hex(std::string_view(input)).substr(0, 32);
}

}  // namespace kestrova::lan_discovery
