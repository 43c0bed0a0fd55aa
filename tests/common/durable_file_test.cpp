/*
 * Checks the file functions behind the receiver's metadata: replacing a file through a temporary
 * one and a rename, reading a file that may be absent, and putting an earlier state back. Faults
 * injected at a chosen system call show what each failed step reports and what it leaves on disk.
 * The steps run in a fixed order, which the tests count on: open, write and sync the temporary
 * file, rename it, then open and sync the folder. A snapshot from read_optional_file can be handed
 * to restore_optional_file as it is, with nullopt meaning that the file did not exist.
 */
#include "common/durable_file.hpp"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/fault_injection.hpp"
#include "support/file_mode.hpp"
#include "support/scratch_folder.hpp"

namespace kestrova::native_receiver {
namespace {

using testing::ScratchFolder;
namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& path, std::string_view content) {
    std::ofstream(path, std::ios::binary) << content;
}

TEST(DurableFile, TemporaryNameReplacesTheExtension) {
    // Only the last extension is replaced, so a.b.c becomes a.b.tmp. The leading dot of .hidden
    // does not begin an extension, so .tmp is added to the whole name.
    const struct { const char* target; const char* temporary; } cases[] = {
        {"/m/devices.json", "/m/devices.tmp"},
        {"/m/DeviceInfos.md", "/m/DeviceInfos.tmp"},
        {"/m/README", "/m/README.tmp"},
        {"/m/a.b.c", "/m/a.b.tmp"},
        {"/m/.hidden", "/m/.hidden.tmp"},
    };
    for (const auto& c : cases) EXPECT_EQ(atomic_temporary_path(c.target), c.temporary) << c.target;
}

TEST(DurableFile, WriteAtomicReplacesAndLeavesNoTemporaryFile) {
    ScratchFolder dir;
    const auto target = dir / "devices.json";
    ASSERT_TRUE(write_atomic(target, "first version, quite long"));
    // The length of 12 keeps the NUL and what follows it. A plain literal would end after the
    // first word.
    ASSERT_TRUE(write_atomic(target, std::string("second\0bytes", 12)));
    EXPECT_EQ(read_file(target), std::string("second\0bytes", 12));
    EXPECT_FALSE(fs::exists(dir / "devices.tmp"));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// Every failure before the rename leaves the old file byte for byte; the folder sync after it
// is still reported although the new contents are in place.
TEST(DurableFile, FaultsLeaveTheOldContentsAndReportTheirStep) {
    // nth counts the calls of one operation within the scope. The first open and sync concern the
    // temporary file, the second ones the folder. An error of 0 on write gives no system error but
    // a write that makes no progress, which has its own text.
    const struct {
        sys::Op op;
        uint64_t nth;
        int error;
        const char* expected;  // {} is the target path
        bool replaced;
    } cases[] = {
        {sys::Op::open, 1, ENOSPC, "unable to write {}: No space left on device (os error 28)", false},
        {sys::Op::write, 1, EIO, "unable to sync {}: Input/output error (os error 5)", false},
        {sys::Op::write, 1, 0, "unable to sync {}: failed to write whole buffer", false},
        {sys::Op::sync, 1, EIO, "unable to sync {}: Input/output error (os error 5)", false},
        {sys::Op::rename, 1, EACCES, "unable to store {}: Permission denied (os error 13)", false},
        {sys::Op::open, 2, EMFILE,
         "unable to sync receiver metadata folder: Too many open files (os error 24)", true},
        {sys::Op::sync, 2, EIO, "unable to sync receiver metadata folder: Input/output error (os error 5)", true},
    };
    for (const auto& c : cases) {
        ScratchFolder dir;
        const auto target = dir / "devices.json";
        const std::string old_contents = "{\"devices\":[\"old\"]}\n";
        write_file(target, old_contents);
        {
            // The fault ends with this block, so the later write in the same round runs
            // undisturbed.
            sys::FaultScope fault(c.op, c.nth, c.error);
            auto written = write_atomic(target, "{\"devices\":[]}");
            ASSERT_FALSE(written) << c.expected;
            // The pattern comes from the table at run time, so fmt cannot check it while
            // compiling. The rows without a placeholder ignore the path.
            EXPECT_EQ(written.error(), fmt::format(fmt::runtime(c.expected), target.native()));
        }
        EXPECT_EQ(read_file(target), c.replaced ? "{\"devices\":[]}" : old_contents) << c.expected;
        // The next write truncates whatever temporary file the failure left.
        ASSERT_TRUE(write_atomic(target, "ok"));
        EXPECT_EQ(read_file(target), "ok");
        EXPECT_FALSE(fs::exists(dir / "devices.tmp"));
    }
}

TEST(DurableFile, TemporaryFileStaysAfterAFailedRename) {
    ScratchFolder dir;
    sys::FaultScope fail_rename(sys::Op::rename, 1, EIO);
    ASSERT_FALSE(write_atomic(dir / "notes", "new"));
    // The finished text is left under the temporary name, and the target is not created.
    EXPECT_EQ(read_file(dir / "notes.tmp"), "new");
    EXPECT_FALSE(fs::exists(dir / "notes"));
}

TEST(DurableFile, MessagesShowPathsLossily) {
    ScratchFolder dir;
    // The byte 0xff is not valid UTF-8, so the message shows U+FFFD in its place, written EF BF BD
    // below. The path itself still reaches the system unchanged.
    const fs::path target = dir.path().native() + "/caf\xff.json";
    sys::FaultScope fail_open(sys::Op::open, 1, EROFS);
    auto written = write_atomic(target, "x");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), fmt::format("unable to write {}/caf\xEF\xBF\xBD.json: Read-only file system (os error 30)",
                                           dir.path().native()));
}

