/*
 * Shows the main window by two paths: a request finds or builds it, while the automatic reveal
 * shows only an existing one and gives way to the launch flags. Both apply the saved placement
 * before showing it.
 */
#include "app/main_window.hpp"

namespace kestrova::app {

namespace {

void bring_forward(ShellWindow& window) {
    window.show();
    window.unminimize();
    window.focus();
}

}  // namespace

Status show_or_create_main_window(MainWindowState state, bool reveal) {
    if (reveal) {
        state.launch.hidden_to_background.exchange(false);
        state.launch.window_requested.exchange(true);
    }
    ShellWindow* window = state.host.find_window(MAIN_WINDOW_LABEL);
    if (!window) {
        auto built = state.host.build_main_window();
        if (!built) return fail(std::move(built.error()));
        window = *built;
    }
    state.placement.restore(*window);
    if (reveal) bring_forward(*window);
    return {};
}

Status reveal_main_window(MainWindowState state) {
    if (state.launch.keeps_window_hidden()) return {};
    ShellWindow* window = state.host.find_window(MAIN_WINDOW_LABEL);
    if (!window) return fail(std::string(MAIN_WINDOW_UNAVAILABLE));
    // A visibility that cannot be read counts as hidden, so the window is shown.
    if (window->is_visible().value_or(false)) return {};
    state.placement.restore(*window);
    bring_forward(*window);
    return {};
}

void schedule_startup_window_reveal(MainWindowState state) {
    // The copied state holds references, so the host, launch record and placement must outlive the
    // delay.
    state.host.run_later(STARTUP_REVEAL_DELAY, [state] { (void)reveal_main_window(state); });
}

MainLoopTimer main_loop_timer(WindowHost& host) {
    return [&host](std::chrono::milliseconds delay, std::function<void()> task) {
        host.run_later(delay, std::move(task));
    };
}

}  // namespace kestrova::app
