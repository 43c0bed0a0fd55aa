#pragma once
// The setup step, run once when the main loop is ready and before Ready is handled: the hidden
// main window with its placement restored, the updater, the tray, and launch at login brought in
// line with the settings. A failure of the first three is fatal; launch at login only reports.

#include <filesystem>
#include <functional>
#include <string_view>

#include "app/desktop_runtime_hooks.hpp"
#include "app/main_window.hpp"
#include "common/result.hpp"
#include "platform/launch_at_login.hpp"

namespace kestrova::app {

inline constexpr std::string_view LAUNCH_AT_LOGIN_ATTENTION_LINE = "[Kestrova Desktop] launch at login needs attention: {}\n";

struct SetupContext {
    MainWindowState window;
    DesktopRuntimeHooks& hooks;
    // Registers the updater from the application context; an error fails setup.
    std::function<Status()> register_updater;
    platform::LoginItems& login_items;
    std::filesystem::path settings_path;
};

Status run_setup_step(SetupContext& context);

// Setup step 5 (only when this build may register): with the preference applied before, the
// system's state wins and is written into the settings; never applied, the settings' wish is
// applied, recorded, and undone when that record cannot be written. Every problem is one line
// "[Kestrova Desktop] launch at login needs attention: {}" on standard error.
void reconcile_launch_at_login(platform::LoginItems& items, const std::filesystem::path& settings_path);

}  // namespace kestrova::app
