// The main window's saved placement: the file's form, when a save writes, and where a restore
// puts the window on the displays that exist now.

#include <filesystem>

#include <gtest/gtest.h>

#include "app/fake_shell.hpp"
#include "app/window_placement.hpp"
#include "settings/desktop_settings.hpp"
#include "support/scratch_folder.hpp"
#include "support/scratch_home.hpp"
#include "support/text_files.hpp"

namespace kestrova::app {
namespace {

namespace fs = std::filesystem;
using testing::FakeHost;
using testing::FakeWindow;

using kestrova::testing::read_text_file;
using kestrova::testing::write_text_file;

// The placement takes its path from the member declared before it. The window starts visible
// because save() skips a hidden one; tests of restore() hide it, since that skips a visible one.
struct PlacementTest : ::testing::Test {
    kestrova::testing::ScratchFolder scratch;
    fs::path file = scratch / "settings" / "desktop-window.json";
    WindowPlacement placement{file};
    FakeWindow window;

    PlacementTest() { window.visible = true; }
};

TEST(WindowPlacementFile, LiesBesideTheSettingsFile) {
    kestrova::testing::ScratchFolder scratch;
    kestrova::testing::ScratchHome home(scratch);
    EXPECT_EQ(window_placement_state_path(),
              settings::settings_file_path().parent_path() / "desktop-window.json");
}

TEST(WindowPlacementFile, ReadsWhatItWritesAndRefusesWhatIsUnusable) {
    // The unnamed display is written as an explicit null and the numbers with a decimal point.
    // Reading back must give an equal placement, as save() compares placements to decide whether
    // to write.
    const Placement placement{Display{std::nullopt, {0, 0}}, {140, 60}, {1120, 760}, false};
    EXPECT_EQ(placement_file_text(placement),
              R"({"display":{"name":null,"origin":{"x":0.0,"y":0.0}},"offset":{"x":140.0,"y":60.0},)"
              R"("size":{"width":1120.0,"height":760.0},"maximized":false})");
    EXPECT_EQ(placement_from_file_text(placement_file_text(placement)), placement);

    // A display without a name may leave the key out; other keys are ignored.
    const auto tolerant = placement_from_file_text(
        R"({"display":{"origin":{"x":-1920,"y":0}},"offset":{"x":1,"y":2},"size":{"width":900,"height":700},)"
        R"("maximized":true,"extra":[1,2]})");
    ASSERT_TRUE(tolerant);
    // Whole numbers without a decimal point are read as well, and a display left of the origin has
    // a negative x.
    EXPECT_EQ(tolerant->display.origin, (Point{-1920, 0}));
    EXPECT_TRUE(tolerant->maximized);

    // Beyond text that is not JSON, these lack the size, have a size of zero, repeat a key
    // (refused even though both values agree) or lack the display's origin.
    for (const char* unusable : {
             "", "not json", R"({"display":{"origin":{"x":0,"y":0}},"offset":{"x":1,"y":2},"maximized":false})",
             R"({"display":{"origin":{"x":0,"y":0}},"offset":{"x":1,"y":2},"size":{"width":0,"height":0},"maximized":false})",
             R"({"display":{"origin":{"x":0,"y":0}},"offset":{"x":1,"y":2},"offset":{"x":1,"y":2},"size":{"width":9,"height":9},"maximized":false})",
             R"({"display":{"name":"DP-1"},"offset":{"x":1,"y":2},"size":{"width":9,"height":9},"maximized":false})",
         }) {
        EXPECT_FALSE(placement_from_file_text(unusable)) << unusable;
    }
}

// Each schedule() replaces the pending one and starts the wait anew. The calls come at 0, 100,
// 200, 300 and 400 ms; at 500 ms nothing has been saved, and by 900 ms the last one alone has run.
TEST_F(PlacementTest, ABurstOfMovesWritesOnceWithTheFinalPosition) {
    FakeHost host;
    int saves = 0;
    for (int i = 0; i < 5; ++i) {
        window.position = Point{100.0 + i, 200};
        placement.schedule(main_loop_timer(host), [&] {
            ++saves;
            placement.save(&window);
        });
        host.advance(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(saves, 0);
    host.advance(std::chrono::milliseconds(400));
    EXPECT_EQ(saves, 1);
    const auto saved = placement_from_file_text(read_text_file(file));
    ASSERT_TRUE(saved);
    // Offsets are relative to the work area: (104, 200) less its origin (0, 25) gives (104, 175).
    EXPECT_EQ(saved->offset, (Point{104, 175}));  // the work area starts 25 points down
    EXPECT_EQ(saved->size, window.inner);
}

TEST_F(PlacementTest, WritesOnlyAVisibleNormalWindowAndOnlyWhenItChanged) {
    // Pointers to members let one loop set each flag in turn and clear it again, so each state is
    // tried by itself.
    for (auto state : {&FakeWindow::minimized, &FakeWindow::fullscreen}) {
        window.*state = true;
        placement.save(&window);
        window.*state = false;
    }
    window.visible = false;
    placement.save(&window);
    window.visible = true;
    // A window whose state cannot be read is skipped like a hidden one, and so is a null window
    // below.
    window.queries_fail = true;
    placement.save(&window);
    window.queries_fail = false;
    placement.save(nullptr);
    EXPECT_FALSE(fs::exists(file));

    placement.save(&window);
    ASSERT_TRUE(fs::exists(file));
    // Back to exactly the saved placement: nothing is written.
    fs::remove(file);
    // The comparison is with the placement held in memory, not with the file, so a file deleted
    // meanwhile is not written again until the window changes.
    placement.save(&window);
    EXPECT_FALSE(fs::exists(file));
    window.position.x += 10;
    placement.save(&window);
    EXPECT_TRUE(fs::exists(file));
}

// The parent of the target path is a regular file, so its folder cannot be created. The placement
// is remembered only after a successful write; had it been kept here, the next save would find
// nothing changed and skip the write.
TEST_F(PlacementTest, AFailedSaveIsReportedAndTriedAgainNextTime) {
    write_text_file(scratch / "blocker", "a file where the folder should be");
    WindowPlacement blocked(scratch / "blocker" / "desktop-window.json");
    ::testing::internal::CaptureStderr();
    blocked.save(&window);
    EXPECT_TRUE(::testing::internal::GetCapturedStderr().starts_with(
        "[Kestrova Desktop] unable to save window placement: "));
    EXPECT_FALSE(blocked.last());
}

// While maximized, the window reports the frame that fills the screen. Saving takes only the flag
// from it and keeps offset and size from the save before, so there is a normal frame to return to.
TEST_F(PlacementTest, AMaximizedWindowKeepsItsEarlierFrame) {
    placement.save(&window);
    const auto before = placement.last();
    ASSERT_TRUE(before);
    window.maximized = true;
    window.position = Point{0, 25};
    window.inner = Size{1920, 1055};
    placement.save(&window);
    const auto saved = placement_from_file_text(read_text_file(file));
    ASSERT_TRUE(saved);
    EXPECT_TRUE(saved->maximized);
    EXPECT_EQ(saved->offset, before->offset);
    EXPECT_EQ(saved->size, before->size);

    // Restoring places the window at that frame, then maximizes it.
    FakeWindow fresh;
    WindowPlacement again(file);
    again.restore(fresh);
    EXPECT_EQ(fresh.position, (Point{100, 100}));
    EXPECT_EQ(fresh.inner, before->size);
    EXPECT_EQ(fresh.calls.back(), "maximize");
    // A restore also fills last(), so a save right after it has the loaded placement to compare
    // with.
    EXPECT_EQ(again.last(), saved);
}

// A restore refused because the window is visible does not use up the single attempt: the next
// call, with the window hidden, still moves it.
TEST_F(PlacementTest, RestoresOnceAndNeverMovesAVisibleWindow) {
    write_text_file(file, placement_file_text({Display{std::nullopt, {0, 0}}, {10, 20}, {1000, 700}, false}));
    window.visible = true;
    placement.restore(window);
    EXPECT_TRUE(window.calls.empty());
    window.visible = false;
    placement.restore(window);
    // The offset (10, 20) is added to the work area's origin (0, 25).
    EXPECT_EQ(window.position, (Point{10, 45}));
    EXPECT_TRUE(placement.restored());
    window.calls.clear();
    placement.restore(window);
    EXPECT_TRUE(window.calls.empty());
    // Forgetting the restore allows one more; without this the call below would do nothing, like
    // the one before it.
    placement.clear_restored();
    placement.restore(window);
    EXPECT_FALSE(window.calls.empty());
}

// Only a move that worked marks the placement as restored, so a failed one leaves the next call
// free to try again.
TEST_F(PlacementTest, AWindowThatCannotBeMovedIsTriedAgainAtTheNextShow) {
    window.visible = false;
    window.moves_fail = true;
    placement.restore(window);
    EXPECT_FALSE(placement.restored());
    window.moves_fail = false;
    placement.restore(window);
    EXPECT_TRUE(placement.restored());
}

// An empty saved placement means that no file is written. The frame is what the window's borders
// add to its inner size, and the last two members are the expected results.
struct RestoreCase {
    const char* what;
    std::vector<WorkArea> areas;
    std::size_t primary;
    std::optional<Placement> saved;
    Size frame;
    Point position;
    Size size;
};

TEST(WindowPlacementRestore, LandsOnAWorkAreaThatExistsAtASizeThatFits) {
    // After the name come the display's origin, the work area's origin and the work area's size.
    // On the second display the two origins differ by 30 points, so mixing them up would show in
    // the results.
    const WorkArea left{"DP-1", {0, 0}, {0, 0}, {1920, 1080}};
    const WorkArea right{"HDMI-1", {1920, 0}, {1920, 30}, {2560, 1410}};
    const WorkArea small{"eDP-1", {4480, 0}, {4480, 0}, {800, 600}};
    // The target is the rightmost display that is large enough, and the saved offset counts only
    // if it was saved there. Centring halves the spare room: (1920 - 1120) / 2 = 400. Limits
    // include the frame: 1920 - 1000 - 10 = 910 is the largest x, and 1920 - 10 = 1910 the largest
    // width. The 800 by 600 display is passed over even for a 700 by 500 window, so the bound is
    // not the saved size.
    const RestoreCase cases[] = {
        {"no file: the default size centred on the primary display", {left}, 0, std::nullopt, {}, {400, 160},
         {1120, 760}},
        {"a disconnected display: centred at the saved size", {left}, 0,
         Placement{Display{"DP-9", {5000, 0}}, {30, 40}, {1000, 700}, false}, {}, {460, 190}, {1000, 700}},
        {"saved on the left of two: centred on the right one", {left, right}, 0,
         Placement{Display{"DP-1", {0, 0}}, {30, 40}, {1000, 700}, false}, {}, {1920 + 780, 30 + 355}, {1000, 700}},
        {"saved on the rightmost display: at its offset", {left, right}, 0,
         Placement{Display{"HDMI-1", {1920, 0}}, {30, 40}, {1000, 700}, false}, {}, {1950, 70}, {1000, 700}},
        {"a display too small is passed over", {left, small}, 0,
         Placement{Display{"eDP-1", {4480, 0}}, {0, 0}, {700, 500}, false}, {}, {610, 290}, {700, 500}},
        {"an offset past the edges ends at the edges", {left}, 0,
         Placement{Display{"DP-1", {0, 0}}, {5000, 5000}, {1000, 700}, false}, {10, 30}, {910, 350}, {1000, 700}},
        {"a negative offset becomes 0", {left}, 0,
         Placement{Display{"DP-1", {0, 0}}, {-50, -80}, {1000, 700}, false}, {}, {0, 0}, {1000, 700}},
        {"a size larger than the work area shrinks to it less the frame", {left}, 0,
         Placement{Display{"DP-1", {0, 0}}, {0, 0}, {4000, 3000}, false}, {10, 30}, {0, 0}, {1910, 1050}},
        {"the only display of that name, at another origin", {right}, 0,
         Placement{Display{"HDMI-1", {0, 0}}, {30, 40}, {1000, 700}, false}, {}, {1950, 70}, {1000, 700}},
        {"no display fits: the primary one", {small}, 0, std::nullopt, {}, {4480, 0}, {800, 600}},
    };
    for (const auto& c : cases) {
        kestrova::testing::ScratchFolder scratch;
        const fs::path file = scratch / "desktop-window.json";
        if (c.saved) write_text_file(file, placement_file_text(*c.saved));
        FakeWindow window;
        window.screens = Displays{c.areas, c.primary};
        window.frame = c.frame;
        WindowPlacement placement(file);
        placement.restore(window);
        EXPECT_EQ(window.position, c.position) << c.what;
        EXPECT_EQ(window.inner, c.size) << c.what;
        // What is remembered is the placement as loaded, not as adjusted to the displays, and it
        // stays empty when there was no file.
        EXPECT_EQ(placement.last(), c.saved) << c.what;
    }
}

}  // namespace
}  // namespace kestrova::app
