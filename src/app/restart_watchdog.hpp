#pragma once
// The restart into a newly installed release, watched from outside it. The restart is an exec
// (the same process id), so nothing inside the new image could notice that the image never came
// up: a small watcher process is started just before the exec instead. The new program tells it
// that it is up by writing one byte to a pipe whose descriptor its environment names
// (RESTART_CONFIRMATION_VARIABLE), once its window has loaded the front end. When that byte does
// not come within the bound (the program is then killed), or the program ends before it, the
// watcher switches `current` back to the previous release (atomically, as the installer
// switched it), records the version it rolled back from in the installation
// (ROLLED_BACK_UPDATE_FILE), so it is not offered again, and starts the previous release with
// the same arguments in its place.
//
// The watcher is forked from a process with many threads, so it only makes system calls:
// everything it needs is prepared before the fork.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_installation.hpp"
#include "common/json_record.hpp"
#include "common/result.hpp"

namespace kestrova::app_updates {

inline constexpr std::string_view RESTART_CONFIRMATION_VARIABLE = "KESTROVA_RESTART_CONFIRM_FD";
inline constexpr std::chrono::milliseconds RESTART_CONFIRMATION_BOUND{60'000};
inline constexpr std::string_view ROLLED_BACK_UPDATE_FILE = ".rolled-back-update";

struct RestartPlan {
    AppInstallation installation;  // as found at start: `current_target` names the previous release
    InstalledRelease installed;    // the new release, now current
    std::string version;           // the new release's version
    std::vector<std::string> arguments;
    std::chrono::milliseconds bound = RESTART_CONFIRMATION_BOUND;
};

// Starts the watcher and replaces the process with the new release's executable. Returns only
// when the exec failed ("unable to restart the application: {}"); the watcher then stands down
// and nothing is switched back by it.
Status restart_watched(const RestartPlan& plan);

// The new program's side: the descriptor named by its environment, taken out of it at start
// (before any thread, so no child inherits it), and confirmed once the program is up.
class RestartConfirmation {
public:
    static RestartConfirmation take_from_environment();
    RestartConfirmation() = default;
    RestartConfirmation(RestartConfirmation&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    RestartConfirmation& operator=(RestartConfirmation&& other) noexcept;
    ~RestartConfirmation();

    bool pending() const { return fd_ >= 0; }
    // Tells the watcher the program is up; later calls do nothing.
    void confirm();

private:
    explicit RestartConfirmation(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// What a watcher left in the installation after switching back.
struct RolledBackUpdate {
    std::string version;  // the release that did not start
    std::string release;  // its folder in the installation's root
};

constexpr auto json_record(std::type_identity<RolledBackUpdate>) {
    using T = RolledBackUpdate;
    return json::record<T>("RolledBackUpdate", json::field("version", &T::version), json::field("release", &T::release));
}

// The record of `root`, if there is a readable one.
std::optional<RolledBackUpdate> read_rolled_back_update(const std::filesystem::path& root);

}  // namespace kestrova::app_updates
