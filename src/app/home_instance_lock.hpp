#pragma once
// One running instance per home. The single-instance name holds only on one session bus: two
// sessions (a second login, a display with a bus of its own) would each start an instance on the
// same settings and backup folders. So the instance that owns the name also takes an flock on a
// file beside the settings file, without waiting, for the rest of its life. The kernel drops it
// when the process ends however it ends, so a crash leaves no stale lock. The descriptor is
// close-on-exec: the update's restart replaces the process image, which drops the lock, and the
// new image takes it again like any start.
//
// The holder writes its process id, display and session bus into the file, so a refused launch
// can say which instance to quit.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "common/fault_injection.hpp"
#include "common/result.hpp"

namespace kestrova::app {

inline constexpr std::string_view HOME_INSTANCE_LOCK_FILE_NAME = "desktop-instance.lock";
// A holder that is ending (its last steps, the restart's exec) lets go within moments; a launch
// waits that long before it gives up.
inline constexpr std::chrono::milliseconds HOME_INSTANCE_LOCK_PATIENCE{1000};

// Who holds the lock, as far as its file tells.
struct InstanceHolder {
    long pid = 0;             // 0: unknown
    std::string display;      // DISPLAY, else WAYLAND_DISPLAY; empty: unknown
    std::string session_bus;  // the session bus address; empty: none
};

// This process as a holder.
InstanceHolder this_instance();

// `settings_file_path()` with its file name replaced by "desktop-instance.lock".
std::filesystem::path home_instance_lock_path();

// Taken: the held descriptor, with `self` written into the file. Held by another process: what
// it wrote there. An error when the file cannot be made or locked at all.
using HomeInstanceLock = std::variant<sys::Fd, InstanceHolder>;
Result<HomeInstanceLock> take_home_instance_lock(const std::filesystem::path& file, const InstanceHolder& self,
                                                 std::chrono::milliseconds patience = HOME_INSTANCE_LOCK_PATIENCE);

// The file's text and back; unknown lines are skipped, a missing or malformed pid is 0.
std::string instance_holder_text(const InstanceHolder& holder);
InstanceHolder parse_instance_holder(std::string_view text);

// "another instance (pid 4242, display :1) is using this home's settings; quit it first".
std::string another_instance_text(const InstanceHolder& holder);

}  // namespace kestrova::app
