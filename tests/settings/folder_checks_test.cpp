/*
 * Exercises validate_backup_root_for_confirmation against real folders: blank text, unusable
 * paths, success, and failures at each stage of its trial write. The check creates a small file in
 * the folder, writes to it and removes it, so the tests judge it by the error text and by what is
 * left on disk. Failures that are hard to provoke are injected through sys::FaultScope for the
 * life of a scope. SETTINGS_TEMP_FILE_COUNTER is shared by the whole process, so tests read it
 * just before a call and compare against that value, not a fixed number.
 */
#include "settings/folder_checks.hpp"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/atomic_text_write.hpp"
#include "common/fault_injection.hpp"
#include "support/scratch_folder.hpp"

namespace kestrova::settings {
namespace {

using testing::ScratchFolder;
namespace fs = std::filesystem;

constexpr const char* UNAVAILABLE =
    "The backup folder is unavailable. Connect the drive or choose an existing folder.";

// Counts direct children without descending, so a subfolder or a link counts as one. Throws if the
// folder cannot be opened.
size_t entries_in(const fs::path& dir) {
    return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(FolderChecks, BlankTextIsRequired) {
    for (const char* text : {"", "   ", "\t\n", "\xC2\xA0\xE3\x80\x80\xC2\x85"}) {  // NBSP, U+3000, NEL
        auto checked = validate_backup_root_for_confirmation(text);
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error(), "backup directory is required");
    }
}

TEST(FolderChecks, OnlyAnExistingDirectoryIsAccepted) {
    ScratchFolder dir;
    std::ofstream(dir / "file") << "x";
    // The link's target is never created, so the link itself exists but following it finds
    // nothing.
    fs::create_directory_symlink(dir / "gone", dir / "dangling");
    // The last path holds a NUL byte, kept by giving the length 3 explicitly. Cut at the NUL, as a
    // C string would be, it would name the existing scratch folder and be accepted.
    for (const auto& path : {(dir / "file").native(), (dir / "missing").native(), (dir / "dangling").native(),
                             dir.path().native() + std::string("\0/x", 3)}) {
        auto checked = validate_backup_root_for_confirmation(path);
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error(), UNAVAILABLE);
    }
}

TEST(FolderChecks, SuccessLeavesNoTestFileAndTrimsWhiteSpace) {
    ScratchFolder dir;
    fs::create_directory(dir / "real");
    fs::create_directory_symlink(dir / "real", dir / "link");
    const auto before = SETTINGS_TEMP_FILE_COUNTER.load();
    EXPECT_TRUE(validate_backup_root_for_confirmation(dir.path().native()));
    EXPECT_TRUE(validate_backup_root_for_confirmation(" \xE3\x80\x80" + (dir / "link").native() + "\n"));
    // Each of the two successful checks takes one number, which also shows that both reached the
    // trial write.
    EXPECT_EQ(SETTINGS_TEMP_FILE_COUNTER.load(), before + 2);
    // The two entries are "real" and "link", made above.
    EXPECT_EQ(entries_in(dir.path()), 2u);
    EXPECT_EQ(entries_in(dir / "real"), 0u);
}

TEST(FolderChecks, TestFileIsNamedByProcessAndCounter) {
    ScratchFolder dir;
    // Must be read before the call: the check puts the current value in the file name and then
    // moves the counter on.
    const auto counter = SETTINGS_TEMP_FILE_COUNTER.load();
    // With removal failing, the test file stays behind and its name, contents and mode can be
    // examined.
    sys::FaultScope keep_file(sys::Op::unlink, 1, EBUSY);
    auto checked = validate_backup_root_for_confirmation(dir.path().native());
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), "unable to clean up backup directory test file: Device or resource busy (os error 16)");
    const auto left = dir / fmt::format(".kestrova_write_test.{}.{}", ::getpid(), counter);
    std::ifstream in(left, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "kestrova");
    struct stat st;
    ASSERT_EQ(::stat(left.c_str(), &st), 0);
    // umask can be read only by setting it, so the old value is put back at once. With a mask of
    // 022 the expected mode is 0666 & ~022 = 0644.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

TEST(FolderChecks, FailedCreateOrWriteIsNotWritable) {
    // An error of 0 on write stands for a write that makes no progress without an errno, hence a
    // message with no os error number.
    const struct {
        sys::Op op;
        int error;
        const char* expected;
    } cases[] = {
        {sys::Op::open, EACCES, "backup directory is not writable: Permission denied (os error 13)"},
        {sys::Op::write, ENOSPC, "backup directory is not writable: No space left on device (os error 28)"},
        {sys::Op::write, 0, "backup directory is not writable: failed to write whole buffer"},
    };
    for (const auto& c : cases) {
        // A fresh folder for each case keeps the entry count below from including an earlier
        // case's leftovers.
        ScratchFolder dir;
        sys::FaultScope fault(c.op, 1, c.error);
        auto checked = validate_backup_root_for_confirmation(dir.path().native());
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error(), c.expected);
        EXPECT_EQ(entries_in(dir.path()), 0u) << c.expected;  // the failed test file is removed
    }
}

// Both steps fail here, and the message must name the write (error 5), the cause, rather than the
// clean-up (error 16).
TEST(FolderChecks, WriteErrorWinsOverAFailedRemoval) {
    ScratchFolder dir;
    sys::FaultScope fail_write(sys::Op::write, 1, EIO);
    sys::FaultScope fail_unlink(sys::Op::unlink, 1, EBUSY);
    auto checked = validate_backup_root_for_confirmation(dir.path().native());
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), "backup directory is not writable: Input/output error (os error 5)");
}

// A real read-only folder: a read-only bind mount for root (who ignores permission bits),
// the permission bits for everyone else.
TEST(FolderChecks, ReadOnlyFolderIsNotWritable) {
    ScratchFolder dir;
    const auto folder = dir / "ro";
    fs::create_directory(folder);
    std::string expected;
    bool mounted = false;
    if (::geteuid() == 0) {
        // Binding the folder onto itself makes it a mount point of its own, so the read-only flag
        // can apply to it alone.
        if (::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            GTEST_SKIP() << "bind mounts are not permitted here: " << errno;
        }
        mounted = true;
        // A second call is needed because Linux does not apply MS_RDONLY while creating a bind
        // mount, only on a remount.
        if (::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
            ::umount2(folder.c_str(), 0);
            GTEST_SKIP() << "read-only remounts are not permitted here: " << errno;
        }
        expected = "backup directory is not writable: Read-only file system (os error 30)";
    } else {
        // Read and search without write (0500): the folder can still be found and opened, but
        // creating a file in it gives EACCES.
        fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
        expected = "backup directory is not writable: Permission denied (os error 13)";
    }
    auto checked = validate_backup_root_for_confirmation(folder.native());
    // Unmounted before the assertions, since a failing ASSERT returns from the test and would
    // leave the mount in place.
    if (mounted) ::umount2(folder.c_str(), 0);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), expected);
}

}  // namespace
}  // namespace kestrova::settings
