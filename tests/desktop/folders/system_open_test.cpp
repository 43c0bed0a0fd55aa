/*
 * Exercises opening and revealing library paths, the choice of settings program, media signature
 * and URI helpers, and the launching of child processes. The fixture tests go through a recording
 * launcher: the code under test passes it argument lists, the test scripts its answers, and
 * nothing is started. The ProcessLauncher tests start real programs instead, such as touch, sh and
 * sleep, and watch /proc to learn when a child is gone, so they need a Linux system with those
 * tools on the PATH.
 */
#include "desktop/folders/system_open.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/scratch_folder.hpp"

namespace kestrova {
namespace {

namespace fs = std::filesystem;
using testing::ScratchFolder;
using Argv = std::vector<std::string>;

// Stands in for the desktop: it stores each argument list and answers from its public fields,
// which a test sets before the call. The lists are emptied only by the tests themselves.
class RecordingLauncher final : public SystemLauncher {
public:
    std::vector<Argv> started;
    std::vector<Argv> ran;
    // Names that has_program reports as installed, matched exactly. Empty by default, so no
    // program is found until a test fills it.
    std::set<std::string> programs;
    std::optional<std::string> start_error;
    // The value run_quietly returns. False stands for a request that ran and did not succeed,
    // which is different from an error result.
    bool file_manager_answers = true;

    Status start(const Argv& argv) override {
        // Recorded before the scripted error is returned, so failed starts are in the list too.
        started.push_back(argv);
        if (start_error) return fail(*start_error);
        return {};
    }
    // The time limit is ignored, and the result is always a value, never an error.
    Result<bool> run_quietly(const Argv& argv, std::chrono::milliseconds) override {
        ran.push_back(argv);
        return file_manager_answers;
    }
    bool has_program(std::string_view name) override { return programs.contains(std::string(name)); }
};

// Builds the request expected for one file. Argument 11 is an array with a single URI in GVariant
// text form, and the test below reads it by that position.
Argv show_items(const fs::path& file) {
    return {"gdbus", "call", "--session", "--dest", "org.freedesktop.FileManager1", "--object-path",
            "/org/freedesktop/FileManager1", "--method", "org.freedesktop.FileManager1.ShowItems", "--timeout", "5",
            "['" + file_uri(file) + "']", "''"};
}

// Waits until the process has been reaped (a zombie keeps its /proc entry).
bool reaped(pid_t pid) {
    // Polls 500 times at 10 ms, about five seconds, so a child that is never reaped fails the test
    // instead of hanging it.
    for (int i = 0; i < 500; ++i) {
        if (!fs::exists(fs::path("/proc") / std::to_string(pid))) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Gives each test a home of its own with an empty library folder in it, and a launcher with no
// calls recorded. Since HOME belongs to the whole process, it has to be restored even for later
// tests that do not use this fixture.
class SystemOpenTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char* home = std::getenv("HOME")) saved_home_ = home;
        // The scratch path is made canonical first, so a temporary folder reached through a link
        // does not make the expected paths differ from resolved ones.
        const fs::path home = fs::canonical(scratch.path()) / "home";
        root = home / "Pictures" / "Kestrova Library";
        fs::create_directories(root / "2024");
        ::setenv("HOME", home.c_str(), 1);
    }
    void TearDown() override {
        // An empty HOME and an unset one are restored as what they were.
        if (saved_home_) ::setenv("HOME", saved_home_->c_str(), 1);
        else ::unsetenv("HOME");
    }
    fs::path file(const fs::path& path, std::string_view content, fs::perms perms = fs::perms(0644)) {
        fs::create_directories(path.parent_path());
        // The unnamed stream is destroyed at the semicolon, which flushes and closes the file
        // before anything reads it.
        std::ofstream(path, std::ios::binary) << content;
        fs::permissions(path, perms);
        return path;
    }

