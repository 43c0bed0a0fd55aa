// When the main window is shown: the automatic reveals, explicit requests, a login launch, and
// the run events around it (close to hide, Ready, reopen, exit).

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "app/fake_shell.hpp"
#include "app/main_window.hpp"
#include "app/run_events.hpp"
#include "support/scratch_folder.hpp"

namespace kestrova::app {
namespace {

using namespace std::chrono_literals;
using testing::FakeHost;

// Drives the main window's reveal rules and its run-event handling against a fake host, whose
// clock moves only when a test calls host.advance. The fixture owns the host, launch state,
// placement and hook log, and state() and events() wrap those same objects, so effects can be read
// back from the fixture. A test feeds events to handle_run_event, or calls reveal_main_window
// (automatic) or show_or_create_main_window (asked for), then looks at the fake window, the saved
// placement and the recorded hook calls.
struct WindowRulesTest : ::testing::Test {
    kestrova::testing::ScratchFolder scratch;
    FakeHost host;
    commands::DesktopLaunchState launch{std::vector<std::string>{"kestrova-desktop"}};
    WindowPlacement placement{scratch / "desktop-window.json"};
    DesktopRuntimeHooks hooks;
    std::vector<std::string> hook_calls;
    // Shared with the detached prune thread, which may outlive the test.
    std::shared_ptr<std::atomic<int>> prunes = std::make_shared<std::atomic<int>>(0);

