/*
 * Checks what a path turns into on the desktop: an xdg-open start, a file manager request over
 * D-Bus, or an error text. Each test builds real files under a scratch home, calls one of the open
 * or reveal functions, and compares the argument lists that the recording launcher gathered in
 * started and ran. Those lists grow over a whole test, so a check either clears them first or
 * counts on what earlier calls left.
 */
#include "desktop/folders/filesystem_opening.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/recording_launcher.hpp"
#include "platform/system_open.hpp"
#include "support/scratch_folder.hpp"

namespace kestrova::desktop {
namespace {

using platform::file_uri;

namespace fs = std::filesystem;
using testing::Argv;
using testing::RecordingLauncher;
using testing::ScratchFolder;

// The expected ShowItems request. The file list is argument 11 and is GVariant text, so the quotes
// and brackets are part of the argument; the last argument is an empty startup id, also quoted.
Argv show_items(const fs::path& file) {
    return {"gdbus", "call", "--session", "--dest", "org.freedesktop.FileManager1", "--object-path",
            "/org/freedesktop/FileManager1", "--method", "org.freedesktop.FileManager1.ShowItems", "--timeout", "5",
            "['" + file_uri(file) + "']", "''"};
}

// HOME is process-wide state: it points into the scratch folder while a test runs and is put back
// afterwards, so root is the library found under that home.
class SystemOpenTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Copied into a string at once, because the pointer from getenv may dangle after setenv.
        // An unset HOME leaves the optional empty, which TearDown tells apart from an empty value.
        if (const char* home = std::getenv("HOME")) saved_home_ = home;
        // Resolves links in the temporary path, so that expected paths match resolved ones.
        // canonical needs an existing path, hence the scratch folder and not home, which is
        // created below.
        const fs::path home = fs::canonical(scratch.path()) / "home";
        root = home / "Pictures" / "Kestrova Library";
        fs::create_directories(root / "2024");
        ::setenv("HOME", home.c_str(), 1);
    }
    void TearDown() override {
        if (saved_home_) ::setenv("HOME", saved_home_->c_str(), 1);
        else ::unsetenv("HOME");
    }
    // The temporary stream closes at the end of its statement, so the content is on disk before
    // the mode is set. Setting the mode explicitly also overrides the umask.
    fs::path file(const fs::path& path, std::string_view content, fs::perms perms = fs::perms(0644)) {
        fs::create_directories(path.parent_path());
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

// The length is given because the bytes contain NULs, at which a plain C string would end.
const std::string JPEG("\xFF\xD8\xFF\xE0\0\x10JFIF\0", 11);
// The literal is split after \x18 because a hex escape would otherwise take in the following f.
const std::string HEIC("\0\0\0\x18" "ftypheic\0\0\0\0mif1heic", 24);
const std::string MOV("\0\0\0\x14" "ftypqt  \0\0\0\0qt  ", 20);

TEST_F(SystemOpenTest, PhotosAndVideosOpenEverythingElseIsRevealed) {
    const struct {
        const char* name;
        std::string content;
        // 0744 gives execute to the owner alone and 0654 to the group alone; either bit is enough
        // to keep a JPEG from being opened.
        fs::perms perms;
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
        // One fixture object serves all rows, so the last row's calls must go before the lists are
        // compared.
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
    ASSERT_TRUE(open_filesystem_file("  " + (root / "2024").string() + "\n", session, launcher));
    EXPECT_EQ(launcher.started, (std::vector<Argv>{{"xdg-open", (root / "2024").string()}}));

    const fs::path outside = file(scratch / "outside" / "a.jpg", JPEG);
    // The link's own path is inside the library and its target is not. The refusal expected below
    // means containment is judged on the resolved path.
    fs::create_symlink(outside, root / "link.jpg");
    EXPECT_EQ(open_filesystem_file(" \t", session, launcher).error(), "path is empty");
    EXPECT_EQ(open_filesystem_file((root / "missing.jpg").string(), session, launcher).error(),
              "path does not exist on this computer");
    EXPECT_EQ(open_filesystem_file(outside.string(), session, launcher).error(),
              "path is outside the known Kestrova backup library");
    EXPECT_EQ(open_filesystem_file((root / "link.jpg").string(), session, launcher).error(),
              "path is outside the known Kestrova backup library");
    // A FIFO exists inside the library but is neither a regular file nor a folder, and a blocking
    // open for reading would wait for a writer.
    ASSERT_EQ(::mkfifo((root / "pipe.jpg").c_str(), 0644), 0);
    EXPECT_EQ(open_filesystem_file((root / "pipe.jpg").string(), session, launcher).error(), "path is not a file");
    // Still the one folder start from above: none of the refusals reached start.
    EXPECT_EQ(launcher.started.size(), 1u);

    launcher.start_error = "No such file or directory (os error 2)";
    EXPECT_EQ(open_filesystem_file(root.string(), session, launcher).error(),
              "unable to open path: No such file or directory (os error 2)");
}

TEST_F(SystemOpenTest, OpenPathShowsAFilesFolderOrTheFolderItself) {
    const fs::path photo = file(root / "2024" / "a.jpg", JPEG);
    ASSERT_TRUE(open_filesystem_path(photo.string(), session, launcher));
    ASSERT_TRUE(open_filesystem_path(root.string(), session, launcher));
    EXPECT_EQ(launcher.started,
              (std::vector<Argv>{{"xdg-open", (root / "2024").string()}, {"xdg-open", root.string()}}));
    // The scratch folder is an ancestor of the library, which does not make it part of it.
    EXPECT_EQ(open_filesystem_path(scratch.path().string(), session, launcher).error(),
              "path is outside the known Kestrova backup library");
}

TEST_F(SystemOpenTest, RevealSelectsTheFileOrFallsBackToItsFolder) {
    // The quote would end the GVariant string early, and a bare percent sign would read as an
    // escape, so both have to be encoded.
    const fs::path photo = file(root / "2024" / "it's 100% a photo.jpg", JPEG);
    ASSERT_TRUE(reveal_filesystem_file(photo.string(), session, launcher));
    ASSERT_EQ(launcher.ran.size(), 1u);
    EXPECT_EQ(launcher.ran[0].back(), "''");
    EXPECT_EQ(launcher.ran[0][11], "['" + file_uri(root / "2024") + "/it%27s%20100%25%20a%20photo.jpg']");
    EXPECT_EQ(launcher.ran[0][11].find(' '), std::string::npos);
    EXPECT_TRUE(launcher.started.empty());

    // A false answer from the file manager leads to xdg-open on the parent folder.
    launcher.file_manager_answers = false;
    ASSERT_TRUE(reveal_filesystem_file(photo.string(), session, launcher));
    EXPECT_EQ(launcher.started, (std::vector<Argv>{{"xdg-open", (root / "2024").string()}}));

    // Start is reached here only because file_manager_answers is still false.
    launcher.start_error = "Permission denied (os error 13)";
    EXPECT_EQ(reveal_filesystem_file(photo.string(), session, launcher).error(),
              "unable to reveal file: Permission denied (os error 13)");
    // Revealing refuses a folder, which open_filesystem_file accepts.
    EXPECT_EQ(reveal_filesystem_file(root.string(), session, launcher).error(), "path is not a file");
    EXPECT_EQ(reveal_filesystem_file("", session, launcher).error(), "path is empty");
    EXPECT_EQ(reveal_filesystem_file(file(scratch / "b.jpg", JPEG).string(), session, launcher).error(),
              "path is outside the known Kestrova backup library");
}

}  // namespace
}  // namespace kestrova::desktop
