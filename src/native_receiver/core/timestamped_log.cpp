/*
 * Keeps line logs bounded in age and size while several threads append to them. The maintain,
 * compact and append operations take the log's mutex and pass on to functions ending in locked,
 * which expect it to be held and do not take it again. An append first runs the upkeep, which
 * looks at the file size and the marker's age and may call the compaction; the compaction reads
 * the whole log, filters its lines in memory and swaps in the result by rename. Only after that is
 * the log opened for writing.
 */
#include "native_receiver/core/timestamped_log.hpp"

#include <cerrno>
#include <memory>
#include <new>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/fault_injection.hpp"
#include "common/io_error.hpp"
#include "common/time.hpp"
#include "common/utf8.hpp"

namespace kestrova {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

// Paths naming the same file map to one key, so the receiver and the diagnostics (which find
// the log by listing its folder) take the same lock.
std::string lock_key(const fs::path& path) {
    std::error_code ec;
    // weakly_canonical also accepts a path whose last part does not exist yet, so a log has a key
    // before its first append creates it; the two fallbacks below resolve no links.
    auto canonical = fs::weakly_canonical(path, ec);
    if (!ec) return canonical.native();
    auto absolute = fs::absolute(path, ec);
    if (!ec) return absolute.lexically_normal().native();
    return path.lexically_normal().native();
}

std::mutex& log_mutex(const fs::path& path) {
    static std::mutex registry_mutex;
    // Never destroyed: a detached thread may still log while the process exits.
    static auto* registry = new std::unordered_map<std::string, std::unique_ptr<std::mutex>>();
    auto key = lock_key(path);
    std::lock_guard guard(registry_mutex);
    // A new key starts with a null slot, filled just below. The mutex sits behind a pointer and no
    // entry is erased, so the returned reference stays valid when the map grows.
    auto& slot = (*registry)[std::move(key)];
    if (!slot) slot = std::make_unique<std::mutex>();
    return *slot;
}

Clock::time_point time_of(const struct timespec& ts) {
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
        std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
}

std::optional<struct stat> stat_path(const fs::path& path) {
    if (sys::has_nul(path)) return std::nullopt;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return st;
}

IoResult<std::string> read_whole_file(const fs::path& path) {
    auto fd = sys::open(path, O_RDONLY);
    if (!fd) return io_fail(fd.error());
    std::string bytes;
    struct stat st;
    if (::fstat(fd->get(), &st) == 0 && st.st_size > 0) {
        bytes.reserve(static_cast<size_t>(st.st_size));
    }
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd->get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return io_fail(IoError::last_os_error());
        }
        if (n == 0) break;
        bytes.append(buffer, static_cast<size_t>(n));
    }
    return bytes;
}

// A stamped line whose bytes are not all valid UTF-8 counts as unstamped.
std::optional<uint64_t> stamp_of(std::string_view line) {
    auto secs = log_line_timestamp_secs(line);
    if (secs && !is_valid_utf8(line)) return std::nullopt;
    return secs;
}

std::string compacted_text(std::string_view text, Clock::time_point now, bool stale) {
    const uint64_t now_secs = unix_seconds_at(now);
    // The subtraction is unsigned: a clock reading of 1,000 seconds would wrap to a huge cutoff
    // and drop the stamped lines, so the cutoff stops at 0.
    const uint64_t cutoff =
        now_secs >= TIMESTAMPED_LOG_RETENTION_SECS ? now_secs - TIMESTAMPED_LOG_RETENTION_SECS : 0;

    std::vector<std::string_view> kept;
    uint64_t total = 0;
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        std::string_view line;
        if (end == std::string_view::npos) {
            line = text.substr(start);
            start = text.size();
        } else {
            line = text.substr(start, end - start);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            start = end + 1;
        }
        const auto secs = stamp_of(line);
        // With now at 200,000 the cutoff is 113,600: a line stamped 113,600 stays, one stamped
        // 113,599 goes, and one stamped in the future stays. Unstamped lines depend on `stale`
        // alone.
        if (secs ? *secs >= cutoff : !stale) {
            kept.push_back(line);
            // The extra byte is the line feed each kept line gets, even a last line that had none,
            // so `total` is the exact size of the result.
            total += line.size() + 1;
        }
    }

    size_t first = 0;
    // Lines go from the front until the rest fits: a total of 8,388,700 with a first line of 99
    // bytes falls by 100 to 8,388,600, and the loop stops. A lone line above the bound goes too,
    // leaving an empty log.
    while (total > TIMESTAMPED_LOG_MAX_BYTES && first < kept.size()) {
        total -= kept[first].size() + 1;
        ++first;
    }

    std::string out;
    out.reserve(static_cast<size_t>(total));
    for (size_t i = first; i < kept.size(); ++i) {
        out.append(kept[i]);
        out.push_back('\n');
    }
    return out;
}

