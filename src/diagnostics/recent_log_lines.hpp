#pragma once
// Reading back the newest lines of a backup space's receiver logs, as the desktop shows them:
// receiver.log and the logs that older layouts left beside it, merged in time order.
//
// None of the readers fails: a file that is missing, unreadable or not valid UTF-8 gives no
// lines. They take no lock; the receiver may append or compact meanwhile, and a reader sees
// the file as it was when it read it whole.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::diagnostics {

// The folder text trimmed of surrounding white space, joined with .kestrova/logs/receiver.log.
std::filesystem::path backup_space_receiver_log_path(std::string_view backup_folder);

// receiver.log first (whether or not it exists), then the regular files (links followed) of
// its folder named "receiver-migrated-*.log" with UTF-8 names, in path order. An unlistable
// folder gives receiver.log alone.
std::vector<std::filesystem::path> backup_space_receiver_log_paths(std::string_view backup_folder);

// The last n lines of the file (empty lines count towards n), each trimmed of trailing white
// space, the empty ones then dropped; file order.
std::vector<std::string> recent_log_lines(const std::filesystem::path& path, std::size_t n);

// Unstamped lines first (by their bytes), then stamped ones by time, equal times by bytes;
// duplicates removed.
void dedupe_and_sort_log_lines(std::vector<std::string>& lines);

// recent_log_lines of every path, merged, sorted and deduplicated, cut to the newest n.
std::vector<std::string> recent_log_lines_paths(const std::vector<std::filesystem::path>& paths, std::size_t n);

// The receiver's per-connection HTTP events of a loopback peer, which every request of the
// desktop to its own receiver produces (ASCII case ignored).
bool is_internal_loopback_http_log(std::string_view line);

// The lines without those events, order kept.
std::vector<std::string> filter_user_facing_log_lines(std::vector<std::string> lines);

}  // namespace kestrova::diagnostics
