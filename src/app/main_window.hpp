#pragma once
// The one window "main" and when it is shown. A process launched at login ("--background")
// keeps it hidden until the user asks for it, and a window the user closed (which only hides
// it) is not brought back by the automatic reveals; explicit requests (the tray's Open, a second
// launch, a reopen) always show it. Every show first applies the saved placement.
//
// Everything here runs on the main loop; the shell implements the window operations.

#include <chrono>
#include <functional>
#include <string_view>

#include "app/window_placement.hpp"
#include "commands/desktop_launch_state.hpp"
#include "common/result.hpp"

namespace kestrova::app {

inline constexpr std::string_view MAIN_WINDOW_LABEL = "main";
inline constexpr std::string_view MAIN_WINDOW_TITLE = "Kestrova Desktop";
inline constexpr std::string_view MAIN_WINDOW_UNAVAILABLE = "main window is not available";
inline constexpr std::chrono::seconds STARTUP_REVEAL_DELAY{4};

// A window of the shell.
class ShellWindow : public PlacementWindow {
public:
    // Failures of these are ignored by every caller.
    virtual void show() = 0;
    virtual void unminimize() = 0;
    virtual void focus() = 0;
    virtual Status hide() = 0;
};

// The shell as the window rules use it.
class WindowHost {
public:
    virtual ~WindowHost() = default;
    // The window with exactly this label; null when there is none.
    virtual ShellWindow* find_window(std::string_view label) = 0;
    // Builds a hidden window "main" showing index.html of the asset table, titled
    // "Kestrova Desktop", inner size 1120 × 760, at least 860 × 620. The error is the shell's.
    virtual Result<ShellWindow*> build_main_window() = 0;
    // Runs `task` on the main loop after `delay`.
    virtual void run_later(std::chrono::milliseconds delay, std::function<void()> task) = 0;
};

// The managed values the window rules read and change.
struct MainWindowState {
    WindowHost& host;
    commands::DesktopLaunchState& launch;
    WindowPlacement& placement;
};

// Finds or builds "main", applies the placement, and with `reveal` marks it requested by the
// user and shows, unminimizes and focuses it. Fails only when building the window fails.
Status show_or_create_main_window(MainWindowState state, bool reveal);

// The automatic reveal (the start-up timer, the front end after its first render): does nothing
// while the window is hidden to the background, or launched in background and not requested, or
// already visible. Error: "main window is not available".
Status reveal_main_window(MainWindowState state);

// reveal_main_window 4 s from now, its result ignored.
void schedule_startup_window_reveal(MainWindowState state);

// The shell's timer as the placement's debounce uses it.
MainLoopTimer main_loop_timer(WindowHost& host);

}  // namespace kestrova::app
