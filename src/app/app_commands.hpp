#pragma once
// The commands the application answers until the command table is wired in: the window's
// reveal, the display name, the settings and the update check, each with its real body. Blocking
// bodies run on a thread of their own and resolve from there.

#include <string_view>

#include <nlohmann/json.hpp>

#include "app/app_updates.hpp"
#include "app/invoke_dispatch.hpp"
#include "app/main_window.hpp"

namespace kestrova::app {

struct AppCommandContext {
    MainWindowState window;
    const app_updates::AppUpdateApplication& updates;
    app_updates::PendingAppUpdate& pending;
};

// Runs on the main loop. False for a name it does not know.
bool invoke_app_command(std::string_view command, const nlohmann::json& args, AppCommandContext& context,
                        InvokeResolver resolve);

}  // namespace kestrova::app
