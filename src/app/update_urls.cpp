/*
 * Decides which addresses the updater may contact and derives a channel's manifest address from
 * the configured endpoint. The text overloads parse and then defer to the Url overloads, so both
 * forms apply one rule.
 */
#include "app/update_urls.hpp"

#include <fmt/format.h>

#include "app/release_channel.hpp"

namespace kestrova::app_updates {

bool is_https_update_url(const Url& url) {
    return url.scheme == "https" && !url.host.empty() && url.username.empty() && url.password.empty();
}

bool is_https_update_url(std::string_view url) {
    auto parsed = parse_url(url);
    return parsed && is_https_update_url(*parsed);
}

Result<std::string> release_manifest_endpoint(std::string_view endpoint, std::string_view channel) {
    auto url = parse_url(endpoint);
    if (!url) return fail(fmt::format("unusable update endpoint: {}", url.error()));
    if (!is_https_update_url(*url)) return fail("unusable update endpoint: it is not a plain https address");
    if (url->query || url->fragment) return fail("unusable update endpoint: it has a query or a fragment");
    // The serialized path always starts with "/"; a path ending in "/" has an empty last segment.
    const auto slash = url->path.rfind('/');
    // An exact, case-sensitive match: "/app/stable.json" passes, "/app/stable.json/" fails on its
    // empty last segment.
    if (url->path.substr(slash + 1) != "stable.json") {
        return fail("unusable update endpoint: its last path segment is not stable.json");
    }
    // Everything up to and including the last slash is kept, here "/app/".
    url->path = url->path.substr(0, slash + 1) + std::string(release_manifest_file(channel));
    return url->href();
}

bool same_update_origin(const Url& a, const Url& b) {
    return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

// Two texts that do not parse are not the same origin, even when they are equal.
bool same_update_origin(std::string_view a, std::string_view b) {
    auto first = parse_url(a);
    auto second = parse_url(b);
    return first && second && same_update_origin(*first, *second);
}

}  // namespace kestrova::app_updates
