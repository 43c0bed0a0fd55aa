#pragma once
// How this process was launched and what the user has done with its window since: the record
// the reveal rules read. Built once from the process arguments before the event loop runs; the
// two later flags are atomics, set on the main thread and read from command threads.

#include <atomic>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::app {

inline constexpr std::string_view BACKGROUND_ARGUMENT = "--background";

struct DesktopLaunchState {
    // Some argument is exactly "--background" (a login launch). Fixed for the process's life.
    bool launched_in_background = false;
    // The window was shown at the user's request.
    std::atomic<bool> window_requested{false};
    // The user closed (hid) the window; an explicit show clears it.
    std::atomic<bool> hidden_to_background{false};

    DesktopLaunchState() = default;
    // From the whole argument list, the program path included.
    explicit DesktopLaunchState(const std::vector<std::string>& arguments);
};

// Whether the list holds "--background" exactly (byte for byte).
bool has_background_argument(const std::vector<std::string>& arguments);

}  // namespace kestrova::app