// Writes and syncs the temporary file with the log's own mode, so a compaction never widens
// who may read the log; the caller removes it on failure.
IoResult<void> write_synced(const fs::path& path, std::string_view bytes, mode_t mode) {
    // O_TRUNC clears what an interrupted compaction may have left under this name. The file is
    // still empty when fchmod gives it the log's mode.
    auto fd = sys::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (!fd) return io_fail(fd.error());
    (void)::fchmod(fd->get(), mode);
    if (auto written = sys::write_all(fd->get(), bytes); !written) return written;
    // Without a sync before the caller's rename, a crash could leave the log's name on a file
    // whose data never reached the disk.
    if (auto synced = sys::fsync(fd->get()); !synced) return synced;
    return fd->close();
}

Status compact_locked(const fs::path& log_path, Clock::time_point now) {
    const auto st = stat_path(log_path);
    if (!st || !S_ISREG(st->st_mode)) return {};

    try {
        auto old_text = read_whole_file(log_path);
        if (!old_text) {
            return fail(fmt::format("unable to read Kestrova log for maintenance: {}",
                                    old_text.error().text()));
        }

        // Unstamped lines go once the file has been left alone for a whole retention period.
        const auto modified = time_of(st->st_mtim);
        const bool stale =
            modified < now && now - modified > std::chrono::seconds(TIMESTAMPED_LOG_RETENTION_SECS);

        const std::string new_text = compacted_text(*old_text, now, stale);
        // Skipping the rewrite also keeps the modification time; a new file would look fresh and
        // let unstamped lines survive another period.
        if (new_text == *old_text) return {};

        // The temporary file lies in the log's own folder, so the rename stays within one file
        // system and replaces the log in a single step.
        const auto temporary = timestamped_log_temporary_path(log_path);
        if (auto written = write_synced(temporary, new_text, st->st_mode & 07777); !written) {
            (void)sys::unlink(temporary);
            return fail(fmt::format("unable to write compacted Kestrova log: {}", written.error().text()));
        }
        if (auto renamed = sys::rename(temporary, log_path); !renamed) {
            (void)sys::unlink(temporary);
            return fail(fmt::format("unable to replace compacted Kestrova log: {}", renamed.error().text()));
        }
        return {};
    } catch (const std::bad_alloc&) {
        return fail(fmt::format("unable to read Kestrova log for maintenance: {}", os_error_text(ENOMEM)));
    }
}

