#pragma once
// Small pieces shared by the prune passes over the desktop's transient folders.

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>

#include <sys/stat.h>

#include "common/fault_injection.hpp"
#include "common/io_error.hpp"

namespace kestrova::prune_support {

using Clock = std::chrono::system_clock;

inline Clock::time_point time_of(const struct timespec& ts) {
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(ts.tv_sec) +
                                                                         std::chrono::nanoseconds(ts.tv_nsec)));
}

// stat(2) (links followed) or lstat(2); none on failure, with errno set.
inline std::optional<struct stat> stat_path(const std::filesystem::path& path, bool follow_links) {
    if (sys::has_nul(path)) {
        errno = EINVAL;
        return std::nullopt;
    }
    struct stat st;
    const int rc = follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    if (rc != 0) return std::nullopt;
    return st;
}

// How long ago `then` was; none when it lies after `now`.
inline std::optional<Clock::duration> age_at(Clock::time_point now, Clock::time_point then) {
    if (then > now) return std::nullopt;
    return now - then;
}

// A file that is already gone counts as removed: another pass may have pruned it first.
inline IoResult<void> remove_file(const std::filesystem::path& path) {
    auto removed = sys::unlink(path);
    if (!removed && removed.error().os_code == ENOENT) return {};
    return removed;
}

}  // namespace kestrova::prune_support
