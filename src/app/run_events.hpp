#pragma once
// The events of the shell's main loop and what the desktop does at each: Ready starts the
// background work and schedules the start-up reveal; moves and resizes of "main" save its
// placement after a pause; closing "main" only hides it (the receivers stay available); a
// reopen with nothing visible shows it; the exit request and the exit save the placement and
// stop the background runtime and every receiver. The exit is never cancelled.

#include <functional>
#include <string>
#include <variant>

#include "app/desktop_runtime_hooks.hpp"
#include "app/main_window.hpp"

namespace kestrova::app {

inline constexpr std::string_view MAIN_WINDOW_HIDDEN_LINE =
    "[Kestrova Desktop] main window hidden; receivers remain available\n";

struct ReadyEvent {};
struct ExitRequestedEvent {};
struct ExitEvent {};
enum class WindowEventKind { resized, moved, scale_factor_changed, close_requested, other };
struct WindowEvent {
    std::string label;
    WindowEventKind kind = WindowEventKind::other;
};
struct ReopenEvent {
    bool has_visible_window = false;
};
using RunEvent = std::variant<ReadyEvent, ExitRequestedEvent, ExitEvent, WindowEvent, ReopenEvent>;

struct RunEventContext {
    MainWindowState window;
    DesktopRuntimeHooks& hooks;
    // One pass over the transient folders; run on a detached thread of its own at Ready.
    std::function<void()> prune_transient_storage;
};

// Whether a close request is to be cancelled: true for "main", whose close only hides it.
bool handle_run_event(RunEventContext& context, const RunEvent& event);

// Saves the placement of "main" now (nothing when there is no such window).
void save_main_window_placement(MainWindowState state);

}  // namespace kestrova::app
