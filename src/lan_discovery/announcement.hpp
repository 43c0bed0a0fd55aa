#pragma once
// What one DNS-SD registration of a receiver publishes, and the checks that decide whether a
// receiver is advertised at all.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrova::lan_discovery {

inline constexpr std::string_view SERVICE_TYPE = "_kestrova._tcp";
inline constexpr std::string_view SERVICE_DOMAIN = "local.";

struct Announcement {
    std::string instance_name;  // "Kestrova-<tag>"; c_str() is the form DNS-SD takes
    std::uint16_t port = 0;     // host byte order
    // "v=<version>" then "tag=<tag>", each as one length byte followed by its bytes.
    std::string txt_record;

    bool operator==(const Announcement&) const = default;
};

// None (nothing to register, and no error) unless the base URL is an https URL with an
// explicit, non-zero port equal to the bound port, an advertisable host, no user
// information, query or fragment and an empty or "/" path, and the fingerprint gives a tag.
// The host itself is not published: DNS-SD resolves the service to this computer's own name,
// so the registration outlives a change of the receiver's address.
std::optional<Announcement> announcement_for(std::string_view base_url, std::uint16_t port,
                                             std::string_view fingerprint,
                                             std::uint8_t protocol_version);

}  // namespace kestrova::lan_discovery
