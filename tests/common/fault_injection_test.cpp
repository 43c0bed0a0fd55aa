/*
 * Arms planned failures for chosen system operations and checks what the sys wrappers report and
 * leave on disk. A FaultScope names an operation, the call number to fail and an errno; while it
 * lives, matching sys calls are counted and the chosen one fails. Each test works in its own
 * ScratchFolder, and the place where a scope is declared matters, because calls made before it are
 * not counted.
 */
#include "common/fault_injection.hpp"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>  // RENAME_NOREPLACE
#include <unistd.h>

#include "support/scratch_folder.hpp"

namespace kestrova {
namespace {

using testing::ScratchFolder;
namespace fs = std::filesystem;

// Reads through a standard stream instead of sys, so looking at a result adds nothing to an armed
// plan's count.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(FaultInjection, FailsExactlyTheNthCallOfItsOperation) {
    ScratchFolder dir;
    sys::FaultScope fail_second_open(sys::Op::open, 2, ENOSPC);

    auto first = sys::open(dir / "a", O_WRONLY | O_CREAT, 0644);
    ASSERT_TRUE(first);
    ASSERT_TRUE(sys::write_all(first->get(), "abc"));  // another operation: not counted
    auto second = sys::open(dir / "b", O_WRONLY | O_CREAT, 0644);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().text(), "No space left on device (os error 28)");
    EXPECT_EQ(second.error().kind_name(), "StorageFull");
    EXPECT_FALSE(fs::exists(dir / "b"));  // failed before the system call
    EXPECT_TRUE(sys::open(dir / "c", O_WRONLY | O_CREAT, 0644));
    EXPECT_TRUE(fail_second_open.fired());
    // The failed open counts too. The third one passed because a plan that is not sticky fires
    // once.
    EXPECT_EQ(fail_second_open.calls(), 3u);
}

TEST(FaultInjection, StickyFailsEveryCallFromTheNthOn) {
    ScratchFolder dir;
    auto file = sys::open(dir / "f", O_WRONLY | O_CREAT, 0644);
    ASSERT_TRUE(file);
    // With sticky set, syncs 2 and 3 both fail; without it the third would succeed.
    sys::FaultScope fail_syncs(sys::Op::sync, 2, EIO, /*sticky=*/true);
    EXPECT_TRUE(sys::fsync(file->get()));
    EXPECT_FALSE(sys::fsync(file->get()));
    EXPECT_FALSE(sys::fsync(file->get()));
}

TEST(FaultInjection, DisarmsWhenTheScopeEnds) {
    ScratchFolder dir;
    {
        sys::FaultScope fail_mkdir(sys::Op::mkdir, 1, EACCES);
        EXPECT_FALSE(sys::mkdir(dir / "x", 0777));
    }
    // The same path succeeds now, which also shows that the injected failure had created nothing.
    EXPECT_TRUE(sys::mkdir(dir / "x", 0777));
}

TEST(FaultInjection, OverlappingScopesCountOnTheirOwn) {
    ScratchFolder dir;
    ASSERT_TRUE(sys::mkdir(dir / "d", 0777));
    sys::FaultScope outer(sys::Op::unlink, 3, EBUSY);
    // Removing a directory counts as an unlink, so the outer plan stands at 1 before the inner one
    // exists.
    ASSERT_TRUE(sys::unlink_at(AT_FDCWD, dir / "d", AT_REMOVEDIR));
    sys::FaultScope inner(sys::Op::unlink, 1, EPERM);
    auto refused = sys::unlink(dir / "missing");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().os_code, EPERM);  // the inner plan's first call
    // Outer has now counted 2 and inner 1, since a call failed by one plan is still counted by the
    // other. This call takes outer to 3 and makes it fire.
    refused = sys::unlink(dir / "missing");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().os_code, EBUSY);  // the outer plan's third call
    EXPECT_EQ(outer.calls(), 3u);
    EXPECT_EQ(inner.calls(), 2u);
}

