// Measuring and emptying log folders: regular files only, sub-folders walked, links neither
// counted, emptied nor followed, and every log emptied under the lock its writers share.

#include "diagnostics/log_storage.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <thread>

#include <unistd.h>

#include <gtest/gtest.h>

#include "common/fault_injection.hpp"
#include "native_receiver/core/timestamped_log.hpp"
#include "support/scratch_folder.hpp"
#include "support/text_files.hpp"

namespace kestrova::diagnostics {
namespace {

namespace fs = std::filesystem;
using testing::write_text_file;

// Measures and empties a real temporary log folder that is rebuilt for each test. The tree holds
// three regular files, one of them in a sub-folder, and two links whose targets lie outside the
// folder, so a walk that followed a link would show up in the totals or in the targets' sizes. The
// tests check the totals, then the emptying, then the waiting for a lock held by another thread.
class LogFolder : public ::testing::Test {
protected:
    void SetUp() override {
        write_text_file(logs / "receiver.log", "[2024-05-01T10:00:00Z] a\n");  // 25 bytes
        write_text_file(logs / "receiver.log.last-maintenance", "2024");
        write_text_file(logs / "old" / "nested.log", "123");
        write_text_file(scratch / "outside.log", "kept outside");
        fs::create_symlink(scratch / "outside.log", logs / "link.log");
        write_text_file(scratch / "elsewhere" / "other.log", "not counted");
        fs::create_directory_symlink(scratch / "elsewhere", logs / "linked-folder");
    }

    testing::ScratchFolder scratch;
    // Built from scratch, so it must stay declared after it: members are initialised in
    // declaration order.
    fs::path logs = scratch / "logs";
};

TEST_F(LogFolder, SummaryCountsRegularFilesBelowTheFolder) {
    // Starting above zero shows that the totals are added to, not overwritten. The links' targets,
    // 12 and 11 bytes, must not appear in the sum of 37.
    std::uint64_t bytes = 5;
    std::uint64_t files = 1;
    ASSERT_TRUE(summarize_directory(logs, bytes, files));
    EXPECT_EQ(bytes, 5u + 25 + 4 + 3);
    EXPECT_EQ(files, 1u + 3);

    std::uint64_t none_bytes = 0;
    std::uint64_t none_files = 0;
    EXPECT_TRUE(summarize_directory(scratch / "missing", none_bytes, none_files));
    EXPECT_EQ(none_files, 0u);

    // One below the maximum: adding the folder's 32 bytes with plain arithmetic would wrap round
    // to 30.
    std::uint64_t full = std::numeric_limits<std::uint64_t>::max() - 1;
    std::uint64_t count = 0;
    ASSERT_TRUE(summarize_directory(logs, full, count));
    EXPECT_EQ(full, std::numeric_limits<std::uint64_t>::max()) << "the total saturates";

    // Root can list a folder whatever its mode, so the refusal cannot be provoked there.
    if (::geteuid() != 0) {
        fs::permissions(logs / "old", fs::perms::none);
        const auto refused = summarize_directory(logs, bytes, files);
        // Restored before the assertion, which leaves the test on failure and would leave a folder
        // behind that cannot be listed.
        fs::permissions(logs / "old", fs::perms::owner_all);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "unable to inspect Kestrova diagnostics: Permission denied (os error 13)");
    }
}

TEST_F(LogFolder, ClearingEmptiesEveryFileInPlaceAndLeavesLinksAlone) {
    ASSERT_TRUE(clear_log_directory(logs));
    for (const char* name : {"receiver.log", "receiver.log.last-maintenance", "old/nested.log"}) {
        ASSERT_TRUE(fs::is_regular_file(logs / name)) << name;
        EXPECT_EQ(fs::file_size(logs / name), 0u) << name;
    }
    EXPECT_TRUE(fs::is_symlink(logs / "link.log"));
    EXPECT_EQ(fs::file_size(scratch / "outside.log"), 12u) << "a link is not followed";
    EXPECT_EQ(fs::file_size(scratch / "elsewhere" / "other.log"), 11u) << "nor a linked folder";
    EXPECT_TRUE(clear_log_directory(scratch / "missing"));

    sys::FaultScope refuse_open(sys::Op::open, 1, EACCES);
    const auto refused = clear_log_directory(logs);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "unable to clear Kestrova log: Permission denied (os error 13)");
}

TEST_F(LogFolder, ClearingWaitsForTheLogsLock) {
    // A compaction (or an append) holds the log's lock: the clear must wait for it, or the
    // compaction's rename would bring the cleared lines back.
    for (const fs::path& file : {logs / "receiver.log", logs / "receiver.log.last-maintenance"}) {
        // Both rounds hold the lock of receiver.log, so the second shows that the maintenance file
        // is emptied under its log's lock.
        auto held = lock_timestamped_log(logs / "receiver.log");
        std::atomic<bool> done = false;
        std::thread clearing([&] {
            EXPECT_TRUE(clear_log_directory(logs));
            done = true;
        });
        // A slow machine can only hide a missing wait here, not cause a false failure.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_FALSE(done) << file;
        write_text_file(file, "written while the lock is held\n");
        // Must come before the join, or both threads would wait for each other.
        held.unlock();
        clearing.join();
        EXPECT_EQ(fs::file_size(file), 0u) << file;
    }
    EXPECT_EQ(owning_log_path(logs / "network-performance.log.maintenance.tmp"), logs / "network-performance.log");
    EXPECT_EQ(owning_log_path(logs / "notes.txt"), logs / "notes.txt");
}

}  // namespace
}  // namespace kestrova::diagnostics
