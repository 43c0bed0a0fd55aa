/*
 * Prepares the desktop's folders and settings file, then gathers one report about the receiver,
 * the paths and the background runtime. The work has two phases: local preconditions, where the
 * first failure ends the check, and reporting, where a problem becomes text or a flag in the
 * report. The order matters, since the folders are created only after the settings were read and
 * the configured root was found available.
 */
#include "desktop/diagnostics/desktop_environment_check.hpp"

#include <filesystem>

#include <fmt/format.h>

#include "common/fault_injection.hpp"
#include "common/prune_support.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "desktop/receivers/receiver_addresses.hpp"
#include "desktop/receivers/receiver_client.hpp"
#include "desktop/upkeep/transient_storage_prune.hpp"
#include "settings/desktop_settings.hpp"

namespace kestrova::desktop {
namespace {

namespace fs = std::filesystem;
using diagnostics::DesktopEnvironmentCheck;

Status create_folder(const fs::path& folder, std::string_view what) {
    if (auto created = sys::create_directories(folder, 0777); !created) {
        return fail(fmt::format("unable to create {}: {}", what, created.error().text()));
    }
    return {};
}

// Writes its outcome into the report instead of returning an error, so a bad address or a silent
// receiver still leaves the caller a complete report.
void check_receiver(DesktopEnvironmentCheck& report, std::string_view base_url) {
    auto normalized = normalize_base_url(base_url);
    // No request is sent for an address that cannot be normalized. The trimmed input is reported
    // instead, so the user sees what was entered beside the reason it was refused.
    if (!normalized) {
        report.receiver_url = std::string(trim(base_url));
        report.receiver_reachable = false;
        report.receiver_status = std::move(normalized.error());
        return;
    }
    report.receiver_url = *normalized;
    auto health = get_json<ReceiverHealthResponse>(*normalized, "/health");
    report.receiver_reachable = health.has_value();
    // A status of "ok" from a service "receiver" reads "ok: receiver"; without an answer the
    // request's error text takes its place.
    report.receiver_status = health ? fmt::format("{}: {}", health->status, health->service) : health.error();
}

}  // namespace

Result<DesktopEnvironmentCheck> desktop_environment_check(std::string_view base_url,
                                                          const EnvironmentCheckServices& services) {
    const fs::path backup_root = settings::default_backup_root();
    const fs::path diagnostics_folder = diagnostics_directory();
    const fs::path logs = logs_directory();
    const fs::path settings_path = settings::settings_file_path();

    auto stored = settings::read_desktop_settings_from_path(settings_path);
    if (!stored) return fail(std::move(stored.error()));
    // Has to precede every create_folder call: creating directories for a root that is absent,
    // such as an unmounted drive, could leave a stray folder in its place.
    if (auto available = settings::require_available_configured_root(*stored); !available) {
        return fail(std::move(available.error()));
    }
    if (auto made = create_folder(backup_root, "backup folder"); !made) return fail(std::move(made.error()));
    if (auto made = create_folder(diagnostics_folder, "diagnostics folder"); !made) return fail(std::move(made.error()));
    if (auto made = create_logs_directory(); !made) {
        return fail(fmt::format("unable to create logs folder: {}", made.error().text()));
    }
    if (auto made = create_folder(settings_path.parent_path(), "settings folder"); !made) {
        return fail(std::move(made.error()));
    }
    // Only a missing file is written, with the values read above, so existing settings are not
    // rewritten. Its parent folder was made just before.
    if (!prune_support::stat_path(settings_path, true)) {
        if (auto written = settings::write_desktop_settings(*stored); !written) return fail(std::move(written.error()));
    }

    // One snapshot feeds the tray and sleep sentences as well as the raw runtime fields, so they
    // cannot disagree within a report. It is taken before the receiver is asked, so its own
    // checked_at can be earlier than the report's.
    const diagnostics::BackgroundRuntimeFacts runtime = services.background_runtime();
    DesktopEnvironmentCheck report;
    check_receiver(report, base_url);
    report.desktop_user_label = diagnostics::current_desktop_user_label();
    report.backup_root = display_path(backup_root);
    report.diagnostics_directory = display_path(diagnostics_folder);
    report.logs_directory = display_path(logs);
    report.settings_path = display_path(settings_path);
    report.local_network_guidance = diagnostics::local_network_guidance();
    report.firewall_guidance = diagnostics::firewall_guidance();
    report.autostart_status = services.login_status();
    report.tray_status = services.tray_status(stored->keep_receiver_available_from_tray, runtime.running);
    report.sleep_warning_status = services.sleep_status(stored->warn_before_sleep_interrupts, runtime);
    report.background_runtime_running = runtime.running;
    report.background_active_upload_count = runtime.active_upload_count;
    report.sleep_prevention_active = runtime.sleep_prevention_active;
    report.sleep_prevention_error = runtime.sleep_prevention_error;
    report.background_runtime_checked_at = runtime.checked_at;
    report.checked_at = iso8601_now();
    return report;
}

}  // namespace kestrova::desktop
