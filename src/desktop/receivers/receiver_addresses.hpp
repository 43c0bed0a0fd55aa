#pragma once
// The one rule every receiver address passes before the desktop uses it: http or https, and a
// host on this computer or the local network (is_local_receiver_host, common/local_host.hpp).

#include <string>
#include <string_view>

#include "common/result.hpp"

namespace kestrova::desktop {

// Trimmed, every trailing "/" removed, otherwise as typed (letter case, port and path kept).
// Errors: "receiver URL is invalid", "receiver URL must start with http:// or https://",
// "receiver URL must use localhost, a private LAN IP address, or a .local host".
Result<std::string> normalize_base_url(std::string_view text);

// Every byte but ASCII letters, digits and "-._~" as "%XX" (upper-case hex).
std::string percent_encode(std::string_view text);

}  // namespace kestrova::desktop
