#pragma once
// Where an installed build lives, and how an update replaces it. An updatable installation is
// a folder of release folders with a link `current` naming the running one:
//
//     ~/.local/lib/kestrova-desktop/          (or /opt/kestrova-desktop, …)
//         current -> 1.0.0
//         1.0.0/bin/kestrova-desktop          the running executable
//
// Launchers, menu entries and the like start the program through `current`. Installing
// unpacks the package into a new folder beside the running release, named by the new version,
// checks that it holds the executable at the same place, syncs it, and then replaces `current`
// by renaming a new link over it, so the switch is atomic: a crash leaves either the old or the
// new release in place, never a mix. The previous release stays on disk (a running launcher or
// an autostart entry may still point into it) and is what a failed restart switches back to.
//
// A build that is not installed (the launch-at-login rule of the platform layer) or that does
// not have this layout, such as a distribution's package under /usr, is not updated here.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/updater_failure.hpp"
#include "common/result.hpp"
#include "platform/release_layout.hpp"

namespace kestrova::app_updates {

using platform::CURRENT_RELEASE_LINK;
using platform::find_release_layout;
using AppInstallation = platform::ReleaseLayout;

// The installation of `executable` when it is installed (the launch-at-login rule with `home`)
// and has the layout above.
std::optional<AppInstallation> find_app_installation(const std::filesystem::path& executable,
                                                     const std::optional<std::filesystem::path>& home);

// The running program's installation, from its path and the user database's home folder.
std::optional<AppInstallation> running_app_installation();

struct InstalledRelease {
    std::filesystem::path folder;      // the new release folder
    std::filesystem::path executable;  // the new executable, reached through `current`
};

// Unpacks the verified package (read from `package_fd`) beside the running release and
// switches `current` to it. On failure nothing is switched and the new folder is removed.
UpdaterResult<InstalledRelease> install_release(const AppInstallation& installation, int package_fd,
                                                std::string_view version);

// Switches `current` back to the release it named before `install_release`, and removes the
// new folder. Error: "unable to switch back to the previous release: {}".
Status switch_back_release(const AppInstallation& installation, const InstalledRelease& installed);

// Replaces the process with `executable`, passing `arguments` (the original argv, the program
// name first). Returns only when the exec failed: "unable to restart the application: {}".
Status exec_application(const std::filesystem::path& executable, const std::vector<std::string>& arguments);

}  // namespace kestrova::app_updates
