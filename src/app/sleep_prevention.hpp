#pragma once
// Keeping the computer awake while uploads run: an inhibitor lock of the system's login
// manager (login1's Inhibit, "sleep:idle", mode "block"), held as long as its descriptor is
// open. Where login1 cannot be reached (no system bus, as in containers) the desktop session's
// own inhibitors are asked instead (the GNOME session manager, then the freedesktop
// screensaver, which blocks idling only); where none answers, sleep prevention is unavailable
// and uploads go on without it.
//
// The session bus is the one session_bus_address finds, if any.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace kestrova::app {

inline constexpr std::string_view SLEEP_INHIBITOR_WHAT = "sleep:idle";
inline constexpr std::string_view SLEEP_INHIBITOR_WHO = "Kestrova Desktop";
inline constexpr std::string_view SLEEP_INHIBITOR_WHY = "Kestrova is receiving a backup";
inline constexpr std::string_view SLEEP_INHIBITOR_MODE = "block";

// A sleep inhibitor the system granted us. Destroying it releases it.
class PlatformSleepAssertion {
public:
    virtual ~PlatformSleepAssertion() = default;
    // Without blocking: whether the lock is still in force (false once the system dropped it,
    // for example because its login manager restarted).
    virtual bool is_held() const = 0;
    // Who granted it: "login1", "org.gnome.SessionManager", "org.freedesktop.ScreenSaver".
    virtual std::string_view granted_by() const = 0;
};

// Takes an inhibitor; the error says why none could be had.
using SleepAssertionSource = std::function<Result<std::unique_ptr<PlatformSleepAssertion>>()>;

// login1, then the session's inhibitors. Error: "sleep prevention is unavailable: login1: {};
// {session}: {}…" with each one's cause. Each call is bounded by a 2 s bus timeout.
Result<std::unique_ptr<PlatformSleepAssertion>> take_platform_sleep_assertion();

// The inhibitor the background thread holds while uploads are active; only that thread uses it.
struct SleepPreventionGuard {
    std::unique_ptr<PlatformSleepAssertion> assertion;
    // The active-upload count recorded for the release line.
    std::uint64_t upload_count = 0;
    // Where the release line goes ("[Kestrova Desktop] " and the line break are added there).
    std::function<void(std::string_view line)> console;

    // Releases a held inhibitor with the line "sleep prevention released after {} upload(s):
    // {reason}"; always sets upload_count to 0.
    void stop(std::string_view reason);
    // A held inhibitor that is still in force.
    bool is_active() const;
};

inline constexpr std::string_view SLEEP_RELEASE_DESKTOP_EXITING = "desktop exiting";
inline constexpr std::string_view SLEEP_RELEASE_IDLE_OR_DISABLED = "idle or disabled";
inline constexpr std::string_view SLEEP_RELEASE_RESTARTING_STALE = "restarting stale assertion";

}  // namespace kestrova::app
