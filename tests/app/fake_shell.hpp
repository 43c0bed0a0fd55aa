/*
 * Stands in for the window and host that the shell code drives, so its placing and timing can be
 * checked without a screen or real waiting. A test sets the public fields, lets the code act
 * through the ShellWindow and WindowHost interfaces, then reads the fields and the log of calls.
 * The host owns at most one window and keeps a clock that advance() moves, running the tasks
 * queued by run_later.
 */
#pragma once
// A window and a shell in memory: the displays, the window's frame and state, and a timer whose
// tasks run when the test advances it.

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/main_window.hpp"

namespace kestrova::app::testing {

class FakeWindow final : public ShellWindow {
public:
    Displays screens{{WorkArea{std::nullopt, {0, 0}, {0, 25}, {1920, 1055}}}, 0};
    // Index into screens.areas; one past the end or beyond makes current_work_area() return
    // nothing.
    std::size_t on_screen = 0;
    Point position{100, 100};
    Size inner{1440, 900};
    Size frame;  // title bar and borders
    bool visible = false;
    bool maximized = false;
    bool minimized = false;
    bool fullscreen = false;
    // Makes every getter return nothing, while the actions go on working.
    bool queries_fail = false;
    // Moves and resizes are still logged but report failure and change nothing; maximize() is not
    // affected.
    bool moves_fail = false;
    // Actions in the order they were asked for, failed ones included. Queries are not logged.
    std::vector<std::string> calls;

    std::optional<WorkArea> current_work_area() override {
        if (queries_fail || on_screen >= screens.areas.size()) return std::nullopt;
        return screens.areas[on_screen];
    }
    std::optional<Displays> displays() override {
        if (queries_fail) return std::nullopt;
        return screens;
    }
    std::optional<Size> inner_size() override { return queries_fail ? std::nullopt : std::optional(inner); }
    std::optional<Size> outer_size() override {
        if (queries_fail) return std::nullopt;
        // An inner size of 1440 by 900 with a frame of 0 by 28 gives 1440 by 928.
        return Size{inner.width + frame.width, inner.height + frame.height};
    }
    std::optional<Point> outer_position() override { return queries_fail ? std::nullopt : std::optional(position); }
    std::optional<bool> is_visible() override { return queries_fail ? std::nullopt : std::optional(visible); }
    std::optional<bool> is_maximized() override { return queries_fail ? std::nullopt : std::optional(maximized); }
    std::optional<bool> is_minimized() override { return queries_fail ? std::nullopt : std::optional(minimized); }
    std::optional<bool> is_fullscreen() override { return queries_fail ? std::nullopt : std::optional(fullscreen); }
    bool set_outer_position(Point p) override {
        calls.push_back("move");
        if (moves_fail) return false;
        position = p;
        return true;
    }
    bool set_inner_size(Size s) override {
        calls.push_back("resize");
        if (moves_fail) return false;
        inner = s;
        return true;
    }
    bool maximize() override {
        calls.push_back("maximize");
        // Only the flag changes; position and inner keep their values.
        maximized = true;
        return true;
    }
    void show() override {
        calls.push_back("show");
        visible = true;
    }
    void unminimize() override {
        calls.push_back("unminimize");
        minimized = false;
    }
    void focus() override { calls.push_back("focus"); }
    Status hide() override {
        calls.push_back("hide");
        visible = false;
        return {};
    }
};

class FakeHost final : public WindowHost {
public:
    std::optional<FakeWindow> window;
    std::vector<FakeWindow> built;  // windows made by build_main_window
    bool build_fails = false;
    std::chrono::milliseconds now{0};
    // Keyed by due time on the fake clock. Tasks due at the same time keep the order they were
    // added in.
    std::multimap<std::chrono::milliseconds, std::function<void()>> timers;

    ShellWindow* find_window(std::string_view label) override {
        return label == MAIN_WINDOW_LABEL && window ? &*window : nullptr;
    }
    Result<ShellWindow*> build_main_window() override {
        // A failed build leaves any existing window as it was.
        if (build_fails) return fail("window build failed");
        // Replaces any earlier window, whose state and logged calls are lost.
        window.emplace();
        window->inner = DEFAULT_INNER_SIZE;
        return &*window;
    }
    void run_later(std::chrono::milliseconds delay, std::function<void()> task) override {
        timers.emplace(now + delay, std::move(task));
    }
    // Runs every task due up to now + step, in time order.
    void advance(std::chrono::milliseconds step) {
        const auto until = now + step;
        while (!timers.empty() && timers.begin()->first <= until) {
            // The task is moved out and its entry erased before it runs, because it may add timers
            // and so change which entry is first.
            auto task = std::move(timers.begin()->second);
            // The clock stands at the task's due time while it runs, so a delay it asks for counts
            // from there. A task due at 100 that queues another 100 later has that one run at 200,
            // within the same advance to 250.
            now = timers.begin()->first;
            timers.erase(timers.begin());
            task();
        }
        now = until;
    }
};

}  // namespace kestrova::app::testing
