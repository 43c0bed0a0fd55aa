#pragma once
// Upkeep of one Kestrova log folder (`.kestrova/logs` of a backup space): older recent-log
// exports go, every *.log is compacted by the receiver's log maintenance, and a log left empty
// is deleted unless it is one of the two logs that are always kept.

#include <chrono>
#include <filesystem>
#include <string_view>

#include "common/result.hpp"

namespace kestrova::desktop {

inline constexpr std::string_view RECEIVER_LOG_FILE_NAME = "receiver.log";
inline constexpr std::string_view NETWORK_PERFORMANCE_LOG_FILE_NAME = "network-performance.log";

// One pass over the folder's entries, not recursive. A folder that cannot be looked up is
// success. "kestrova-recent-logs-*.txt" is deleted whatever it is; a file with the extension
// "log" is compacted (compact_timestamped_log_file) and then, unless it is receiver.log or
// network-performance.log, deleted when empty; a log that cannot be read is passed over;
// anything else is left alone. The first failure
// ends the pass: "unable to inspect Kestrova log folder: {}", "unable to remove legacy internal
// log export: {}", or the compaction's own text. `now` is the clock reading to judge ages by.
Status prune_kestrova_log_directory(const std::filesystem::path& folder);
Status prune_kestrova_log_directory_at(const std::filesystem::path& folder,
                                       std::chrono::system_clock::time_point now);

}  // namespace kestrova::desktop
