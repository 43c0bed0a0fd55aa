// The managed state as start-up builds it: the launch record from the process arguments, the
// slots the application fills, and the stop of every receiver at the exit.

#include "commands/managed_state.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands/desktop_launch_state.hpp"

namespace kestrova::commands {
namespace {

// The argument must match as a whole and in its exact case. Its position does not matter, and an
// empty argument list is allowed and means a normal start.
TEST(DesktopLaunchState, OnlyTheExactBackgroundArgumentCounts) {
    const std::vector<std::pair<std::vector<std::string>, bool>> cases = {
        {{"kestrova-desktop"}, false},
        {{"kestrova-desktop", "--background"}, true},
        {{"kestrova-desktop", "--verbose", "--background", "x"}, true},
        {{"--background"}, true},  // the program path is an argument too
        {{"kestrova-desktop", "--Background"}, false},
        {{"kestrova-desktop", "--background=1"}, false},
        {{"kestrova-desktop", "--background "}, false},
        {{"kestrova-desktop", "-background"}, false},
        {{}, false},
    };
    for (const auto& [arguments, background] : cases) {
        EXPECT_EQ(DesktopLaunchState(arguments).launched_in_background, background) << testing::PrintToString(arguments);
    }
}

// Follows the three flags through a login start: launched in the background, then asked for by the
// user, then closed to the background again.
TEST(DesktopLaunchState, TheWindowStaysHiddenUntilTheUserAsksForIt) {
    const std::vector<std::string> login = {"kestrova-desktop", "--background"};
    DesktopLaunchState state(login);
    EXPECT_TRUE(state.keeps_window_hidden());
    // exchange() returns the previous value, so this line both checks that nobody had asked for
    // the window and records that somebody now has.
    EXPECT_FALSE(state.window_requested.exchange(true));
    EXPECT_FALSE(state.keeps_window_hidden());
    EXPECT_FALSE(state.hidden_to_background.exchange(true));  // closed by the user
    // window_requested is still true at this point, so hidden_to_background must outweigh it.
    // Testing the request alone would show the window again.
    EXPECT_TRUE(state.keeps_window_hidden());

    const std::vector<std::string> plain = {"kestrova-desktop"};
    DesktopLaunchState opened(plain);
    EXPECT_FALSE(opened.keeps_window_hidden());
}

// A type known only to this test. It shows that a slot takes an object of the application's own
// type and gives it back when asked for that same type.
struct Placement {
    int generation = 0;
};

TEST(ManagedState, StartsEmptyAndKeepsWhatTheApplicationFills) {
    const std::vector<std::string> arguments = {"kestrova-desktop", "--background"};
    auto state = build_managed_state(arguments);
    EXPECT_TRUE(state->launch_state.launched_in_background);
    EXPECT_NE(state->login_items, nullptr);
    EXPECT_FALSE(state->pending_app_update.filled());
    EXPECT_FALSE(state->background_transfer_runtime.filled());
    {
        // Each lock is checked before it is used. The first star reaches what the lock guards and
        // the second the guarded value, here a receiver pointer that is still null. The guards end
        // with this block, before the same receiver members are handed to stop_every_receiver
        // below.
        auto receiver = state->default_receiver.lock();
        ASSERT_TRUE(receiver);
        EXPECT_EQ(**receiver, nullptr);
        auto sessions = state->receiver_sessions.lock();
        ASSERT_TRUE(sessions);
        EXPECT_TRUE((*sessions)->empty());
        auto tray = state->tray_runtime.lock();
        ASSERT_TRUE(tray);
        EXPECT_FALSE((*tray)->paused);
    }

    state->window_placement.fill(std::make_shared<Placement>(Placement{3}));
    ASSERT_NE(state->window_placement.get<Placement>(), nullptr);
    EXPECT_EQ(state->window_placement.get<Placement>()->generation, 3);
    // Asking for a type other than the one stored gives null, not the object read as something
    // else. An unfilled slot also gives null, as the next line checks.
    EXPECT_EQ(state->window_placement.get<int>(), nullptr);
    EXPECT_EQ(state->pending_app_update.get<Placement>(), nullptr);

    // Nothing runs: stopping every receiver, twice, does nothing.
    desktop::stop_every_receiver(&state->default_receiver, &state->receiver_sessions);
    desktop::stop_every_receiver(&state->default_receiver, &state->receiver_sessions);
}

TEST(ManagedStateDeathTest, FillingASlotTwiceStopsTheProcess) {
    // In this style the child process starts the test binary afresh and runs only this test, so it
    // does not depend on threads the parent may have had when it forked.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The empty pattern accepts whatever the process prints: what counts is that it ends, not its
    // message.
    EXPECT_DEATH(
        {
            ApplicationSlot slot;
            slot.fill(std::make_shared<Placement>());
            slot.fill(std::make_shared<Placement>());
        },
        "");
}

}  // namespace
}  // namespace kestrova::commands
