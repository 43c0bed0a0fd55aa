/*
 * Rates the network path and leaves a log line about each check. The route table supplies the
 * interface, the rating builds the report, and the report is logged and then returned. Logging
 * gives no result back, so a failure there does not alter the report.
 */
#include "desktop/diagnostics/network_performance_check.hpp"

#include "common/time.hpp"
#include "desktop/receivers/local_lan_host.hpp"
#include "desktop/upkeep/log_folder_prune.hpp"
#include "desktop/upkeep/transient_storage_prune.hpp"
#include "native_receiver/core/timestamped_log.hpp"
#include "settings/desktop_settings.hpp"

namespace kestrova::desktop {

namespace fs = std::filesystem;
using diagnostics::NetworkPerformanceDiagnostics;

diagnostics::NetworkPerformanceDiagnostics network_performance_diagnostics() {
    return network_performance_diagnostics_from("/proc/net/route", diagnostics::NetworkPathInputs{});
}

NetworkPerformanceDiagnostics network_performance_diagnostics_from(const fs::path& route_file,
                                                                   diagnostics::NetworkPathInputs inputs) {
    // Overwrites an interface set by the caller, and must come before the rating, which takes
    // these inputs.
    inputs.default_interface = default_network_interface_from(route_file);
    NetworkPerformanceDiagnostics report = diagnostics::check_network_path(inputs, iso8601_now());
    append_network_performance_log(report);
    return report;
}

void append_network_performance_log(const NetworkPerformanceDiagnostics& report) {
    const auto stored = settings::read_desktop_settings_from_path(settings::settings_file_path());
    // The first test guards the dereference in the second. Both come before the folder is created,
    // so nothing is made under an unavailable root.
    if (!stored || !settings::require_available_configured_root(*stored)) return;
    if (!create_logs_directory()) return;
    (void)append_timestamped_log_line(logs_directory() / std::string(NETWORK_PERFORMANCE_LOG_FILE_NAME),
                                      diagnostics::network_performance_log_line(report));
}

}  // namespace kestrova::desktop
