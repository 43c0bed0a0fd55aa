#pragma once
// The app origin kestrova-app://app/: the asset table of the application context, each HTML
// answer with the page's policy and a fresh style nonce. Other hosts of the scheme get nothing.

#include <functional>
#include <string>
#include <string_view>

#include <webkit2/webkit2.h>

#include "app/app_context.hpp"

namespace kestrova::app::shell {

inline constexpr std::string_view APP_SCHEME = "kestrova-app";
inline constexpr std::string_view APP_ORIGIN = "kestrova-app://app";
// Every page of the application lies under this prefix.
inline constexpr std::string_view APP_PAGE_PREFIX = "kestrova-app://app/";

// Registers the scheme on `context`; `media_origin` names the video server for the policy. Both
// must outlive the web context.
void register_app_scheme(WebKitWebContext* web_context, const AppContext& context, const std::string& media_origin);

// Whether a URI lies on the app origin.
bool is_app_page(std::string_view uri);

}  // namespace kestrova::app::shell
