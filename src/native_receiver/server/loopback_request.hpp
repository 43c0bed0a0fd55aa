#pragma once
// What the loopback control listener accepts of a request's addressing. The control port
// serves the desktop's own client on this computer; a web page open in the user's browser
// can reach 127.0.0.1 too, through a name of its own that it rebinds to 127.0.0.1, but then
// its requests carry that name in Host and, when scripted, its origin in Origin. So the
// control listener answers only requests addressed to a loopback name and refuses any
// request a page on another origin sent.

#include <string_view>

#include "common/http_error.hpp"
#include "native_receiver/server/http_message.hpp"

namespace kestrova::native_receiver {

inline constexpr std::string_view FOREIGN_HOST_REFUSED =
    "the control port only answers requests addressed to 127.0.0.1, localhost or [::1]";
inline constexpr std::string_view FOREIGN_ORIGIN_REFUSED = "the control port refuses requests from another origin";

// "127.0.0.1", "localhost" (any ASCII case) or "[::1]", optionally followed by ":" and a port
// of 1 to 5 digits up to 65535.
bool is_loopback_authority(std::string_view authority);

// 403 FOREIGN_HOST_REFUSED without a Host naming a loopback authority; 403
// FOREIGN_ORIGIN_REFUSED with an Origin other than http:// or https:// and a loopback
// authority ("null" included). Requests without Origin pass, as non-browser clients send none.
HttpResult<void> require_loopback_request(const HttpRequest& head);

}  // namespace kestrova::native_receiver
