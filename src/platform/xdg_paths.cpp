/*
 * Finds the user's configuration folder from environment values, with the user database as a
 * second source for the home. xdg_config_home gathers the inputs and xdg_config_home_from decides
 * between them without touching the environment. Unset, empty and relative values are rejected
 * alike.
 */
#include "platform/xdg_paths.hpp"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include <pwd.h>
#include <unistd.h>

namespace kestrova::platform {
namespace {

namespace fs = std::filesystem;

std::optional<fs::path> absolute_path(const char* text) {
    if (text == nullptr || *text == '\0') return std::nullopt;
    fs::path path(text);
    if (!path.is_absolute()) return std::nullopt;
    return path;
}

}  // namespace

std::optional<fs::path> user_database_home() {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when it knows no limit; 16384 bytes is then the starting size.
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    struct passwd entry;
    struct passwd* found = nullptr;
    for (;;) {
        const int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
        // ERANGE means the entry did not fit. Doubling stops at 1 MiB, which 16384 reaches after
        // six rounds; a further ERANGE ends in no result.
        if (rc == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc != 0 || found == nullptr || found->pw_dir == nullptr) return std::nullopt;
        break;
    }
    // pw_dir points into buffer, so the path must copy it before the function returns.
    fs::path home(found->pw_dir);
    if (!home.is_absolute()) return std::nullopt;
    return home;
}

std::optional<fs::path> xdg_config_home_from(const char* xdg_config_home, const char* home) {
    if (auto config = absolute_path(xdg_config_home)) return *config;
    if (auto home_path = absolute_path(home)) return *home_path / ".config";
    return std::nullopt;
}

std::optional<fs::path> xdg_config_home() {
    const char* home = std::getenv("HOME");
    // Declared outside the block because home may point into it until the final call.
    std::string database_home;
    if (!absolute_path(home)) {
        if (auto found = user_database_home()) {
            database_home = found->native();
            home = database_home.c_str();
        }
    }
    return xdg_config_home_from(std::getenv("XDG_CONFIG_HOME"), home);
}

}  // namespace kestrova::platform
