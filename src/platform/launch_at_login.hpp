#pragma once
// Launch at login: whether this build may register itself, the status text, and the change of
// the registration with confirmation and undo. The user's wish lives in the settings
// (`launch_at_login`); the registration is system state and is read afresh every time.
//
// Only an installed program touches the registration. On Linux that is an executable under
// /usr, /opt or the user's ~/.local (home taken from the user database, not the environment),
// with no CMake build tree (a folder holding CMakeCache.txt) among its folders; a program run
// from a checkout, a build folder or a temporary mount leaves login items alone.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace kestrova::platform {

inline constexpr std::string_view LOGIN_STATUS_NOT_INSTALLED =
    "Launch at login is registered only by an installed release. Development and acceptance builds do not "
    "change login items.";
inline constexpr std::string_view LOGIN_STATUS_ENABLED =
    "Launch at login is enabled; Kestrova starts in the background.";
inline constexpr std::string_view LOGIN_STATUS_DISABLED = "Launch at login is disabled in system login settings.";
inline constexpr std::string_view LOGIN_STATUS_UNAVAILABLE =
    "Launch-at-login status is unavailable; check system login settings.";
inline constexpr std::string_view LOGIN_READ_FAILED =
    "Unable to read launch-at-login status. Check your system login settings.";
inline constexpr std::string_view LOGIN_CHANGE_FAILED =
    "Unable to change launch at login. Check your system login settings.";
inline constexpr std::string_view LOGIN_CHANGE_UNCONFIRMED =
    "The operating system did not confirm the launch-at-login change.";
inline constexpr std::string_view LOGIN_ROLLBACK_FAILED_LINE =
    "[Kestrova Desktop] login preference rollback requires system-settings review\n";

// The running program's path (/proc/self/exe, without the " (deleted)" mark of a replaced
// file); none when it cannot be read.
std::optional<std::filesystem::path> current_executable_path();

// The installed-program rule for a given executable path and home folder. The prefix test
// compares whole components ("/usrx" is not under "/usr"); the path is taken lexically.
bool is_installed_executable(const std::filesystem::path& executable,
                             const std::optional<std::filesystem::path>& home);

// The rule for the running program; false when its path cannot be found.
bool may_register();

// The system's launch-at-login facility as this module uses it. The facility's own failure
// texts never reach the user; only the fixed texts above do.
class LoginItems {
public:
    virtual ~LoginItems() = default;
    virtual bool may_register() const = 0;
    virtual Result<bool> is_enabled() = 0;
    virtual Status enable() = 0;
    virtual Status disable() = 0;
};

// Launch at login through the XDG autostart entry.
class XdgAutostartLoginItems final : public LoginItems {
public:
    // The running program, the user's autostart folder and may_register().
    XdgAutostartLoginItems();
    // A given entry path (none: every operation fails), program and decision.
    XdgAutostartLoginItems(std::optional<std::filesystem::path> entry,
                           std::optional<std::filesystem::path> executable, bool may_register);

    bool may_register() const override { return may_register_; }
    Result<bool> is_enabled() override;
    Status enable() override;
    Status disable() override;

private:
    std::optional<std::filesystem::path> entry_;
    std::optional<std::filesystem::path> executable_;
    bool may_register_;
};

// The launch-at-login line of the environment check; never fails.
std::string login_status(LoginItems& items);

// Brings the registration to `wanted` and confirms it by reading it back. The state before the
// call, or none when this build may not register (nothing is touched then). Errors:
// LOGIN_READ_FAILED, LOGIN_CHANGE_FAILED, LOGIN_CHANGE_UNCONFIRMED (the earlier state has been
// restored).
Result<std::optional<bool>> apply_login_preference(LoginItems& items, bool wanted);

// Undoes an applied change: sets the registration to `state` when this build may register.
// A failure only writes LOGIN_ROLLBACK_FAILED_LINE to standard error.
void restore_login_preference(LoginItems& items, bool state);

}  // namespace kestrova::platform
