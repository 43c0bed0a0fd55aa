/*
 * Checks the login entry file from three sides: where it belongs, what text it holds, and how an
 * existing file is read back as on or off. The path and text tests work on plain values and touch
 * no files. The state test writes real files into a scratch folder and reads each one back,
 * keeping a missing file (off) apart from an unreadable one (an error).
 */
#include "platform/autostart_entry.hpp"

#include <filesystem>
#include <fstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/scratch_folder.hpp"

namespace kestrova::platform {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::ScratchFolder;

// Both folder values are passed in as arguments, so the test leaves the process environment alone.
// A relative or empty config folder is ignored in favour of .config under the home folder. With no
// absolute home either, there is no path at all, rather than one that depends on the working
// directory.
TEST(AutostartEntry, PathFollowsXdgConfigHome) {
    EXPECT_EQ(autostart_entry_path_from("/cfg", "/home/ana"), fs::path("/cfg/autostart/kestrova-desktop.desktop"));
    EXPECT_EQ(autostart_entry_path_from("relative", "/home/ana"),
              fs::path("/home/ana/.config/autostart/kestrova-desktop.desktop"));
    EXPECT_EQ(autostart_entry_path_from("", "/home/ana"),
              fs::path("/home/ana/.config/autostart/kestrova-desktop.desktop"));
    EXPECT_EQ(autostart_entry_path_from(nullptr, nullptr), std::nullopt);
    EXPECT_EQ(autostart_entry_path_from(nullptr, "home"), std::nullopt);
}

TEST(AutostartEntry, ExecQuotesThePathAndPassesBackground) {
    auto plain = autostart_entry_text("/usr/bin/kestrova-desktop");
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_EQ(*plain,
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Name=Kestrova Desktop\n"
              "Exec=\"/usr/bin/kestrova-desktop\" --background\n"
              "Terminal=false\n"
              "X-GNOME-Autostart-enabled=true\n");

    // Two layers of escaping add up here. Quoting puts a backslash before a quote, dollar,
    // backtick or backslash, and the string layer then doubles each backslash. In the file a quote
    // is thus preceded by two backslashes and a single backslash becomes four. A percent sign is
    // doubled because it starts a field code in Exec.
    auto awkward = autostart_entry_text("/opt/My \"Apps\"/$HOME\\`x`/100%/kestrova");
    ASSERT_TRUE(awkward) << awkward.error();
    EXPECT_THAT(*awkward,
                HasSubstr("Exec=\"/opt/My \\\\\"Apps\\\\\"/\\\\$HOME\\\\\\\\\\\\`x\\\\`/100%%/kestrova\" --background\n"));

    // Three paths that cannot be written: one that is not absolute, one whose newline would break
    // the line-based file, and one with a byte that is not valid UTF-8.
    for (const char* refused : {"relative/kestrova", "/opt/new\nline/kestrova", "/opt/\xff/kestrova"}) {
        auto text = autostart_entry_text(refused);
        ASSERT_FALSE(text) << refused;
        EXPECT_THAT(text.error(), ::testing::StartsWith("cannot write launcher for executable path: "));
    }
}

TEST(AutostartEntry, StateIsReadFromTheFile) {
    ScratchFolder dir;
    const fs::path entry = dir / "autostart" / AUTOSTART_ENTRY_FILE_NAME;
    auto missing = autostart_entry_enabled(entry);
    ASSERT_TRUE(missing) << missing.error();
    EXPECT_FALSE(*missing);

    fs::create_directories(entry.parent_path());
    // Only keys inside the Desktop Entry group count, so Hidden=true in another group changes
    // nothing and an Exec line without the group header does not enable anything. Spaces around
    // the equals sign and CRLF line ends are accepted.
    const struct {
        const char* text;
        bool enabled;
    } cases[] = {
        {"[Desktop Entry]\nExec=kestrova-desktop --background\n", true},
        {"# note\n[Desktop Entry]\nHidden = false\nX-GNOME-Autostart-enabled=true\n", true},
        {"[Desktop Entry]\r\nHidden=true\r\n", false},
        {"[Desktop Entry]\nX-GNOME-Autostart-enabled=false\n", false},
        {"[Desktop Action other]\nHidden=true\n[Desktop Entry]\nExec=x\n", true},
        {"Exec=kestrova-desktop --background\n", false},
        {"", false},
    };
    for (const auto& c : cases) {
        // The temporary stream closes at the end of this statement, so the text is on disk before
        // it is read back.
        std::ofstream(entry, std::ios::trunc) << c.text;
        auto enabled = autostart_entry_enabled(entry);
        ASSERT_TRUE(enabled) << enabled.error();
        EXPECT_EQ(*enabled, c.enabled) << c.text;
    }

    // A folder in place of the file makes reading fail with error 21 (is a directory on Linux).
    // That must surface as an error and not pass for a disabled entry.
    fs::remove(entry);
    fs::create_directory(entry);
    auto unreadable = autostart_entry_enabled(entry);
    ASSERT_FALSE(unreadable);
    EXPECT_THAT(unreadable.error(), HasSubstr("(os error 21)"));
}

}  // namespace
}  // namespace kestrova::platform
