#pragma once
// The application menu's one item of our own: the privacy policy, in the Help menu. Activating it
// opens the policy page of the web site with the system's opener (xdg-open, no shell).

#include <string>
#include <string_view>

#include "platform/process_launcher.hpp"

namespace kestrova::app {

inline constexpr std::string_view PRIVACY_POLICY_ITEM_ID = "kestrova-privacy-policy";
inline constexpr std::string_view PRIVACY_POLICY_ITEM_TEXT = "Privacy Policy";

// "https://{website host}/privacy.html"; the host is a build setting.
std::string privacy_policy_address();

// Acts on "kestrova-privacy-policy" only (exact); the opener is not waited for. A failure to
// start it prints "[Kestrova Desktop] unable to open privacy policy: {}".
void handle_app_menu_event(std::string_view item_id, platform::SystemLauncher& launcher = platform::system_launcher());

}  // namespace kestrova::app
