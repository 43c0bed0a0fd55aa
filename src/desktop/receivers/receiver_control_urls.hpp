#pragma once
// The process-wide registry from a receiver's public base URL to its loopback control URL
// (plain HTTP on 127.0.0.1). The desktop talks to its own receivers through the loopback
// address, which needs no TLS and survives a change of the LAN address; the public address is
// used only when no control URL is known. Entries are added or overwritten, never removed.

#include <string>
#include <string_view>
#include <vector>

namespace kestrova::desktop {

// Every trailing "/" removed, repeatedly.
std::string_view without_trailing_slashes(std::string_view url);

// Records `control_url` for `receiver_url`, both without trailing "/", replacing an earlier
// value. A poisoned registry is left as it is.
void remember_receiver_control_url(std::string_view receiver_url, std::string_view control_url);

// The base URLs one request tries, in order: the control URL remembered for the base URL
// (looked up without trailing "/"), else the base URL itself, unchanged. One address per
// request: a remembered control URL is never followed by the public one. The registry's lock
// is released before the list is returned.
std::vector<std::string> receiver_request_base_urls(std::string_view base_url);

}  // namespace kestrova::desktop
