/*
 * Checks that pruning a log folder and a folder of diagnostics bundles removes what is too old or
 * too much and leaves the rest alone. Each test fills a scratch folder, places log stamps or file
 * times at a set distance from NOW, and passes the same NOW to the prune call, so ages come out
 * exact. Logs are aged by the stamps inside their lines, bundles by their modification time. A
 * prune call returns a result that tests true on success and otherwise carries an error text,
 * which the failure tests compare word for word.
 */
#include <cerrno>
#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/fault_injection.hpp"
#include "common/time.hpp"
#include "desktop/upkeep/bounded_files_prune.hpp"
#include "desktop/upkeep/log_folder_prune.hpp"
#include "support/dated_files.hpp"
#include "support/scratch_folder.hpp"

namespace kestrova::desktop {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using namespace testing::dated;
using testing::ScratchFolder;

// One log line in the form whose age the pruning can read: an ISO 8601 time in brackets, then the
// text.
std::string stamped(Clock::time_point when, std::string_view text) {
    return fmt::format("[{}] {}\n", iso8601_at(when), text);
}

// --- log folders ---

TEST(LogFolderPrune, DeletesExportsAndEmptyLogsButKeepsTheCoreLogs) {
    ScratchFolder logs;
    // Of these empty files only old.log goes. The two core logs stay even when empty, the match on
    // ".log" is case-sensitive, a further suffix takes a name out of it, and a bare ".log" does
    // not count as a log.
    for (const char* empty : {"receiver.log", "network-performance.log", "old.log", "notes.LOG",
                              "receiver.log.last-maintenance", "receiver.log.maintenance.tmp", ".log"}) {
        write_file(logs / empty, "");
    }
    // Exports go by name alone, whether they hold 10000 bytes or none, and even with nothing
    // between the prefix and ".txt". The .bak name does not end as an export does, so it stays.
    write_file(logs / "kestrova-recent-logs-2024.txt", std::string(10000, 'x'));
    write_file(logs / "kestrova-recent-logs-.txt", "");
    write_file(logs / "kestrova-recent-logs-2024.txt.bak", "keep");
    // A folder is left alone although its name ends like a log.
    fs::create_directory(logs / "archive.log");

    ASSERT_TRUE(prune_kestrova_log_directory_at(logs.path(), NOW));
    EXPECT_EQ(names_in(logs.path()),
              (std::set<std::string>{"receiver.log", "network-performance.log", "notes.LOG",
                                     "receiver.log.last-maintenance", "receiver.log.maintenance.tmp", ".log",
                                     "kestrova-recent-logs-2024.txt.bak", "archive.log"}));
}

TEST(LogFolderPrune, CompactsLogsAndDeletesThoseLeftEmpty) {
    ScratchFolder logs;
    const std::string recent = stamped(NOW - seconds(60), "recent line");
    // Stamps 90'000 seconds back are 25 hours old, and the 86'401 used below is one second over a
    // day. This log mixes old and recent, so it must lose one line and keep the other byte for
    // byte.
    write_file(logs / "receiver.log", stamped(NOW - seconds(90'000), "old line") + recent);
    write_file(logs / "network-performance.log", stamped(NOW - seconds(90'000), "old line"));
    write_file(logs / "receiver-migrated-1.log", stamped(NOW - seconds(86'401), "old line"));
    write_file(logs / "receiver-migrated-2.log", recent);

    ASSERT_TRUE(prune_kestrova_log_directory_at(logs.path(), NOW));
    EXPECT_EQ(read_file(logs / "receiver.log"), recent);
    // Both logs held nothing but an old line, yet only the migrated one has to disappear; for the
    // core log an empty content is what counts.
    EXPECT_EQ(read_file(logs / "network-performance.log"), "");
    EXPECT_FALSE(fs::exists(logs / "receiver-migrated-1.log"));
    EXPECT_EQ(read_file(logs / "receiver-migrated-2.log"), recent);
}

// A log whose bytes cannot be read (here a link to a file every read of which fails) is passed
// over; the other logs are still pruned.
TEST(LogFolderPrune, AnUnreadableLogIsSkipped) {
    ScratchFolder logs;
    // One name sorts before m-old.log and one after it. In either direction an unreadable log
    // comes first, so a pass that stopped there would leave m-old.log behind.
    fs::create_symlink("/proc/self/mem", logs / "a-unreadable.log");
    fs::create_symlink("/proc/self/mem", logs / "z-unreadable.log");
    write_file(logs / "m-old.log", stamped(NOW - seconds(90'000), "old line"));
    ASSERT_TRUE(prune_kestrova_log_directory_at(logs.path(), NOW));
    EXPECT_FALSE(fs::exists(logs / "m-old.log"));
}

TEST(LogFolderPrune, MissingFolderSucceedsAndFailuresEndThePass) {
    ScratchFolder dir;
    // A folder that does not exist has nothing to prune, which counts as success.
    EXPECT_TRUE(prune_kestrova_log_directory_at(dir / "missing", NOW));

    write_file(dir / "file", "");
    auto not_a_folder = prune_kestrova_log_directory_at(dir / "file", NOW);
    ASSERT_FALSE(not_a_folder);
    EXPECT_EQ(not_a_folder.error(), "unable to inspect Kestrova log folder: Not a directory (os error 20)");

    // The name matches an export but belongs to a folder, which unlink refuses on Linux with "Is a
    // directory". Unlike a folder named like a log, this one ends the pass with an error.
    fs::create_directories(dir / "export-folder/kestrova-recent-logs-1.txt");
    auto undeletable = prune_kestrova_log_directory_at(dir / "export-folder", NOW);
    ASSERT_FALSE(undeletable);
    EXPECT_EQ(undeletable.error(), "unable to remove legacy internal log export: Is a directory (os error 21)");

    fs::create_directory(dir / "compaction");
    write_file(dir / "compaction/receiver.log", stamped(NOW - seconds(90'000), "old line"));
    // Set up only now, so that the first rename it meets is the one that puts the compacted log in
    // place of the old one.
    sys::FaultScope failing_rename(sys::Op::rename, 1, EIO);
    auto compaction = prune_kestrova_log_directory_at(dir / "compaction", NOW);
    ASSERT_FALSE(compaction);
    EXPECT_EQ(compaction.error(), "unable to replace compacted Kestrova log: Input/output error (os error 5)");
}

// --- diagnostics bundles ---

std::string bundle_name(int i) { return fmt::format("kestrova-diagnostics-{:02}.json", i); }

TEST(DiagnosticsPrune, KeepsTheSixteenNewestBundles) {
    ScratchFolder dir;
    // Bundle i is 1000 - i seconds old, so bundle 19 is the newest at 981 seconds. All are far
    // younger than a day, which leaves the count as the reason for deletion: 20 less 16 means that
    // 00 to 03 go.
    for (int i = 0; i < 20; ++i) {
        write_file(dir / bundle_name(i), std::string(1024, 'x'));
        set_mtime(dir / bundle_name(i), NOW - seconds(1000 - i));
    }
    // Much older than a day, but not named like a bundle, so it is neither deleted nor counted.
    write_file(dir / "notes.json", "");
    set_mtime(dir / "notes.json", NOW - seconds(200'000));

    ASSERT_TRUE(prune_diagnostics_exports_at(dir.path(), {}, NOW));
    std::set<std::string> expected{"notes.json"};
    for (int i = 4; i < 20; ++i) expected.insert(bundle_name(i));
    EXPECT_EQ(names_in(dir.path()), expected);
}

TEST(DiagnosticsPrune, AgeRuleSparesTheFutureAndTheProtected) {
    ScratchFolder dir;
    // Exactly 86'400 seconds is still kept and one second more is not. A time in the future is no
    // reason to delete. Of the two oldest, one is spared as the protected path and the other
    // because its capital K does not match.
    const struct {
        const char* name;
        Clock::time_point modified;
        bool kept;
    } cases[] = {
        {"kestrova-diagnostics-expired.json", NOW - seconds(86'401), false},
        {"kestrova-diagnostics-boundary.json", NOW - seconds(86'400), true},
        {"kestrova-diagnostics-future.json", NOW + seconds(500'000), true},
        {"kestrova-diagnostics-kept.json", NOW - seconds(900'000), true},
        {"Kestrova-diagnostics-upper.json", NOW - seconds(900'000), true},
    };
    for (const auto& c : cases) {
        write_file(dir / c.name, "{}");
        set_mtime(dir / c.name, c.modified);
    }
    fs::create_symlink("/nowhere", dir / "kestrova-diagnostics-link.json");

    ASSERT_TRUE(prune_diagnostics_exports_at(dir.path(), dir / "kestrova-diagnostics-kept.json", NOW));
    for (const auto& c : cases) EXPECT_EQ(fs::exists(dir / c.name), c.kept) << c.name;
    // fs::exists follows the link and would report its missing target, so the link itself has to
    // be asked for.
    EXPECT_TRUE(fs::is_symlink(dir / "kestrova-diagnostics-link.json"));
}

TEST(DiagnosticsPrune, OversizedProtectedBundleForcesOutAllOthers) {
    ScratchFolder dir;
    // One byte over the limit on its own. While it is protected the total cannot be met, so the
    // other three are deleted although they are newer.
    write_sparse(dir / bundle_name(0), DIAGNOSTICS_EXPORT_MAX_BYTES + 1);
    set_mtime(dir / bundle_name(0), NOW - seconds(100));
    for (int i = 1; i < 4; ++i) {
        write_file(dir / bundle_name(i), "{}");
        set_mtime(dir / bundle_name(i), NOW - seconds(100 - i));
    }
    ASSERT_TRUE(prune_diagnostics_exports_at(dir.path(), dir / bundle_name(0), NOW));
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{bundle_name(0)});

    // Unprotected, the large one goes first and the total then holds.
    for (int i = 1; i < 4; ++i) write_file(dir / bundle_name(i), "{}");
    // An empty path protects nothing. Once the large bundle is gone, the other three hold two
    // bytes each, six in all.
    ASSERT_TRUE(prune_diagnostics_exports_at(dir.path(), {}, NOW));
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{bundle_name(1), bundle_name(2), bundle_name(3)}));
}

TEST(DiagnosticsPrune, MissingFolderSucceedsAndFailuresAreReported) {
    ScratchFolder dir;
    EXPECT_TRUE(prune_diagnostics_exports_at(dir / "missing", {}, NOW));

    write_file(dir / "file", "");
    auto not_a_folder = prune_diagnostics_exports_at(dir / "file", {}, NOW);
    ASSERT_FALSE(not_a_folder);
    EXPECT_EQ(not_a_folder.error(), "unable to inspect transient storage: Not a directory (os error 20)");

    fs::create_directory(dir / "bundles");
    write_file(dir / "bundles" / bundle_name(1), "{}");
    // Past the age of one day, so the first unlink comes from the age rule and its message is the
    // one expected.
    set_mtime(dir / "bundles" / bundle_name(1), NOW - seconds(90'000));
    {
        sys::FaultScope failing_unlink(sys::Op::unlink, 1, EACCES);
        auto expired = prune_diagnostics_exports_at(dir / "bundles", {}, NOW);
        ASSERT_FALSE(expired);
        EXPECT_EQ(expired.error(), "unable to prune expired transient file: Permission denied (os error 13)");
    }
    // Writing the files anew also refreshes the time of bundle 01, which survived the failed
    // unlink. Nothing is expired now, and 17 bundles are one more than the 16 allowed, so the
    // first unlink comes from the limit and fails with the other message.
    for (int i = 1; i <= 17; ++i) write_file(dir / "bundles" / bundle_name(i), "{}");
    sys::FaultScope failing_unlink(sys::Op::unlink, 1, EACCES);
    auto limit = prune_diagnostics_exports_at(dir / "bundles", {}, NOW);
    ASSERT_FALSE(limit);
    EXPECT_EQ(limit.error(), "unable to enforce transient storage limit: Permission denied (os error 13)");
}

}  // namespace
}  // namespace kestrova::desktop
