#pragma once
// Files with contents, lengths and modification times a test chooses, for the prune passes,
// and the instant their ages are measured from.

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace kestrova::testing::dated {

using Clock = std::chrono::system_clock;

// A fixed instant well after the epoch, so ages can be set exactly.
inline const Clock::time_point NOW = Clock::time_point(std::chrono::seconds(1'750'000'000));


inline void write_file(const std::filesystem::path& path, std::string_view text) {
    std::ofstream(path, std::ios::binary) << text;
}

// A sparse file: its length counts, its blocks do not.
inline void write_sparse(const std::filesystem::path& path, std::uint64_t length) {
    write_file(path, "");
    std::filesystem::resize_file(path, length);
}

inline void set_mtime(const std::filesystem::path& path, Clock::time_point when) {
    const auto since = when.time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = secs.count();
    times[0].tv_nsec = times[1].tv_nsec = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline std::set<std::string> names_in(const std::filesystem::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) names.insert(entry.path().filename().string());
    return names;
}

}  // namespace kestrova::testing::dated
