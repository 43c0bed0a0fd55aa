#pragma once
// The network performance command: the default route's interface from the kernel's route
// table, the path rated, and one line appended to network-performance.log of the default log
// folder while the configured backup folder is available. It never fails.

#include <filesystem>

#include "diagnostics/network_performance.hpp"

namespace kestrova::desktop {

// The command on this computer: /proc/net/route, /sys/class/net and "iw" through PATH.
diagnostics::NetworkPerformanceDiagnostics network_performance_diagnostics();

// The same with the route table and the rest of the inputs given (their default interface is
// replaced by the route table's).
diagnostics::NetworkPerformanceDiagnostics network_performance_diagnostics_from(
    const std::filesystem::path& route_file, diagnostics::NetworkPathInputs inputs);

// Appends the report's line, after the log's upkeep and under its lock. Nothing is written when
// the settings cannot be read, the configured root is unavailable or the folder cannot be made.
void append_network_performance_log(const diagnostics::NetworkPerformanceDiagnostics& report);

}  // namespace kestrova::desktop
