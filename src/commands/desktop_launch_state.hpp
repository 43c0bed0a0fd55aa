#pragma once
// How this process was launched and what the user has done with its main window since: a
// managed value read and written without a lock. A launch at login passes "--background"; such
// a process keeps its window hidden until the user asks for it, while its receivers run as
// usual.

#include <atomic>
#include <span>
#include <string>
#include <string_view>

namespace kestrova::commands {

inline constexpr std::string_view BACKGROUND_LAUNCH_ARGUMENT = "--background";

// Whether any argument equals "--background" exactly (byte for byte: no other letter case, no
// value attached).
bool launched_in_background(std::span<const std::string> arguments);

struct DesktopLaunchState {
    // The process's arguments, the program path included.
    explicit DesktopLaunchState(std::span<const std::string> arguments)
        : launched_in_background(commands::launched_in_background(arguments)) {}

    // Fixed before the value is shared, only read afterwards.
    const bool launched_in_background;
    // Set when the main window is shown at the user's request.
    std::atomic<bool> window_requested{false};
    // Set when the user closes the main window; cleared when it is shown at the user's request.
    std::atomic<bool> hidden_to_background{false};

    // The start-up reveal and the front end's reveal show nothing while this holds: the window
    // was closed to the background, or the process was launched in background and the user has
    // not asked for the window. Writers use the atomics' sequentially consistent exchanges.
    bool keeps_window_hidden() const {
        if (hidden_to_background.load()) return true;
        return launched_in_background && !window_requested.load();
    }
};

}  // namespace kestrova::commands
