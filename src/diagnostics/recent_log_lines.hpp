#pragma once
// Reading back the newest lines of a backup space's receiver logs, as the desktop shows them:
// receiver.log and the logs that older layouts left beside it, merged in time order.
//
// Each file is read from its end backwards, one block at a time, and only as far as the answer
// needs: the status poll asks every second and a log may hold 8 MiB. None of the readers fails:
// a file that is missing, unreadable or not a regular file gives no lines, and so does one
// whose lines read on the way are not valid UTF-8. They take no lock; the receiver may append
// or compact meanwhile, and a reader sees the file as far as it was long when it was opened
// (a compaction replaces the file, the open one stays as it was).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::diagnostics {

// The window and the caps of the logs view.
inline constexpr std::chrono::seconds RECENT_LOG_WINDOW{600};
inline constexpr std::size_t RECENT_LOG_LINE_LIMIT = 240;
inline constexpr std::uint64_t RECENT_LOG_WINDOW_MINUTES = 10;

// The block a backward read takes at a time (more while one line is longer).
inline constexpr std::size_t RECENT_LOG_READ_BLOCK = 64 * 1024;

// The folder text trimmed of surrounding white space, joined with .kestrova/logs/receiver.log.
std::filesystem::path backup_space_receiver_log_path(std::string_view backup_folder);

// receiver.log first (whether or not it exists), then the regular files (links followed) of
// its folder named "receiver-migrated-*.log" with UTF-8 names, in path order. An unlistable
// folder gives receiver.log alone.
std::vector<std::filesystem::path> backup_space_receiver_log_paths(std::string_view backup_folder);

// The last n lines of the file (empty lines count towards n), each trimmed of trailing white
// space, the empty ones then dropped; file order.
std::vector<std::string> recent_log_lines(const std::filesystem::path& path, std::size_t n);

// Walking back from the end: every line (trimmed of trailing white space) stamped at or after
// now minus the window, up to n of them; unstamped and older lines are passed over. File order.
std::vector<std::string> recent_log_lines_since(const std::filesystem::path& path, std::chrono::seconds window,
                                                std::size_t n);
std::vector<std::string> recent_log_lines_since_at(const std::filesystem::path& path, std::chrono::seconds window,
                                                   std::size_t n, std::chrono::system_clock::time_point now);

// Unstamped lines first (by their bytes), then stamped ones by time, equal times by bytes;
// duplicates removed.
void dedupe_and_sort_log_lines(std::vector<std::string>& lines);

// recent_log_lines of every path, merged, sorted and deduplicated, cut to the newest n.
std::vector<std::string> recent_log_lines_paths(const std::vector<std::filesystem::path>& paths, std::size_t n);

// recent_log_lines_since of every path, merged, sorted and deduplicated, cut to the newest n.
std::vector<std::string> recent_log_lines_since_paths(const std::vector<std::filesystem::path>& paths,
                                                      std::chrono::seconds window, std::size_t n);

// The receiver's per-connection HTTP events of a loopback peer, which every request of the
// desktop to its own receiver produces (ASCII case ignored).
bool is_internal_loopback_http_log(std::string_view line);

// The lines without those events, order kept.
std::vector<std::string> filter_user_facing_log_lines(std::vector<std::string> lines);

}  // namespace kestrova::diagnostics