TEST(DurableFile, SyncParentDirectory) {
    ScratchFolder dir;
    // Only the folder is opened and synced, so the file named need not exist.
    EXPECT_TRUE(sync_parent_directory(dir / "anything"));
    EXPECT_TRUE(sync_parent_directory("/"));
    EXPECT_TRUE(sync_parent_directory("relative-name"));  // the current folder
    auto missing = sync_parent_directory(dir / "gone/devices.json");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "unable to sync receiver metadata folder: No such file or directory (os error 2)");
}

TEST(DurableFile, ReadOptionalFile) {
    ScratchFolder dir;
    auto absent = read_optional_file(dir / "devices.json");
    // A missing file is a success without contents, so callers can tell it from a file that could
    // not be read, such as the folder below.
    ASSERT_TRUE(absent);
    EXPECT_FALSE(absent->has_value());

    const std::string bytes("a\0b\xff", 4);
    write_file(dir / "devices.json", bytes);
    auto present = read_optional_file(dir / "devices.json");
    ASSERT_TRUE(present && present->has_value());
    EXPECT_EQ(**present, bytes);

    auto folder = read_optional_file(dir.path());
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error(), fmt::format("unable to read {}: Is a directory (os error 21)", dir.path().native()));
}

TEST(DurableFile, RestoreAbsenceRemovesFileAndStaleTemporary) {
    ScratchFolder dir;
    const auto target = dir / "devices.json";
    // A temporary file left by an interrupted write. Restoring absence has to remove it even
    // though the target itself is not there.
    write_file(dir / "devices.tmp", "half");
    ASSERT_TRUE(restore_optional_file(target, std::nullopt));  // nothing to remove: fine
    EXPECT_FALSE(fs::exists(dir / "devices.tmp"));

    write_file(target, "later");
    ASSERT_TRUE(restore_optional_file(target, std::nullopt));
    EXPECT_FALSE(fs::exists(target));
}

// The files replaced here name devices and paths: the new file and a folder made for it are
// the owner's alone, also over a temporary file an older version left readable to others.
TEST(DurableFile, RestoreContentsRecreatesADeletedFolder) {
    const testing::UsualUmask mask;
    ScratchFolder dir;
    const auto target = dir / ".kestrova/sub/DeviceInfos.md";
    // Neither .kestrova nor sub exists yet, so the restore has to make both folders before it can
    // write.
    ASSERT_TRUE(restore_optional_file(target, std::string("# Devices\n")));
    EXPECT_EQ(read_file(target), "# Devices\n");
    EXPECT_EQ(testing::mode_of(target), "600");
    EXPECT_EQ(testing::mode_of(target.parent_path()), "700");
    write_file(atomic_temporary_path(target), "stale");
    // Opening an existing file keeps its mode, so writing into this one as it is would leave the
    // new target readable to others after the rename. The mode must be 600 all the same.
    fs::permissions(atomic_temporary_path(target), fs::perms(0644));
    ASSERT_TRUE(write_atomic(target, "# Devices\n"));
    EXPECT_EQ(testing::mode_of(target), "600");

    // The usual round trip: take a snapshot, change the file, put the snapshot back.
    auto snapshot = read_optional_file(target);
    ASSERT_TRUE(snapshot);
    ASSERT_TRUE(write_atomic(target, "changed"));
    ASSERT_TRUE(restore_optional_file(target, *snapshot));
    EXPECT_EQ(read_file(target), "# Devices\n");
}

TEST(DurableFile, RestoreFailuresNameWhatFailed) {
    ScratchFolder dir;
    const auto target = dir / "meta/devices.json";
    {
        // The folder meta is missing, so the restore must create it first. The message names that
        // folder and not the file.
        sys::FaultScope fail_mkdir(sys::Op::mkdir, 1, EACCES);
        auto restored = restore_optional_file(target, std::string("x"));
        ASSERT_FALSE(restored);
        EXPECT_EQ(restored.error(), fmt::format("unable to recreate {}/meta: Permission denied (os error 13)",
                                                dir.path().native()));
    }
    ASSERT_TRUE(fs::create_directory(dir / "meta"));
    write_file(target, "present");
    {
        // The first unlink is the one for the target, so a refusal leaves the file in place.
        sys::FaultScope fail_unlink(sys::Op::unlink, 1, EBUSY);
        auto restored = restore_optional_file(target, std::nullopt);
        ASSERT_FALSE(restored);
        EXPECT_EQ(restored.error(), fmt::format("unable to remove {}: Device or resource busy (os error 16)",
                                                target.native()));
        EXPECT_TRUE(fs::exists(target));
    }
    {
        // The second unlink is the one for the temporary file. The first goes through, so the
        // target is already gone when this error is reported.
        sys::FaultScope fail_stale(sys::Op::unlink, 2, EPERM);
        auto restored = restore_optional_file(target, std::nullopt);
        ASSERT_FALSE(restored);
        EXPECT_EQ(restored.error(), fmt::format("unable to remove stale {}/meta/devices.tmp: Operation not permitted (os error 1)",
                                                dir.path().native()));
    }
    {
        // The folder exists by now, so the restore gets as far as the write. The error has the
        // same text as one from write_atomic, with nothing added about restoring.
        sys::FaultScope fail_write(sys::Op::sync, 1, EIO);
        auto restored = restore_optional_file(target, std::string("x"));
        ASSERT_FALSE(restored);
        EXPECT_EQ(restored.error(), fmt::format("unable to sync {}: Input/output error (os error 5)", target.native()));
    }
}

}  // namespace
}  // namespace kestrova::native_receiver
