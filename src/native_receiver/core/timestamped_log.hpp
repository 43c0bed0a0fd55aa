#pragma once
// Upkeep of the line logs of a backup space (receiver.log, network-performance.log): each line
// begins with a bracketed UTC time, and a log is held to the last 24 hours and to 8 MiB by
// rewriting it through a temporary file. The receiver calls the upkeep before each append, at
// most every 600 seconds (a marker file's modification time says when it last ran) or at once
// when the log has grown past the bound; the diagnostics compact whole log folders directly.
//
// Appends and compactions of one log file are serialized by one process-wide lock per file, so
// a line appended while a compaction runs is never lost by the compaction's rename. Every
// writer of these logs in this process goes through lock_timestamped_log (or the append below).
//
// Compaction works on bytes: a line that is not valid UTF-8 counts as unstamped, so a damaged
// log is still bounded instead of growing without limit.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>

#include "common/result.hpp"

namespace kestrova {

// A marker younger than this skips the upkeep.
inline constexpr uint64_t TIMESTAMPED_LOG_MAINTENANCE_INTERVAL_SECS = 600;
// A log of more bytes is maintained at once and compacted to at most this size.
inline constexpr uint64_t TIMESTAMPED_LOG_MAX_BYTES = 8'388'608;
// Stamped lines older than this are dropped; so are unstamped lines of a file left
// unmodified for longer.
inline constexpr uint64_t TIMESTAMPED_LOG_RETENTION_SECS = 86'400;

// The Unix seconds of a line (without its line feed) that begins with "[" followed by a UTC
// time ("2024-05-01T09:30:00Z") up to the first "]" or the end of the line; nothing otherwise.
std::optional<uint64_t> log_line_timestamp_secs(std::string_view line);

// The log's path with its extension replaced: receiver.log → receiver.log.last-maintenance and
// receiver.log.maintenance.tmp; a name without extension gets ".log.last-maintenance" appended.
std::filesystem::path timestamped_log_marker_path(const std::filesystem::path& log_path);
std::filesystem::path timestamped_log_temporary_path(const std::filesystem::path& log_path);

// The process-wide lock of one log file. Paths naming the same file through "..", a relative
// form or a linked folder share one lock. Not recursive: the operations below take it
// themselves, so hold it only around writes of your own (truncating a log, say).
std::unique_lock<std::mutex> lock_timestamped_log(const std::filesystem::path& log_path);

// Maintains the log if due: nothing when the path is not a regular file, or when the log is
// at most TIMESTAMPED_LOG_MAX_BYTES and the marker was written less than 600 whole seconds
// ago (and not in the future); otherwise compacts the log and rewrites the marker, even when
// the compaction failed. Errors are swallowed. `now` is the clock reading to judge by.
void maintain_timestamped_log(const std::filesystem::path& log_path);
void maintain_timestamped_log_at(const std::filesystem::path& log_path,
                                 std::chrono::system_clock::time_point now);

// Compacts the log now: keeps stamped lines of the last 24 hours and unstamped lines only
// while the file was modified within the last 24 hours, then drops the oldest kept lines
// until at most TIMESTAMPED_LOG_MAX_BYTES remain. Writes nothing when the text is unchanged.
// The new text is written to the temporary file (with the log's mode), synced, and renamed
// over the log; a failed write or rename leaves the log as it was and removes the temporary
// file. A path that cannot be looked up or is not a regular file succeeds without doing
// anything.
// Errors: "unable to read Kestrova log for maintenance: {}", "unable to write compacted
// Kestrova log: {}", "unable to replace compacted Kestrova log: {}" (the system's error text).
Status compact_timestamped_log_file(const std::filesystem::path& log_path);
Status compact_timestamped_log_file_at(const std::filesystem::path& log_path,
                                       std::chrono::system_clock::time_point now);

// Under the log's lock: maintains the log, then appends `line` (which the caller has stamped
// and ended with a line feed) in one write, creating the file when missing (mode 0600: logs
// name devices and paths). The log's folder must exist. False when the file could not be
// opened or the write failed; a failed write may leave part of the line.
bool append_timestamped_log_line(const std::filesystem::path& log_path, std::string_view line);
bool append_timestamped_log_line_at(const std::filesystem::path& log_path, std::string_view line,
                                    std::chrono::system_clock::time_point now);
// The same, for a writer that took the log's lock itself (lock_timestamped_log, or the mutex of
// one it keeps, so the path is not resolved again for every line).
bool append_timestamped_log_line_locked(const std::filesystem::path& log_path, std::string_view line,
                                        std::chrono::system_clock::time_point now);

}  // namespace kestrova
