// The tray's menu model, its icon and the sentences on close-to-background and sleep prevention.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/background_status_texts.hpp"
#include "app/tray_icon.hpp"
#include "app/tray_menu.hpp"

namespace kestrova::app {
namespace {

// Compares the whole list, so a changed id, label, flag or position fails here. The ids matter
// beyond display, since menu events are dispatched by them.
TEST(TrayMenu, InstallsReceivingEnabledInItsOrder) {
    // The last flag is set only on the entry with blank id and label, which divides Quit from the
    // receiving actions. Pause starts enabled and Resume disabled, matching a program that is
    // receiving.
    const std::vector<TrayMenuEntry> expected = {
        {"kestrova-receiver-status", "Receiving enabled", false, false},
        {"kestrova-open", "Open Kestrova", true, false},
        {"kestrova-pause", "Pause Receiving", true, false},
        {"kestrova-resume", "Resume Receiving", false, false},
        {"", "", false, true},
        {"kestrova-quit", "Quit Kestrova", true, false},
    };
    EXPECT_EQ(tray_menu_entries(), expected);
    // The argument is the paused flag. The two booleans of the result are opposites in both
    // states, so exactly one of Pause and Resume can be chosen; the unpaused result agrees with
    // the entries installed above.
    EXPECT_EQ(tray_presentation(false),
              (TrayPresentation{"Receiving enabled", true, false, "Kestrova Desktop \u2014 ready for local backups"}));
    EXPECT_EQ(tray_presentation(true),
              (TrayPresentation{"Receiving paused", false, true, "Kestrova Desktop \u2014 receiving paused"}));
}

// Checks the drawn icon by sampling pixels: colour is the same everywhere, and the shape lives in
// the alpha channel alone.
TEST(TrayIcon, IsTheHouseAndMonogramInOneColourWithPenCoverage) {
    const TrayIconImage icon = kestrova_tray_icon();
    ASSERT_EQ(icon.width, 36u);
    ASSERT_EQ(icon.height, 36u);
    // Four bytes per pixel gives 5184 bytes. The size is asserted before the loops below index
    // into the buffer.
    ASSERT_EQ(icon.rgba.size(), 36u * 36u * 4u);
    // Transparent pixels must carry the colour too, so that blending at the edges doesn't bring in
    // another tint. ASSERT stops at the first wrong pixel instead of reporting up to 1296 of them.
    for (std::size_t i = 0; i < icon.rgba.size(); i += 4) {
        ASSERT_EQ(icon.rgba[i], 72);
        ASSERT_EQ(icon.rgba[i + 1], 69);
        ASSERT_EQ(icon.rgba[i + 2], 226);
    }
    // Pixels are stored row by row with alpha as the fourth byte: column 18, row 30 is at (30 * 36
    // + 18) * 4 + 3 = 4395.
    const auto alpha = [&](std::size_t column, std::size_t row) { return icon.rgba[(row * 36 + column) * 4 + 3]; };
    struct Case {
        std::size_t column, row;
        int alpha;
    };
    // Samples walk away from a stroke to pin its soft edge: full coverage on the line, 255 x 0.75
    // = 191.25 stored as 191 at two pixels, and nothing at three.
    const Case cases[] = {
        {18, 30, 255},  // on the floor line (centre 18.5, 30.5)
        {18, 32, 191},  // 2 px below it: 255 x 0.75, rounded
        {18, 33, 0},    // 3 px below it, beyond the pen
        {7, 22, 255},   // on the left wall
        {9, 22, 191},   // 2 px right of it, clear of the monogram
        {0, 0, 0},      // a corner
        {35, 35, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(alpha(c.column, c.row), c.alpha) << c.column << "," << c.row;
    // The monogram's stem sits inside the walls.
    EXPECT_EQ(alpha(14, 21), 255);
}

// The sentence depends on three inputs checked in a fixed order: the setting, then the monitor,
// then the tray.
TEST(BackgroundStatusTexts, CloseToBackground) {
    using enum TrayAvailability;
    struct Case {
        bool enabled, running;
        TrayAvailability tray;
        std::string_view expected;
    };
    // A disabled setting wins whatever the other two say, and a stopped monitor is reported before
    // a missing tray. An unknown tray reads like an available one, so the warning about the hidden
    // window appears only when the tray is known to be unavailable.
    const Case cases[] = {
        {false, true, available, "Disabled in Kestrova settings; closing the main window exits receivers."},
        {false, false, unavailable, "Disabled in Kestrova settings; closing the main window exits receivers."},
        {true, true, available,
         "Close-to-background is active; the background monitor is running and receivers stay available when the "
         "window is hidden."},
        {true, true, unknown,
         "Close-to-background is active; the background monitor is running and receivers stay available when the "
         "window is hidden."},
        {true, false, available, "Close-to-background is enabled, but the background monitor is not running yet."},
        {true, false, unavailable, "Close-to-background is enabled, but the background monitor is not running yet."},
        {true, true, unavailable,
         "Close-to-background is active, but the system tray is unavailable; launch Kestrova Desktop again to show "
         "the hidden window."},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(tray_background_status(c.enabled, c.running, c.tray), c.expected) << c.enabled << c.running;
    }
}

// Each row satisfies conditions that belong to later sentences as well, so a reordered check would
// produce the wrong text.
TEST(BackgroundStatusTexts, SleepPreventionFirstMatchWins) {
    struct Case {
        bool enabled, running;
        std::uint64_t count;
        bool active;
        std::optional<std::string> error;
        std::string_view expected;
    };
    const std::optional<std::string> none;
    // From row to row one deciding input is taken away: the first is disabled despite an error and
    // three uploads, the second reports the error before the uploads, the third has no error, and
    // the fourth loses the active inhibitor. The fifth keeps the inhibitor active with a count of
    // 0, which shows that the count decides before the inhibitor does.
    const Case cases[] = {
        {false, true, 3, true, "boom", "Disabled in Kestrova settings; computer sleep is not prevented during uploads."},
        {true, true, 3, true, "boom", "Background monitor is running; sleep prevention needs attention: boom"},
        {true, true, 3, true, none, "Protecting 3 active upload(s) from computer sleep."},
        {true, true, 2, false, none, "2 active upload(s) detected; waiting for the sleep inhibitor."},
        {true, true, 0, true, none, "Background monitor is running; no active upload right now."},
        {true, false, 0, false, none,
         "Linux sleep prevention is active during uploads and releases automatically when transfers stop."},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sleep_prevention_status(c.enabled, c.running, c.count, c.active, c.error), c.expected) << c.expected;
    }
}

}  // namespace
}  // namespace kestrova::app
