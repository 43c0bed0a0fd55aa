#pragma once
// File modes for tests of who may read what the receiver writes: a file's permission bits as
// octal text ("600"; "none" when it cannot be looked up, links not followed), and the usual
// umask (022) for the life of a scope, so what a test expects does not hang on the runner's.

#include <filesystem>
#include <string>

#include <sys/stat.h>

#include <fmt/format.h>

namespace kestrova::testing {

inline std::string mode_of(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return "none";
    return fmt::format("{:o}", st.st_mode & 07777);
}

class UsualUmask {
public:
    UsualUmask() : before_(::umask(022)) {}
    ~UsualUmask() { ::umask(before_); }
    UsualUmask(const UsualUmask&) = delete;
    UsualUmask& operator=(const UsualUmask&) = delete;

private:
    mode_t before_;
};

}  // namespace kestrova::testing
