/*
 * Turns a menu item's id into a started process: the matching id runs the system's opener on an
 * address built from the host setting, and a failed start ends as one line on standard error.
 */
#include "app/app_menu.hpp"

#include <cstdio>

#include <fmt/format.h>
#include <kestrova_build_settings.hpp>

namespace kestrova::app {

std::string privacy_policy_address() {
    return fmt::format("https://{}/privacy.html", build_settings::WEBSITE_HOST);
}

void handle_app_menu_event(std::string_view item_id, platform::SystemLauncher& launcher) {
    if (item_id != PRIVACY_POLICY_ITEM_ID) return;
    if (auto started = launcher.start({"xdg-open", privacy_policy_address()}); !started) {
        std::fputs(fmt::format("[Kestrova Desktop] unable to open privacy policy: {}\n", started.error()).c_str(),
                   stderr);
    }
}

}  // namespace kestrova::app