TEST(FaultInjection, WriteOfZeroBytesIsTheWholeBufferError) {
    ScratchFolder dir;
    auto file = sys::open(dir / "f", O_WRONLY | O_CREAT, 0644);
    ASSERT_TRUE(file);
    // Error number 0 produces a write that accepts no bytes and sets no errno. write_all has to
    // turn that into an error of its own, as repeating a write without progress might not end.
    sys::FaultScope zero_write(sys::Op::write, 1, 0);
    auto written = sys::write_all(file->get(), "data");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().text(), "failed to write whole buffer");
    EXPECT_EQ(written.error().kind_name(), "WriteZero");
    EXPECT_EQ(read_file(dir / "f"), "");
}

TEST(FaultInjection, RenameNoReplaceAndPositionalWrites) {
    ScratchFolder dir;
    auto file = sys::open(dir / "a", O_RDWR | O_CREAT, 0644);
    ASSERT_TRUE(file);
    // The tail is written first, at offset 6, and the head then fills bytes 0 to 5, so the text
    // comes out right only if both offsets are honoured.
    ASSERT_TRUE(sys::pwrite_all(file->get(), "world", 5, 6));
    ASSERT_TRUE(sys::pwrite_all(file->get(), "hello ", 6, 0));
    EXPECT_EQ(read_file(dir / "a"), "hello world");
    auto other = sys::open(dir / "b", O_WRONLY | O_CREAT, 0644);
    ASSERT_TRUE(other);
    ASSERT_TRUE(sys::write_all(other->get(), "b"));

    auto clash = sys::rename_at(AT_FDCWD, dir / "a", AT_FDCWD, dir / "b", RENAME_NOREPLACE);
    ASSERT_FALSE(clash);
    EXPECT_EQ(clash.error().kind_name(), "AlreadyExists");
    // Without the flag the same rename replaces the existing target.
    EXPECT_TRUE(sys::rename(dir / "a", dir / "b"));
    EXPECT_EQ(read_file(dir / "b"), "hello world");
}

TEST(FaultInjection, PathWithNulIsRefusedBeforeAnySystemCall) {
    ScratchFolder dir;
    // The 100th open is not reached here, so this scope serves purely as a call counter.
    sys::FaultScope watch(sys::Op::open, 100, EIO);
    // The explicit length keeps the NUL inside the string. A path cut at that NUL would name
    // dir/a, hence the check below that no such file appears.
    const fs::path bad = (dir / "a").native() + std::string("\0b", 2);
    auto opened = sys::open(bad, O_WRONLY | O_CREAT, 0644);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind_name(), "InvalidInput");
    EXPECT_EQ(opened.error().text(), "file name contained an unexpected NUL byte");
    EXPECT_EQ(watch.calls(), 0u);
    EXPECT_FALSE(fs::exists(dir / "a"));
    EXPECT_FALSE(sys::unlink(bad));
    EXPECT_FALSE(sys::rename(bad, dir / "c"));
    EXPECT_FALSE(sys::mkdir(bad, 0777));
}

TEST(FaultInjection, CreateDirectoriesMakesEveryMissingAncestor) {
    ScratchFolder dir;
    ASSERT_TRUE(sys::create_directories(dir / "a/b/c/", 0777));
    EXPECT_TRUE(fs::is_directory(dir / "a/b/c"));
    ASSERT_TRUE(sys::create_directories(dir / "a/b", 0777));  // already there

    std::ofstream(dir / "file") << "x";
    auto blocked = sys::create_directories(dir / "file/sub", 0777);
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().kind_name(), "NotADirectory");
}

TEST(FaultInjection, FailedMkdirDeepInsideIsReported) {
    ScratchFolder dir;
    // y is tried, found without parent, x made, y tried again: that third mkdir fails.
    sys::FaultScope fail_third(sys::Op::mkdir, 3, EDQUOT);
    auto made = sys::create_directories(dir / "x/y", 0777);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().kind_name(), "QuotaExceeded");
    EXPECT_TRUE(fs::is_directory(dir / "x"));
    EXPECT_FALSE(fs::exists(dir / "x/y"));
}

}  // namespace
}  // namespace kestrova