    ScratchFolder scratch;
    fs::path root;
    ReceiverSession session;
    RecordingLauncher launcher;
    std::optional<std::string> saved_home_;
};

// Built with an explicit length, 11 here, since the header bytes include NULs.
const std::string JPEG("\xFF\xD8\xFF\xE0\0\x10JFIF\0", 11);
// The first four bytes hold the box size, 0x18 or 24, which equals the length of the whole string.
const std::string HEIC("\0\0\0\x18" "ftypheic\0\0\0\0mif1heic", 24);
const std::string MOV("\0\0\0\x14" "ftypqt  \0\0\0\0qt  ", 20);

TEST_F(SystemOpenTest, PhotosAndVideosOpenEverythingElseIsRevealed) {
    const struct {
        const char* name;
        std::string content;
        fs::perms perms;
        // True expects xdg-open on the file itself, false a ShowItems request for it. The call
        // succeeds either way, so only the recorded lists tell the two apart.
        bool opened;
    } cases[] = {
        {"photo.jpg", JPEG, fs::perms(0644), true},
        {"IMG_0001.HEIC", HEIC, fs::perms(0600), true},
        {"clip.mov", MOV, fs::perms(0644), true},
        {"shot.png", std::string("\x89PNG\r\n\x1A\n\0\0", 10), fs::perms(0644), true},
        // Executable by anyone, a launcher entry, a script in disguise, a photo under a script's
        // name, an unknown type, an empty file.
        {"photo-x.jpg", JPEG, fs::perms(0744), false},
        {"photo-gx.jpg", JPEG, fs::perms(0654), false},
        {"app.desktop", "[Desktop Entry]\nExec=sh -c id\n", fs::perms(0644), false},
        {"holiday.desktop", JPEG, fs::perms(0644), false},
        {"fake.jpg", "#!/bin/sh\nid\n", fs::perms(0644), false},
        {"run.sh", JPEG, fs::perms(0644), false},
        {"notes.txt", "hello", fs::perms(0644), false},
        {"empty.mp4", "", fs::perms(0644), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both lists are cleared for each row, because the comparisons below cover their entire
        // content.
        launcher.started.clear();
        launcher.ran.clear();
        const fs::path path = file(root / "2024" / c.name, c.content, c.perms);
        ASSERT_TRUE(open_filesystem_file(path.string(), session, launcher));
        if (c.opened) {
            EXPECT_TRUE(launcher.ran.empty());
            EXPECT_EQ(launcher.started, (std::vector<Argv>{{"xdg-open", path.string()}}));
        } else {
            EXPECT_EQ(launcher.ran, std::vector<Argv>{show_items(path)});
            EXPECT_TRUE(launcher.started.empty());
        }
    }
}

TEST_F(SystemOpenTest, OpenFileOpensFoldersAndRefusesWhatIsNotInALibrary) {
    // Blanks and the newline around the path are dropped: the recorded argument has neither.
    ASSERT_TRUE(open_filesystem_file("  " + (root / "2024").string() + "\n", session, launcher));
    EXPECT_EQ(launcher.started, (std::vector<Argv>{{"xdg-open", (root / "2024").string()}}));

    const fs::path outside = file(scratch / "outside" / "a.jpg", JPEG);
    // Inside the library by name, outside it by target. It must be refused just like the target
    // itself.
    fs::create_symlink(outside, root / "link.jpg");
    EXPECT_EQ(open_filesystem_file(" \t", session, launcher).error(), "path is empty");
    EXPECT_EQ(open_filesystem_file((root / "missing.jpg").string(), session, launcher).error(),
              "path does not exist on this computer");
    EXPECT_EQ(open_filesystem_file(outside.string(), session, launcher).error(),
              "path is outside the known Kestrova backup library");
    EXPECT_EQ(open_filesystem_file((root / "link.jpg").string(), session, launcher).error(),
              "path is outside the known Kestrova backup library");
    // Present in the library, yet neither file nor folder, so it gets a text of its own and not
    // the one for a missing path.
    ASSERT_EQ(::mkfifo((root / "pipe.jpg").c_str(), 0644), 0);
    EXPECT_EQ(open_filesystem_file((root / "pipe.jpg").string(), session, launcher).error(), "path is not a file");
    EXPECT_EQ(launcher.started.size(), 1u);

    // From here on start fails, and its text is expected after the operation's own prefix.
    launcher.start_error = "No such file or directory (os error 2)";
    EXPECT_EQ(open_filesystem_file(root.string(), session, launcher).error(),
              "unable to open path: No such file or directory (os error 2)");
}

TEST_F(SystemOpenTest, OpenPathShowsAFilesFolderOrTheFolderItself) {
    const fs::path photo = file(root / "2024" / "a.jpg", JPEG);
    ASSERT_TRUE(open_filesystem_path(photo.string(), session, launcher));
    ASSERT_TRUE(open_filesystem_path(root.string(), session, launcher));
    // Both calls are in the list, in order: the photo gave its parent folder, the library root
    // gave itself.
    EXPECT_EQ(launcher.started,
              (std::vector<Argv>{{"xdg-open", (root / "2024").string()}, {"xdg-open", root.string()}}));
    EXPECT_EQ(open_filesystem_path(scratch.path().string(), session, launcher).error(),
              "path is outside the known Kestrova backup library");
}

TEST_F(SystemOpenTest, RevealSelectsTheFileOrFallsBackToItsFolder) {
    // A quote, spaces and a percent sign, each with a meaning in GVariant text or in URIs, must
    // all arrive encoded.
    const fs::path photo = file(root / "2024" / "it's 100% a photo.jpg", JPEG);
    ASSERT_TRUE(reveal_filesystem_file(photo.string(), session, launcher));
    ASSERT_EQ(launcher.ran.size(), 1u);
    EXPECT_EQ(launcher.ran[0].back(), "''");
    EXPECT_EQ(launcher.ran[0][11], "['" + file_uri(root / "2024") + "/it%27s%20100%25%20a%20photo.jpg']");
    EXPECT_EQ(launcher.ran[0][11].find(' '), std::string::npos);
    EXPECT_TRUE(launcher.started.empty());

    launcher.file_manager_answers = false;
    ASSERT_TRUE(reveal_filesystem_file(photo.string(), session, launcher));
    // The first reveal left started empty, so this one entry is the fallback of the second.
    EXPECT_EQ(launcher.started, (std::vector<Argv>{{"xdg-open", (root / "2024").string()}}));

    launcher.start_error = "Permission denied (os error 13)";
    EXPECT_EQ(reveal_filesystem_file(photo.string(), session, launcher).error(),
              "unable to reveal file: Permission denied (os error 13)");
    EXPECT_EQ(reveal_filesystem_file(root.string(), session, launcher).error(), "path is not a file");
    EXPECT_EQ(reveal_filesystem_file("", session, launcher).error(), "path is empty");
    EXPECT_EQ(reveal_filesystem_file(file(scratch / "b.jpg", JPEG).string(), session, launcher).error(),
              "path is outside the known Kestrova backup library");
}

TEST_F(SystemOpenTest, SettingsPanes) {
    // With both desktops' settings programs present, the GNOME one is expected to win.
    launcher.programs = {"gnome-control-center", "gnome-disks", "systemsettings"};
    const struct {
        const char* panel;
        // The command a panel name leads to, or nothing where the name is refused. Names are
        // trimmed but case-sensitive: " wifi\t" works and "WiFi" does not. They are also mapped
        // and not passed on, so "energy" becomes the panel "power".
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
        launcher.started.clear();
        auto opened = open_platform_settings(c.panel, launcher);
        if (c.command) {
            ASSERT_TRUE(opened);
            EXPECT_EQ(launcher.started, std::vector<Argv>{*c.command});
        } else {
            // A refused name must fail before start, hence the empty list.
            EXPECT_EQ(opened.error(), "unsupported system settings panel");
            EXPECT_TRUE(launcher.started.empty());
        }
    }

    // Another desktop's programs, and none at all.
    launcher.programs = {"systemsettings", "nm-connection-editor"};
    EXPECT_EQ(platform_settings_command("energy", launcher), (Argv{"systemsettings", "kcm_powerdevilprofilesconfig"}));
    // nm-connection-editor is installed as well, but systemsettings is preferred to it.
    EXPECT_EQ(platform_settings_command("wifi", launcher), (Argv{"systemsettings", "kcm_networkmanagement"}));
    // Having a settings program is not enough here: no disk command is chosen from the two
    // installed programs.
    EXPECT_EQ(platform_settings_command("disk", launcher), std::nullopt);

    // A command has to be found before start can fail, so one matching program stays installed.
    launcher.programs = {"gnome-control-center"};
    launcher.start_error = "No such file or directory (os error 2)";
    EXPECT_EQ(open_platform_settings("wifi", launcher).error(),
              "unable to open system settings: No such file or directory (os error 2)");
}

TEST_F(SystemOpenTest, OpenPathWithSystemPassesTheAddressAsOneArgument) {
    // The address stays one argument, with &, ? and $(id) unchanged. No library check applies to
    // this function: a web address is accepted, and /tmp below fails only because start does.
    ASSERT_TRUE(open_path_with_system("https://example.com/app?a=1&b=$(id)", launcher));
    EXPECT_EQ(launcher.started, (std::vector<Argv>{{"xdg-open", "https://example.com/app?a=1&b=$(id)"}}));
    launcher.start_error = "Permission denied (os error 13)";
    EXPECT_EQ(open_path_with_system("/tmp", launcher).error(), "unable to open path: Permission denied (os error 13)");
}

TEST(MediaSignature, KnownFormats) {
    const struct {
        // Strings with NULs carry their length. Some literals are split, as in "\x7F" "ELF",
        // because E is a hex digit and would join the escape.
        std::string bytes;
        // The container alone does not decide: ftyp with isom counts and with M4A does not, RIFF
        // with WEBP counts and with WAVE does not. Twelve bytes suffice for the avif brand, while
        // two bytes of a JPEG are too few.
        bool media;
    } cases[] = {
        {JPEG, true},
        {HEIC, true},
        {MOV, true},
        {std::string("\0\0\0\x20" "ftypisom\0\0\x02\0", 16), true},
        {std::string("\0\0\0\x1c" "ftypavif", 12), true},
        {"GIF89a....", true},
        {std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), true},
        {std::string("II*\0\x08\0\0\0", 8), true},
        {std::string("MM\0*\0\0\0\x08", 8), true},
        {std::string("\x1A\x45\xDF\xA3", 4), true},
        {std::string("\0\0\0\x08wide", 8), true},
        {std::string("\0\0\0\x20" "ftypM4A \0\0\0\0", 16), false},
        {std::string("RIFF\x10\0\0\0WAVEfmt ", 16), false},
        {"%PDF-1.7", false},
        {std::string("\x7F" "ELF\x02\x01", 6), false},
        {"#!/bin/sh", false},
        {std::string("\xFF\xD8", 2), false},
        {"", false},
    };
    // The bytes are printed in escaped form, so a failing row can be recognised despite its
    // unprintable content.
    for (const auto& c : cases) EXPECT_EQ(has_media_signature(c.bytes), c.media) << ::testing::PrintToString(c.bytes);
}

TEST(FileUri, PercentEncodesAllButUnreservedBytes) {
    // Encoding goes byte by byte: ü is two bytes in UTF-8 and becomes %C3%BC. Slashes stay as
    // separators.
    EXPECT_EQ(file_uri("/a b/ü'x[1]/~n_o-p.jpg"), "file:///a%20b/%C3%BC%27x%5B1%5D/~n_o-p.jpg");
}

TEST(ProcessLauncher, StartsDirectlyWithoutAShellAndReapsTheChild) {
    ScratchFolder scratch;
    // Shell syntax in an argument reaches the program as it is.
    const fs::path odd = scratch / "a;b $(touch pwned) `id` *";
    auto pid = spawn_detached({"touch", odd.string()});
    ASSERT_TRUE(pid) << pid.error();
    // Comes before the file check, because touch may still be running when spawn_detached returns.
    EXPECT_TRUE(reaped(*pid));
    EXPECT_TRUE(fs::exists(odd));
    // A shell would have run touch pwned in the child's working directory, so both the scratch
    // folder and the current one are checked.
    EXPECT_FALSE(fs::exists(scratch / "pwned"));
    EXPECT_FALSE(fs::exists("pwned"));

    // A failed exec is reported to the caller as an error, not as the pid of a child that died at
    // once.
    EXPECT_EQ(spawn_detached({"kestrova-no-such-program"}).error(), "No such file or directory (os error 2)");
    EXPECT_EQ(ProcessLauncher().start({"kestrova-no-such-program", "x"}).error(),
              "No such file or directory (os error 2)");
    EXPECT_FALSE(spawn_detached({}));
}

TEST(ProcessLauncher, ChildInheritsOnlyTheStandardStreams) {
    ScratchFolder scratch;
    const int opened = ::open(scratch.path().c_str(), O_RDONLY | O_DIRECTORY);
    // Far above what ls opens for itself, and without close-on-exec.
    const int leaked = ::fcntl(opened, F_DUPFD, 200);
    ::close(opened);
    // Fails if duplication returned -1, for example under a low descriptor limit; the check below
    // would then prove nothing.
    ASSERT_GE(leaked, 200);
    const fs::path listing = scratch / "fds";
    // The path arrives as $0 and not inside the script text, so it needs no shell quoting.
    auto pid = spawn_detached({"sh", "-c", "ls /proc/self/fd > \"$0\"", listing.string()});
    ASSERT_TRUE(pid) << pid.error();
    // The listing is complete only once the shell has ended.
    ASSERT_TRUE(reaped(*pid));
    ::close(leaked);
    std::ifstream in(listing);
    std::set<std::string> fds;
    for (std::string fd; in >> fd;) fds.insert(fd);
    EXPECT_FALSE(fds.contains(std::to_string(leaked))) << ::testing::PrintToString(fds);
    // ls holds a descriptor of its own for the folder it reads, so the set is not compared with
    // exactly 0, 1 and 2.
    EXPECT_TRUE(fds.contains("0") && fds.contains("1") && fds.contains("2"));
}

TEST(ProcessLauncher, RunQuietlyReportsTheExitAndStopsAtItsLimit) {
    ProcessLauncher launcher;
    EXPECT_EQ(launcher.run_quietly({"true"}, std::chrono::seconds(10)), true);
    EXPECT_EQ(launcher.run_quietly({"false"}, std::chrono::seconds(10)), false);
    // Running past the limit gives the value false, as a failing exit does.
    EXPECT_EQ(launcher.run_quietly({"sleep", "30"}, std::chrono::milliseconds(50)), false);
    // Checks the result itself and not the value in it: a program that cannot be started is an
    // error.
    EXPECT_FALSE(launcher.run_quietly({"kestrova-no-such-program"}, std::chrono::seconds(1)));
    EXPECT_TRUE(launcher.has_program("sh"));
    EXPECT_FALSE(launcher.has_program("kestrova-no-such-program"));
    // Only bare names are looked up; a path is refused even where the program exists.
    EXPECT_FALSE(launcher.has_program("/bin/sh"));
}

}  // namespace
}  // namespace kestrova