    // The host starts with a window that exists but is not yet visible. Each hook appends its own
    // name, so order and repetition are compared as one list.
    WindowRulesTest() {
        host.window.emplace();
        hooks.start_background_transfer_runtime = [this] { hook_calls.push_back("start background"); };
        hooks.stop_background_transfer_runtime = [this] { hook_calls.push_back("stop background"); };
        hooks.stop_all_receivers = [this] { hook_calls.push_back("stop receivers"); };
    }
    MainWindowState state() { return {host, launch, placement}; }
    // The prune callback captures a copy of the shared pointer rather than `this`, so a late prune
    // still has a live counter after the fixture is gone.
    RunEventContext events() { return {state(), hooks, [prunes = prunes] { ++*prunes; }}; }
    // A missing window counts as not visible, so this may be called after host.window.reset().
    bool visible() { return host.window && host.window->visible; }
};

TEST_F(WindowRulesTest, ANormalLaunchIsShownByTheFirstRevealAndTheSecondFindsItVisible) {
    auto context = events();
    handle_run_event(context, ReadyEvent{});
    EXPECT_FALSE(visible());
    ASSERT_TRUE(reveal_main_window(state()));  // the front end, after its first render
    EXPECT_TRUE(visible());
    // The exact list pins the order: the window is moved and resized while still hidden, and only
    // then shown, unminimized and focused.
    EXPECT_EQ(host.window->calls, (std::vector<std::string>{"move", "resize", "move", "show", "unminimize", "focus"}));
    // Emptied so that the check below sees only what the start-up reveal would add.
    host.window->calls.clear();
    host.advance(4s);  // the start-up reveal
    EXPECT_TRUE(host.window->calls.empty());
}

TEST_F(WindowRulesTest, TheStartupRevealComesFourSecondsAfterReady) {
    auto context = events();
    handle_run_event(context, ReadyEvent{});
    // 3900 ms falls short of the four seconds, and 200 ms more brings the clock to 4100 ms, so the
    // reveal must come between the two.
    host.advance(3900ms);
    EXPECT_FALSE(visible());
    host.advance(200ms);
    EXPECT_TRUE(visible());
    EXPECT_EQ(hook_calls, (std::vector<std::string>{"start background"}));
    // Pruning runs on a real thread that the fake clock does not drive, so this polls up to 100
    // times at 10 ms, about a second, and stops early once the count leaves zero.
    for (int i = 0; i < 100 && prunes->load() == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(prunes->load(), 1);
}

TEST_F(WindowRulesTest, ALoginLaunchStaysHiddenUntilTheUserAsks) {
    commands::DesktopLaunchState login(std::vector<std::string>{"kestrova-desktop", "--background"});
    MainWindowState background{host, login, placement};
    RunEventContext context{background, hooks, [] {}};
    handle_run_event(context, ReadyEvent{});
    // The reveal succeeds although the window stays hidden: holding it back is not an error.
    ASSERT_TRUE(reveal_main_window(background));
    host.advance(5s);
    EXPECT_FALSE(visible());
    // The tray's Open (or a second launch): shown, and later reveals behave as usual.
    ASSERT_TRUE(show_or_create_main_window(background, true));
    EXPECT_TRUE(visible());
    EXPECT_TRUE(login.window_requested.load());
    // Hidden on the fake itself, without a close event, so nothing marks it as hidden to the
    // background and the next automatic reveal has to show it.
    host.window->visible = false;
    placement.clear_restored();
    ASSERT_TRUE(reveal_main_window(background));
    EXPECT_TRUE(visible());
}

TEST_F(WindowRulesTest, ClosingHidesSavesAndKeepsAutomaticRevealsAway) {
    auto context = events();
    ASSERT_TRUE(show_or_create_main_window(state(), true));
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(handle_run_event(context, WindowEvent{"main", WindowEventKind::close_requested}));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[Kestrova Desktop] main window hidden; receivers remain available\n");
    EXPECT_FALSE(visible());
    // No time passes on the fake clock after the close, so the file comes from the close itself
    // and not from a delayed save.
    EXPECT_TRUE(std::filesystem::exists(placement.state_path()));
    EXPECT_TRUE(launch.hidden_to_background.load());
    EXPECT_FALSE(placement.restored());

    // This reveal also reports success while leaving the window hidden; only an explicit request
    // brings it back.
    ASSERT_TRUE(reveal_main_window(state()));  // a reload of the page
    host.advance(5s);
    EXPECT_FALSE(visible());

    // Open from the tray: back at the saved placement.
    host.window->position = Point{0, 0};
    ASSERT_TRUE(show_or_create_main_window(state(), true));
    EXPECT_TRUE(visible());
    // The saved y offset is 25 less than the window's y position, so restoring adds it again. The
    // position was set to 0,0 beforehand, so an untouched window would not pass for a restored
    // one.
    EXPECT_EQ(host.window->position, (Point{placement.last()->offset.x, placement.last()->offset.y + 25}));
    EXPECT_FALSE(launch.hidden_to_background.load());
}

TEST_F(WindowRulesTest, EventsOfOtherWindowsAreIgnored) {
    auto context = events();
    ASSERT_TRUE(show_or_create_main_window(state(), true));
    // The labels differ from "main" by case, by an extra character, by a missing one and by being
    // empty, so only a whole, exact match counts.
    for (const char* label : {"Main", "main2", "mai", ""}) {
        EXPECT_FALSE(handle_run_event(context, WindowEvent{label, WindowEventKind::close_requested}));
        handle_run_event(context, WindowEvent{label, WindowEventKind::moved});
    }
    EXPECT_TRUE(visible());
    // No timer means that the foreign moves did not schedule a save either.
    EXPECT_TRUE(host.timers.empty());
}

TEST_F(WindowRulesTest, MovesSaveThePlacementAfterThePause) {
    auto context = events();
    ASSERT_TRUE(show_or_create_main_window(state(), true));
    handle_run_event(context, WindowEvent{"main", WindowEventKind::moved});
    host.window->position = Point{300, 300};
    handle_run_event(context, WindowEvent{"main", WindowEventKind::resized});
    // The pause is 350 ms: nothing is written at 349, and the next millisecond saves. The position
    // changed after the first event, so the save must read the latest one: 300,300 is kept as
    // offset 300,275.
    host.advance(349ms);
    EXPECT_FALSE(std::filesystem::exists(placement.state_path()));
    host.advance(1ms);
    ASSERT_TRUE(placement.last());
    EXPECT_EQ(placement.last()->offset, (Point{300, 275}));
}

TEST_F(WindowRulesTest, AReopenShowsOnlyAHiddenWindow) {
    auto context = events();
    // The event's flag decides, not the window's real state: with true the window stays hidden
    // although it is not visible, with false it is shown.
    handle_run_event(context, ReopenEvent{true});
    EXPECT_FALSE(visible());
    handle_run_event(context, ReopenEvent{false});
    EXPECT_TRUE(visible());
}

TEST_F(WindowRulesTest, ExitSavesAndStopsEachTimeWithoutFurtherEffect) {
    auto context = events();
    ASSERT_TRUE(show_or_create_main_window(state(), true));
    handle_run_event(context, ExitRequestedEvent{});
    const auto written = std::filesystem::last_write_time(placement.state_path());
    handle_run_event(context, ExitEvent{});
    // The second save finds the placement unchanged and must leave the file alone, while the stop
    // hooks below run for both events and so have to bear a repeated call.
    EXPECT_EQ(std::filesystem::last_write_time(placement.state_path()), written);
    EXPECT_EQ(hook_calls, (std::vector<std::string>{"stop background", "stop receivers", "stop background",
                                                     "stop receivers"}));
}

TEST_F(WindowRulesTest, AMissingWindowIsBuiltOnRequestAndReportedByTheReveal) {
    host.window.reset();
    // The automatic reveal never builds a window; it returns an error, and building is left to the
    // explicit request.
    EXPECT_EQ(reveal_main_window(state()).error(), "main window is not available");
    ASSERT_TRUE(show_or_create_main_window(state(), true));
    ASSERT_TRUE(host.window);
    EXPECT_EQ(host.window->inner, DEFAULT_INNER_SIZE);
    EXPECT_TRUE(visible());

    host.window.reset();
    host.build_fails = true;
    auto context = events();
    ::testing::internal::CaptureStderr();
    // With no window, Ready tries to build one. The failure is only logged, and no start-up reveal
    // is scheduled.
    handle_run_event(context, ReadyEvent{});
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[Kestrova Desktop] main window failed: window build failed\n");
    EXPECT_TRUE(host.timers.empty());
}

}  // namespace
}  // namespace kestrova::app
