#pragma once
// Application updates: the bodies of the commands `check_for_app_update` and
// `install_app_update`, the pending update kept between them, the guards that keep an
// installation from cutting off running uploads, and the error codes the front end receives.
//
// Both bodies block (network, disk); the command table runs them as asynchronous commands on
// its blocking pool. They fail only with an AppUpdateError; the updater's own texts go to the
// console.
//
// What the application wires into AppUpdateApplication (built once at start-up):
//   updater                         the application context's `updater` section (`endpoints`,
//                                   `pubkey`, …) as JSON
//   version                         the package version of the context ("1.0.0")
//   installation                    running_app_installation(); none for a build that is not
//                                   installed, and both commands then fail with "not_configured"
//   transport                       the defaults, with the build identity's CA file if it has one
//                                   (else the system's roots); tests give their own CA
//   arguments                       the process's argv, for the restart
//   tray_runtime                    the managed TrayReceiverRuntime (required)
//   background_active_upload_count  background_runtime_snapshot(app).active_upload_count
//   read_settings                   read_desktop_settings (the default)
//   pause_receivers                 pause_receivers_from_tray(app)
//   resume_receivers                resume_receivers_from_tray(app)
//   restart                         restart_watched (the default), which falls back to the
//                                   previous release when the new one does not come up: the
//                                   application should save what its exit saves (window
//                                   placement) before it replaces the process
// The pause, resume and snapshot functions take their own locks; nothing here holds a lock
// while calling them.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app_installation.hpp"
#include "app/platform_updater.hpp"
#include "app/restart_watchdog.hpp"
#include "app/update_transport.hpp"
#include "app/updater_failure.hpp"
#include "common/json_record.hpp"
#include "common/poisonable.hpp"
#include "common/result.hpp"
#include "desktop/receivers/backup_space_receivers.hpp"
#include "settings/desktop_settings.hpp"

namespace kestrova::app_updates {

enum class AppUpdateError {
    not_configured,     // updates are not configured for this build
    no_pending_update,  // nothing to install, or the offer changed
    transfer_active,    // uploads are running
    network_error,      // the update service or the download could not be reached
    update_failed,      // every other update failure
    state_unavailable,  // the update or receiver state could not be used
};

// "not_configured", "no_pending_update", …: what the front end receives, as a JSON string.
std::string_view app_update_error_code(AppUpdateError error);

// Network failures of the updater give "network_error", every other one "update_failed".
AppUpdateError app_update_error_from(const UpdaterFailure& failure);

// The offer found by the last check, until an installation takes it.
using PendingAppUpdate = Poisonable<std::optional<AppUpdateOffer>>;

struct AppUpdateCheckResult {
    bool configured = true;
    std::string channel;
    std::string current_version;
    std::optional<std::string> available_version;
    std::optional<std::string> notes;
    std::optional<std::string> published_at;

    bool operator==(const AppUpdateCheckResult&) const = default;
};

// The only command result with camelCase keys, written in this order.
constexpr auto json_record(std::type_identity<AppUpdateCheckResult>) {
    using T = AppUpdateCheckResult;
    using json::field;
    return json::record<T>("AppUpdateCheckResult", field("configured", &T::configured), field("channel", &T::channel),
                           field("currentVersion", &T::current_version),
                           field("availableVersion", &T::available_version), field("notes", &T::notes),
                           field("publishedAt", &T::published_at));
}

struct AppUpdateApplication {
    nlohmann::json updater;
    std::string version;
    std::optional<AppInstallation> installation;
    UpdateTransport transport;
    std::vector<std::string> arguments;
    desktop::TrayReceiverRuntime* tray_runtime = nullptr;
    std::function<std::uint64_t()> background_active_upload_count;
    std::function<settings::DesktopSettings()> read_settings = [] { return settings::read_desktop_settings(); };
    std::function<Status()> pause_receivers;
    std::function<Status()> resume_receivers;
    std::function<Status(const RestartPlan&)> restart = restart_watched;
};

using AppUpdateResult = std::expected<void, AppUpdateError>;

// The channel's offer, or none. "update_failed" for an unusable updater configuration (no
// `endpoints` list with a text first, an unusable endpoint, an unreadable `pubkey`) and for an
// offer whose download address is not https; the updater's failures converted.
std::expected<std::optional<AppUpdateOffer>, AppUpdateError> check_release_channel(const AppUpdateApplication& app,
                                                                                    std::string_view channel);

// The channel (read now) still offers exactly `update`: same version, download address and
// signature. "no_pending_update" when it offers nothing or something else.
AppUpdateResult confirm_update_is_current(const AppUpdateApplication& app, const AppUpdateOffer& update);

// The larger of the background runtime's last count and the count over the settings as read
// now.
std::uint64_t active_upload_count(const AppUpdateApplication& app);

// The tray's paused flag; "state_unavailable" when its lock is poisoned.
std::expected<bool, AppUpdateError> receivers_are_paused(const AppUpdateApplication& app);

// `check_for_app_update`: clears the pending update, checks the channel named by the
// environment, and keeps its offer (or none) pending. A release that was installed here and
// rolled back because it did not start is not offered again.
std::expected<AppUpdateCheckResult, AppUpdateError> check_for_app_update(const AppUpdateApplication& app,
                                                                         PendingAppUpdate& pending);

// `install_app_update`: takes the pending update, confirms it, downloads and verifies it,
// pauses the receivers (unless the user had), installs it and restarts; returns only on
// failure in the application (the restart replaces the process), and with success only when a
// restart seam returns.
AppUpdateResult install_app_update(const AppUpdateApplication& app, PendingAppUpdate& pending);

// The result's JSON text, keys in declaration order.
std::string app_update_check_result_text(const AppUpdateCheckResult& result);

}  // namespace kestrova::app_updates
