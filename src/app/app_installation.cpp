/*
 * Puts a new release beside the running one and moves the current link between releases.
 * install_release unpacks into a hidden staging folder, checks and syncs it, renames it to its
 * final name and only then repoints the link through point_current_at. switch_back_release uses
 * the same helper to return to the target recorded in the AppInstallation, so that record has to
 * date from before the install. exec_application stands apart and replaces the process image.
 */
#include "app/app_installation.hpp"

#include <system_error>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/update_package.hpp"
#include "common/encoding.hpp"
#include "common/fault_injection.hpp"
#include "common/io_error.hpp"
#include "common/secure_random.hpp"
#include "platform/launch_at_login.hpp"
#include "platform/xdg_paths.hpp"

namespace kestrova::app_updates {
namespace {

namespace fs = std::filesystem;

Result<std::string> random_suffix() {
    std::array<std::uint8_t, 8> bytes{};
    if (auto random = secure_random_bytes(bytes); !random) return fail(std::move(random.error()));
    return hex_encode(bytes);
}

// Points `current` at `target` (a name in the root) by renaming a fresh link over it, then
// syncs the root so the switch survives a crash.
Status point_current_at(const fs::path& root, const std::string& target) {
    // One descriptor serves as the folder for the new link, for both sides of the rename and for
    // the final sync, so all steps act on the same directory.
    auto root_fd = sys::open(root, O_RDONLY | O_DIRECTORY);
    if (!root_fd) return fail(root_fd.error().text());
    auto suffix = random_suffix();
    if (!suffix) return fail(std::move(suffix.error()));
    const std::string temporary = fmt::format(".{}-{}", CURRENT_RELEASE_LINK, *suffix);
    // symlinkat refuses a name that exists, so the link is made under a random temporary name and
    // then renamed over the old one, which leaves no moment without a current link.
    if (::symlinkat(target.c_str(), root_fd->get(), temporary.c_str()) != 0) return fail(os_error_text(errno));
    if (auto renamed = sys::rename_at(root_fd->get(), temporary, root_fd->get(), std::string(CURRENT_RELEASE_LINK));
        !renamed) {
        ::unlinkat(root_fd->get(), temporary.c_str(), 0);
        return fail(renamed.error().text());
    }
    if (auto synced = sys::fsync(root_fd->get()); !synced) return fail(synced.error().text());
    return {};
}

// Errors are dropped, so a cleanup that fails changes nothing in what the callers report.
void remove_tree(const fs::path& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
}

}  // namespace

std::optional<AppInstallation> find_app_installation(const fs::path& executable, const std::optional<fs::path>& home) {
    if (!platform::is_installed_executable(executable, home)) return std::nullopt;
    return find_release_layout(executable);
}

std::optional<AppInstallation> running_app_installation() {
    const auto executable = platform::current_executable_path();
    if (!executable) return std::nullopt;
    return find_app_installation(*executable, platform::user_database_home());
}

UpdaterResult<InstalledRelease> install_release(const AppInstallation& installation, int package_fd,
                                                std::string_view version) {
    const auto failed = [](std::string why) { return updater_failure(fmt::format("unable to install the update: {}", why)); };
    // The version names a folder: only a plain name will do ("1.2.0", "2.0.0-rc.1+build.5").
    if (version.empty() || version.find_first_of("/\\") != std::string_view::npos || version.starts_with('.')) {
        return failed(fmt::format("unusable version `{}`", version));
    }
    auto suffix = random_suffix();
    if (!suffix) return failed(suffix.error());
    // Staging sits in the root itself, so the later rename stays inside one folder and copies
    // nothing. For 1.2.0 the name is .incoming-1.2.0- plus the suffix; it cannot clash with a
    // release name, as versions starting with a dot are refused above.
    const fs::path staging = installation.root / fmt::format(".incoming-{}-{}", version, *suffix);
    if (auto made = sys::mkdir(staging, 0755); !made) return failed(fmt::format("{}: {}", staging.string(), made.error().text()));

    auto abandon = [&](std::string why) {
        remove_tree(staging);
        return failed(std::move(why));
    };
    if (auto unpacked = unpack_update_package(package_fd, staging); !unpacked) return abandon(unpacked.error());
    struct stat info {};
    const fs::path executable = staging / installation.executable_in_release;
    // lstat does not follow a link in the executable's place, so a symlink there fails the
    // regular-file test.
    if (::lstat(executable.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || (info.st_mode & S_IXUSR) == 0) {
        return abandon(fmt::format("the package holds no executable {}", installation.executable_in_release.string()));
    }
    {
        auto staged = sys::open(staging, O_RDONLY | O_DIRECTORY);
        // syncfs flushes the whole filesystem holding the staging folder, before a release name or
        // the current link can refer to it.
        if (!staged || ::syncfs(staged->get()) != 0) return abandon("unable to sync the unpacked release");
    }

    std::string name(version);
    if (auto moved = sys::rename_at(AT_FDCWD, staging, AT_FDCWD, installation.root / name, RENAME_NOREPLACE); !moved) {
        // A folder of that version is left from an earlier attempt; it is not the running one.
        name = fmt::format("{}-{}", version, *suffix);
        // Only a taken name earns a second try, with 1.2.0 becoming 1.2.0- plus the suffix; any
        // other error abandons the staging folder.
        if (moved.error().os_code != EEXIST && moved.error().os_code != ENOTEMPTY) return abandon(moved.error().text());
        if (auto again = sys::rename_at(AT_FDCWD, staging, AT_FDCWD, installation.root / name, RENAME_NOREPLACE); !again) {
            return abandon(again.error().text());
        }
    }
    const fs::path folder = installation.root / name;
    if (auto switched = point_current_at(installation.root, name); !switched) {
        remove_tree(folder);
        return failed(fmt::format("unable to switch to the new release: {}", switched.error()));
    }
    return InstalledRelease{folder, installation.root / CURRENT_RELEASE_LINK / installation.executable_in_release};
}

Status switch_back_release(const AppInstallation& installation, const InstalledRelease& installed) {
    if (auto switched = point_current_at(installation.root, installation.current_target); !switched) {
        return fail(fmt::format("unable to switch back to the previous release: {}", switched.error()));
    }
    // Removed only after the switch succeeded, since until then the current link may still name
    // this folder.
    remove_tree(installed.folder);
    return {};
}

Status exec_application(const fs::path& executable, const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    std::vector<std::string> copies = arguments;
    // An empty list gets the executable's path as program name. This has to come before the loop
    // below: argv points into the strings of copies, and growing the vector later could move them.
    if (copies.empty()) copies.push_back(executable.string());
    for (auto& argument : copies) argv.push_back(argument.data());
    argv.push_back(nullptr);
    ::execv(executable.c_str(), argv.data());
    return fail(fmt::format("unable to restart the application: {}", os_error_text(errno)));
}

}  // namespace kestrova::app_updates
