#pragma once
// The application's own rows of the command table: the commands whose bodies need what only the
// application has (its background runtime, tray, update installer and window). The shell and the
// headless harness hand them over as InvokeContext::application_rows, looked up after the
// table's, over the same managed state.
//
//   desktop_environment_check   `baseUrl`; sync; the runtime snapshot, launch at login and the
//                               tray and sleep sentences of background_status_texts.hpp
//   check_for_app_update        async; AppUpdateCheckResult (camelCase keys)
//   install_app_update          async; null, and only when a restart seam returns
//   reveal_main_window          sync; null; the handle's reveal, "main window is not available"
//                               where the handle has none (no window: the harness)
// The two update commands fail with the snake_case AppUpdateError code as their text.
//
// What the rows reach besides the table's values lives in the managed state's `application`
// slot: an ApplicationCommandState, installed once at start-up by install_application_state.
// Rows take it, and the pending update of slot 1, by type (CommandParameter below); a slot left
// empty answers APPLICATION_STATE_UNAVAILABLE.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app_updates.hpp"
#include "app/receiver_app_handle.hpp"
#include "commands/command_row.hpp"
#include "commands/command_table.hpp"
#include "commands/managed_state.hpp"

namespace kestrova::app {

inline constexpr std::string_view APPLICATION_STATE_UNAVAILABLE = "application state is unavailable";

// The application handle as the rows use it, and the update installer wired to it as
// app_updates.hpp describes. The update functions reach the handle through this record, so what
// the caller adds to `app` after installing (window, quit, tray menu items, console) reaches
// them too.
struct ApplicationCommandState {
    ReceiverAppHandle app;
    app_updates::AppUpdateApplication updates;
};

// What the update commands need from the running program that the managed state lacks.
struct ApplicationFacts {
    nlohmann::json updater;              // the application context's `updater` section
    std::string version;                 // the context's package version
    // The update service's trust anchors (the context's); none: the system's roots.
    std::optional<std::filesystem::path> update_ca_file;
    std::vector<std::string> arguments;  // the process's, for the restart
};

// Right after build_managed_state, before the state is shared: fills slot 1 with no pending
// update, slot 5 with a background runtime that has no thread, and the `application` slot with
// the handle over the managed values (receivers, session, tray runtime, background runtime) and
// the update wiring (installation: running_app_installation(), so a build that is not installed
// checks as not configured). The window placement's slot is left to the shell. The caller
// completes the returned record (the handle's window, quit, tray menu items; a restart that
// saves the placement first) before the state is shared, and uses its `app` as the
// application's handle.
ApplicationCommandState& install_application_state(commands::ManagedState& state, ApplicationFacts facts);

// desktop_environment_check, check_for_app_update, install_app_update, reveal_main_window.
std::span<const commands::CommandRow> application_rows();

}  // namespace kestrova::app

namespace kestrova::commands {

template <>
struct CommandParameter<app::ApplicationCommandState> {
    static Result<app::ApplicationCommandState*> take(const InvokeContext& c) {
        if (auto* held = c.state.application.get<app::ApplicationCommandState>()) return held;
        return fail(std::string(app::APPLICATION_STATE_UNAVAILABLE));
    }
};

template <>
struct CommandParameter<app_updates::PendingAppUpdate> {
    static Result<app_updates::PendingAppUpdate*> take(const InvokeContext& c) {
        if (auto* held = c.state.pending_app_update.get<app_updates::PendingAppUpdate>()) return held;
        return fail(std::string(app::APPLICATION_STATE_UNAVAILABLE));
    }
};

}  // namespace kestrova::commands
