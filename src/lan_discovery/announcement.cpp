/*
 * Decides whether a receiver may be advertised and builds the strings to register. The base URL
 * passes a chain of checks, then one tag derived from the fingerprint goes into both the instance
 * name and the TXT record. A failed check ends the call with none.
 */
#include "lan_discovery/announcement.hpp"

#include <array>

#include <fmt/format.h>

#include "common/url.hpp"
#include "lan_discovery/advertisable_host.hpp"
#include "lan_discovery/lan_tag.hpp"

namespace kestrova::lan_discovery {

std::optional<Announcement> announcement_for(std::string_view base_url, std::uint16_t port,
                                             std::string_view fingerprint,
                                             std::uint8_t protocol_version) {
    const auto url = parse_url(base_url);
    if (!url) return std::nullopt;
    // The parser drops a port equal to the scheme's default, so only an explicit one is left.
    if (url->host.empty() || !url->port) return std::nullopt;
    if (url->scheme != "https") return std::nullopt;
    if (!is_advertisable_host(url->host)) return std::nullopt;
    if (!url->username.empty() || !url->password.empty() || url->query || url->fragment) {
        return std::nullopt;
    }
    if (!url->path.empty() && url->path != "/") return std::nullopt;
    // Needed although the ports are compared below: a URL port of 0 would match an argument of 0.
    if (*url->port == 0) return std::nullopt;

    const auto tag = lan_discovery_tag(fingerprint, protocol_version);
    if (!tag) return std::nullopt;
    std::string instance_name = fmt::format("Kestrova-{}", *tag);
    if (instance_name.find('\0') != std::string::npos) return std::nullopt;

    const std::array<std::string, 2> entries{fmt::format("v={}", protocol_version),
                                             fmt::format("tag={}", *tag)};
    std::string txt_record;
    for (const auto& entry : entries) {
        if (entry.size() >= 256) return std::nullopt;
        // One byte holds the length, hence the limit of 255 above. "v=2" becomes a byte of 3 and
        // its three characters; a tag of 32 digits makes an entry of 36.
        txt_record.push_back(static_cast<char>(entry.size()));
        txt_record.append(entry);
    }

    if (*url->port != port) return std::nullopt;
    return Announcement{std::move(instance_name), port, std::move(txt_record)};
}

}  // namespace kestrova::lan_discovery
