/*
 * Translates main-loop events into calls on the main window, its placement and the runtime hooks.
 * handle_run_event is the entry and picks the step by the event's type; its result matters for
 * close requests, where true keeps the window. The steps share the window state and hooks in the
 * context.
 */
#include "app/run_events.hpp"

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include <fmt/format.h>

namespace kestrova::app {

namespace {

// Runs for the exit request and again for the exit, so the hooks must tolerate a second call. An
// unset hook is skipped.
void exit_steps(RunEventContext& context) {
    save_main_window_placement(context.window);
    if (context.hooks.stop_background_transfer_runtime) context.hooks.stop_background_transfer_runtime();
    if (context.hooks.stop_all_receivers) context.hooks.stop_all_receivers();
}

// The placement is saved before the window is hidden. The background flag is set even when no
// window is found, but the restored mark is cleared only if hiding worked.
void close_main_window(RunEventContext& context) {
    save_main_window_placement(context.window);
    context.window.launch.hidden_to_background.exchange(true);
    if (ShellWindow* window = context.window.host.find_window(MAIN_WINDOW_LABEL)) {
        // The next show applies the saved placement again.
        if (window->hide()) context.window.placement.clear_restored();
    }
    std::fputs(MAIN_WINDOW_HIDDEN_LINE.data(), stderr);
}

void ready(RunEventContext& context) {
    try {
        // The thread gets its own copy of the function and is never joined, so whatever the
        // function refers to must outlive it.
        std::thread(context.prune_transient_storage).detach();
    } catch (const std::system_error&) {
        std::fputs("failed to spawn thread\n", stderr);
        std::abort();
    }
    if (context.hooks.start_background_transfer_runtime) context.hooks.start_background_transfer_runtime();
    if (auto ensured = show_or_create_main_window(context.window, false); !ensured) {
        std::fputs(fmt::format("[Kestrova Desktop] main window failed: {}\n", ensured.error()).c_str(), stderr);
        // No reveal is scheduled without a window, but the pruning and the background runtime
        // started above keep running.
        return;
    }
    schedule_startup_window_reveal(context.window);
}

}  // namespace

void save_main_window_placement(MainWindowState state) {
    state.placement.save(state.host.find_window(MAIN_WINDOW_LABEL));
}

bool handle_run_event(RunEventContext& context, const RunEvent& event) {
    if (std::holds_alternative<ReadyEvent>(event)) {
        ready(context);
    } else if (std::holds_alternative<ExitRequestedEvent>(event) || std::holds_alternative<ExitEvent>(event)) {
        exit_steps(context);
    } else if (const auto* window = std::get_if<WindowEvent>(&event)) {
        // Events of other windows change nothing here, and false lets their close go ahead.
        if (window->label != MAIN_WINDOW_LABEL) return false;
        switch (window->kind) {
            case WindowEventKind::resized:
            case WindowEventKind::moved:
            case WindowEventKind::scale_factor_changed: {
                // The callback captures a copy of the state because it runs from a timer after
                // this call has returned.
                MainWindowState state = context.window;
                context.window.placement.schedule(main_loop_timer(state.host),
                                                  [state] { save_main_window_placement(state); });
                break;
            }
            case WindowEventKind::close_requested:
                close_main_window(context);
                return true;
            case WindowEventKind::other:
                break;
        }
    } else if (const auto* reopen = std::get_if<ReopenEvent>(&event)) {
        if (!reopen->has_visible_window) (void)show_or_create_main_window(context.window, true);
    }
    return false;
}

}  // namespace kestrova::app
