/*
 * Checks how a panel name becomes the command that opens a desktop settings page. The recording
 * launcher decides which programs exist and notes what would be started, so no window opens. The
 * tests share one launcher per case table and change its program set to stand for different
 * desktops.
 */
#include "platform/settings_panes.hpp"

#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "platform/recording_launcher.hpp"

namespace kestrova::platform {
namespace {

using testing::Argv;
using testing::SystemOpenTest;

TEST_F(SystemOpenTest, SettingsPanes) {
    // systemsettings is present as well, so the table also shows that the GNOME programs are
    // preferred. Names are trimmed but case-sensitive: " wifi\t" matches, "WiFi" does not.
    launcher.programs = {"gnome-control-center", "gnome-disks", "systemsettings"};
    const struct {
        const char* panel;
        std::optional<Argv> command;
    } cases[] = {
        {" wifi\t", Argv{"gnome-control-center", "wifi"}},
        {"energy", Argv{"gnome-control-center", "power"}},
        {"firewall", Argv{"gnome-control-center", "network"}},
        {"disk", Argv{"gnome-disks"}},
        {"WiFi", std::nullopt},
        {"full-disk-access", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.panel);
        // Starts pile up in the launcher, so they are cleared before each case.
        launcher.started.clear();
        auto opened = open_platform_settings(c.panel, launcher);
        if (c.command) {
            ASSERT_TRUE(opened);
            EXPECT_EQ(launcher.started, std::vector<Argv>{*c.command});
        } else {
            EXPECT_EQ(opened.error(), "unsupported system settings panel");
            EXPECT_TRUE(launcher.started.empty());
        }
    }

    // Another desktop's programs, and none at all.
    launcher.programs = {"systemsettings", "nm-connection-editor"};
    EXPECT_EQ(platform_settings_command("energy", launcher), (Argv{"systemsettings", "kcm_powerdevilprofilesconfig"}));
    EXPECT_EQ(platform_settings_command("wifi", launcher), (Argv{"systemsettings", "kcm_networkmanagement"}));
    // Without gnome-disks there is no command for this panel, even though systemsettings is
    // present.
    EXPECT_EQ(platform_settings_command("disk", launcher), std::nullopt);

    launcher.programs = {"gnome-control-center"};
    launcher.start_error = "No such file or directory (os error 2)";
    EXPECT_EQ(open_platform_settings("wifi", launcher).error(),
              "unable to open system settings: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace kestrova::platform