// Only the marker's modification time is read back, by maintain_locked. Failures are ignored: with
// no marker in place, the next append finds the upkeep due again.
void write_marker(const fs::path& marker, Clock::time_point now) {
    (void)sys::create_directories(marker.parent_path(), 0777);
    auto fd = sys::open(marker, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (!fd) return;
    (void)sys::write_all(fd->get(), iso8601_at(now));
    (void)fd->close();
}

void maintain_locked(const fs::path& log_path, Clock::time_point now) {
    const auto log = stat_path(log_path);
    if (!log || !S_ISREG(log->st_mode)) return;
    const bool oversized = static_cast<uint64_t>(log->st_size) > TIMESTAMPED_LOG_MAX_BYTES;

    const auto marker_path = timestamped_log_marker_path(log_path);
    if (!oversized) {
        if (const auto marker = stat_path(marker_path)) {
            const auto marked = time_of(marker->st_mtim);
            // After the clock is set back, a marker from the future must not count, or upkeep
            // would pause until the clock caught up.
            if (marked <= now) {
                const auto whole_secs =
                    std::chrono::duration_cast<std::chrono::seconds>(now - marked).count();
                // Fractions are cut off: 599.9 seconds count as 599 and skip the upkeep, 600
                // seconds let it run.
                if (whole_secs < static_cast<int64_t>(TIMESTAMPED_LOG_MAINTENANCE_INTERVAL_SECS)) return;
            }
        }
    }

    (void)compact_locked(log_path, now);
    // Refreshed even after a failed compaction, so a failing log is retried only when due.
    write_marker(marker_path, now);
}

fs::path with_log_extension(const fs::path& log_path, std::string_view suffix) {
    auto path = log_path;
    path.replace_extension(fmt::format("log.{}", suffix));
    return path;
}

}  // namespace

std::optional<uint64_t> log_line_timestamp_secs(std::string_view line) {
    if (line.empty() || line.front() != '[') return std::nullopt;
    auto rest = line.substr(1);
    const size_t close = rest.find(']');
    if (close != std::string_view::npos) rest = rest.substr(0, close);
    return parse_iso8601_utc_seconds(rest);
}

fs::path timestamped_log_marker_path(const fs::path& log_path) {
    return with_log_extension(log_path, "last-maintenance");
}

fs::path timestamped_log_temporary_path(const fs::path& log_path) {
    return with_log_extension(log_path, "maintenance.tmp");
}

std::unique_lock<std::mutex> lock_timestamped_log(const fs::path& log_path) {
    return std::unique_lock<std::mutex>(log_mutex(log_path));
}

void maintain_timestamped_log(const fs::path& log_path) {
    maintain_timestamped_log_at(log_path, Clock::now());
}

void maintain_timestamped_log_at(const fs::path& log_path, Clock::time_point now) {
    try {
        auto lock = lock_timestamped_log(log_path);
        maintain_locked(log_path, now);
    } catch (...) {
        // Upkeep never fails its caller.
    }
}

Status compact_timestamped_log_file(const fs::path& log_path) {
    return compact_timestamped_log_file_at(log_path, Clock::now());
}

Status compact_timestamped_log_file_at(const fs::path& log_path, Clock::time_point now) {
    try {
        auto lock = lock_timestamped_log(log_path);
        return compact_locked(log_path, now);
    } catch (const std::bad_alloc&) {
        return fail(fmt::format("unable to read Kestrova log for maintenance: {}", os_error_text(ENOMEM)));
    }
}

bool append_timestamped_log_line(const fs::path& log_path, std::string_view line) {
    return append_timestamped_log_line_at(log_path, line, Clock::now());
}

bool append_timestamped_log_line_at(const fs::path& log_path, std::string_view line,
                                    Clock::time_point now) {
    try {
        auto lock = lock_timestamped_log(log_path);
        return append_timestamped_log_line_locked(log_path, line, now);
    } catch (...) {
        return false;
    }
}

bool append_timestamped_log_line_locked(const fs::path& log_path, std::string_view line, Clock::time_point now) {
    try {
        // This must come before the open: a compaction renames a new file over the path, and a
        // descriptor opened earlier would append to the old, replaced file.
        maintain_locked(log_path, now);
        // Logs name devices and paths: a new one is for its owner alone.
        auto fd = sys::open(log_path, O_WRONLY | O_APPEND | O_CREAT, 0600);
        if (!fd) return false;
        // The line goes out as one buffer: appenders in other processes do not split it
        // unless the kernel cuts the write short.
        const bool written = sys::write_all(fd->get(), line).has_value();
        // The close stands first so that a failed write does not short-circuit it.
        return fd->close().has_value() && written;
    } catch (...) {
        return false;
    }
}

}  // namespace kestrova
