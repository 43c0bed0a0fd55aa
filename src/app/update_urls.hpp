#pragma once
// The https-only rules of updates: the configured endpoint, every redirect of the manifest
// request and of the download, and the download address itself. Plain http would let anyone on
// the path withhold updates or point the updater elsewhere; user names and passwords in an
// update address would end up in logs and caches.

#include <string>
#include <string_view>

#include "common/result.hpp"
#include "common/url.hpp"

namespace kestrova::app_updates {

// The scheme is exactly "https", there is a host, and neither a user name nor a password.
bool is_https_update_url(const Url& url);
// The same for a text; a text that does not parse as an absolute URL is false.
bool is_https_update_url(std::string_view url);

// The same scheme, host and port: the updater fetches a release only from the origin of its
// manifest, and follows no redirect to another host.
bool same_update_origin(const Url& a, const Url& b);
bool same_update_origin(std::string_view a, std::string_view b);

// The manifest address of `channel` beside the configured endpoint, which must be an https
// address without query or fragment whose last path segment is exactly "stable.json". The
// segment is replaced by the channel's manifest file. The error text says why the endpoint is
// unusable; callers report it as "update_failed".
Result<std::string> release_manifest_endpoint(std::string_view endpoint, std::string_view channel);

}  // namespace kestrova::app_updates
