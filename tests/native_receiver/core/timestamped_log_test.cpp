/*
 * These tests check how a timestamped log is read, compacted, maintained and appended to.
 * Compaction drops lines more than a day old and then the oldest lines until the text fits a byte
 * bound; maintenance decides when to compact, judging by the log's size and the modification time
 * of a marker file beside it. Apart from the threaded test at the end, they pass a fixed time into
 * the code under test and set file times by hand, so age limits can be hit to the second. Injected
 * system call failures show that a broken compaction leaves the log as it was.
 */
#include "native_receiver/core/timestamped_log.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/fault_injection.hpp"
#include "common/io_error.hpp"
#include "common/time.hpp"
#include "support/file_mode.hpp"
#include "support/scratch_folder.hpp"

namespace kestrova {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;
using testing::ScratchFolder;

constexpr uint64_t NOW_SECS = 1714555800;  // 2024-05-01T09:30:00Z
const Clock::time_point NOW{std::chrono::seconds(NOW_SECS)};
constexpr uint64_t MIB = 1024 * 1024;

// Binary mode keeps "\r\n" and invalid bytes exactly as given. Writing also sets the modification
// time from the real clock, which is later than NOW, so a log written here counts as fresh unless
// set_mtime follows.
void write_file(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A file that cannot be opened reads as an empty string, so tests that care whether a file exists
// must ask fs::exists as well.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Sets access and modification time alike. Call it after write_file, since a later write would
// replace the time. The ASSERT inside ends only this helper on failure, not the calling test.
void set_mtime(const fs::path& path, Clock::time_point when) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
    const struct timespec times[2] = {{ns / 1'000'000'000, ns % 1'000'000'000},
                                      {ns / 1'000'000'000, ns % 1'000'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// EXPECT is used because gtest's ASSERT macros work only in functions returning void. The cast is
// needed as the clock's own unit may be coarser than nanoseconds.
Clock::time_point mtime(const fs::path& path) {
    struct stat st;
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// The result is 22 characters, such as "[2024-05-01T09:30:00Z]"; the tests that compute exact
// sizes rely on this width.
std::string stamp(uint64_t secs) { return fmt::format("[{}]", utc_text_from_unix_seconds(secs)); }

// A line without a usable stamp must give nullopt rather than zero. The stamp has to start at the
// first character and carry the "Z", and a time before 1970 is refused, as the unsigned seconds
// cannot hold it.
TEST(LogLineTimestamp, ReadsOnlyALeadingBracketedUtcTime) {
    const struct {
        std::string_view line;
        std::optional<uint64_t> secs;
    } cases[] = {
        {"[2024-05-01T09:30:00Z] pair_device_replay result=accepted", NOW_SECS},
        {"[2024-05-01T09:30:00Z]", NOW_SECS},
        {"[2024-05-01T09:30:00Z", NOW_SECS},  // no "]": the rest of the line
        {"[2024-05-01T09:30:00] no zone", std::nullopt},
        {" [2024-05-01T09:30:00Z] leading space", std::nullopt},
        {"2024-05-01T09:30:00Z bare", std::nullopt},
        {"[1969-12-31T23:59:59Z] before 1970", std::nullopt},
        {"[2024-13-01T09:30:00Z] month 13", std::nullopt},
        {"[] empty", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(log_line_timestamp_secs(c.line), c.secs) << c.line;
}

// An extension is swapped for ".log" plus the suffix, so "notes.txt" gives
// "notes.log.last-maintenance". A name without one just gains it; ".hidden" belongs here because
// fs::path does not treat a leading dot as the start of an extension.
TEST(TimestampedLogNames, ReplaceTheExtension) {
    const struct {
        const char* log;
        const char* marker;
        const char* temporary;
    } cases[] = {
        {"/s/.kestrova/logs/receiver.log", "/s/.kestrova/logs/receiver.log.last-maintenance",
         "/s/.kestrova/logs/receiver.log.maintenance.tmp"},
        {"logs/network-performance.log", "logs/network-performance.log.last-maintenance",
         "logs/network-performance.log.maintenance.tmp"},
        {"logs/plain", "logs/plain.log.last-maintenance", "logs/plain.log.maintenance.tmp"},
        {"logs/notes.txt", "logs/notes.log.last-maintenance", "logs/notes.log.maintenance.tmp"},
        {"logs/.hidden", "logs/.hidden.log.last-maintenance", "logs/.hidden.log.maintenance.tmp"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(timestamped_log_marker_path(c.log), fs::path(c.marker));
        EXPECT_EQ(timestamped_log_temporary_path(c.log), fs::path(c.temporary));
    }
}

// Only the path is prepared and no log exists until a test writes one. The folder must stay
// declared before the path, whose initializer uses it.
class CompactionTest : public ::testing::Test {
protected:
    ScratchFolder scratch;
    fs::path log = scratch / "receiver.log";
};

TEST_F(CompactionTest, KeepsRecentStampedLinesAndUnstampedOnlyWhileTheFileIsFresh) {
    // The limit is inclusive: a line aged exactly 86,400 s stays and one aged 86,401 s goes.
    const std::string too_old = stamp(NOW_SECS - 86'401) + " too_old";
    const std::string at_cutoff = stamp(NOW_SECS - 86'400) + " at_cutoff";
    const std::string no_zone = "[2024-05-01T09:30:00] no_zone";
    const std::string bad_bytes = stamp(NOW_SECS) + " bad \xff byte";
    const std::string crlf = stamp(NOW_SECS) + " crlf";
    const std::string last = stamp(NOW_SECS) + " last_without_line_feed";
    const std::string text = too_old + "\n" + at_cutoff + "\nunstamped\n\n" + no_zone + "\n" +
                             bad_bytes + "\n" + crlf + "\r\n" + last;

    // Kept lines are written back with plain line feeds: the "\r\n" ending becomes "\n" and the
    // unterminated last line gains one.
    const std::string fresh_result = at_cutoff + "\nunstamped\n\n" + no_zone + "\n" + bad_bytes +
                                     "\n" + crlf + "\n" + last + "\n";
    // In a stale file the line with the invalid byte goes too, although it begins with a current
    // stamp: text that is not UTF-8 is treated as unstamped.
    const std::string stale_result = at_cutoff + "\n" + crlf + "\n" + last + "\n";
    const struct {
        const char* name;
        Clock::time_point modified;
        const std::string& expected;
    } cases[] = {
        {"modified exactly a day ago", NOW - 86'400s, fresh_result},
        {"modified a day and a second ago", NOW - 86'401s, stale_result},
        {"modified in the future", NOW + 3600s, fresh_result},
    };
    for (const auto& c : cases) {
        write_file(log, text);
        set_mtime(log, c.modified);
        ASSERT_TRUE(compact_timestamped_log_file_at(log, NOW)) << c.name;
        EXPECT_EQ(read_file(log), c.expected) << c.name;
        EXPECT_FALSE(fs::exists(timestamped_log_temporary_path(log))) << c.name;
    }
}

// A compaction replaces the file: the new one has the old one's mode, so a log made for its
// owner alone stays so, and one that others could read is not narrowed behind their back.
TEST_F(CompactionTest, ReplacementKeepsTheLogsMode) {
    const testing::UsualUmask mask;
    for (const mode_t mode : {0600, 0640}) {
        // The old line forces a rewrite. With nothing to drop the file would stay in place and its
        // mode would prove nothing.
        write_file(log, stamp(NOW_SECS - 86'401) + " too_old\n" + stamp(NOW_SECS) + " kept\n");
        ASSERT_EQ(::chmod(log.c_str(), mode), 0);
        ASSERT_TRUE(compact_timestamped_log_file_at(log, NOW));
        EXPECT_EQ(read_file(log), stamp(NOW_SECS) + " kept\n");
        EXPECT_EQ(testing::mode_of(log), fmt::format("{:o}", mode));
    }
    // A log the receiver appends to first is its owner's alone.
    const fs::path fresh = scratch / "fresh.log";
    ASSERT_TRUE(append_timestamped_log_line_at(fresh, stamp(NOW_SECS) + " first\n", NOW));
    EXPECT_EQ(testing::mode_of(fresh), "600");
}

TEST_F(CompactionTest, UnchangedTextIsNotRewritten) {
    write_file(log, stamp(NOW_SECS - 10) + " a\n" + stamp(NOW_SECS) + " b\n");
    // A time in the past makes a rewrite visible, because a replaced file would carry the current
    // time.
    set_mtime(log, NOW - 100s);
    // The failure is set for the millionth open, which is never reached, so this scope serves
    // purely as a counter.
    sys::FaultScope count_opens(sys::Op::open, 1'000'000, EIO);
    ASSERT_TRUE(compact_timestamped_log_file_at(log, NOW));
    EXPECT_EQ(mtime(log), NOW - 100s);
    EXPECT_EQ(count_opens.calls(), 1u);  // the read only
}

TEST_F(CompactionTest, MissingFileOrFolderIsLeftAlone) {
    EXPECT_TRUE(compact_timestamped_log_file_at(log, NOW));
    EXPECT_FALSE(fs::exists(log));
    // Now a folder stands at the log's own path; this too counts as success and not as an error.
    fs::create_directory(log);
    EXPECT_TRUE(compact_timestamped_log_file_at(log, NOW));
    EXPECT_TRUE(fs::is_directory(log));
}

TEST_F(CompactionTest, DropsOldestLinesPastTheSizeBound) {
    const std::string filler(3 * MIB, 'x');
    const std::string first = stamp(NOW_SECS - 3) + " " + filler;
    const std::string second = stamp(NOW_SECS - 2) + " " + filler;
    const std::string third = stamp(NOW_SECS - 1) + " " + filler;
    // Each line is 3 MiB plus 24 bytes. All three exceed the 8 MiB bound while the last two fit,
    // so exactly the first is dropped.
    write_file(log, first + "\n" + second + "\n" + third + "\n");
    ASSERT_TRUE(compact_timestamped_log_file_at(log, NOW));
    EXPECT_EQ(read_file(log), second + "\n" + third + "\n");

    // A single line larger than the bound leaves nothing.
    write_file(log, stamp(NOW_SECS) + " " + std::string(8 * MIB, 'y') + "\n");
    ASSERT_TRUE(compact_timestamped_log_file_at(log, NOW));
    EXPECT_EQ(fs::file_size(log), 0u);
}

TEST_F(CompactionTest, ALogThatIsNotUtf8IsStillBounded) {
    // Fresh unstamped lines are all kept, so only the size bound shortens this log.
    const std::string line = "damaged \xff\xfe " + std::string(MIB, 'z');
    std::string text;
    for (int i = 0; i < 9; ++i) text += line + "\n";
    write_file(log, text);
    ASSERT_TRUE(compact_timestamped_log_file_at(log, NOW));
    const auto size = fs::file_size(log);
    EXPECT_LE(size, TIMESTAMPED_LOG_MAX_BYTES);
    // Each line takes 1 MiB plus 12 bytes with its line feed. Eight would pass 8 MiB by 96 bytes,
    // so seven of the nine remain, all of them whole.
    EXPECT_EQ(size, 7 * (line.size() + 1));
}

// The cases follow the order of a compaction: open the log, open the temporary file, write, sync,
// rename. The number picks which call of that kind fails, so the second open is the one for the
// temporary file.
TEST_F(CompactionTest, AFailedWriteOrRenameLeavesTheLogIntact) {
    const std::string original = stamp(NOW_SECS - 90'000) + " old\n" + stamp(NOW_SECS) + " new\n";
    const std::string io = os_error_text(EIO);
    const struct {
        sys::Op op;
        uint64_t nth;
        std::string message;
    } cases[] = {
        {sys::Op::open, 1, "unable to read Kestrova log for maintenance: " + io},
        {sys::Op::open, 2, "unable to write compacted Kestrova log: " + io},
        {sys::Op::write, 1, "unable to write compacted Kestrova log: " + io},
        {sys::Op::sync, 1, "unable to write compacted Kestrova log: " + io},
        {sys::Op::rename, 1, "unable to replace compacted Kestrova log: " + io},
    };
    for (const auto& c : cases) {
        write_file(log, original);
        {
            // The inner block ends the fault before the files are inspected and before the next
            // case starts.
            sys::FaultScope fault(c.op, c.nth, EIO);
            auto result = compact_timestamped_log_file_at(log, NOW);
            ASSERT_FALSE(result) << c.message;
            EXPECT_EQ(result.error(), c.message);
            // Shows that the error came from the injected failure and not from some other cause.
            EXPECT_TRUE(fault.fired());
        }
        EXPECT_EQ(read_file(log), original) << c.message;
        EXPECT_FALSE(fs::exists(timestamped_log_temporary_path(log))) << c.message;
    }
    // And without a fault the old line goes.
    ASSERT_TRUE(compact_timestamped_log_file_at(log, NOW));
    EXPECT_EQ(read_file(log), stamp(NOW_SECS) + " new\n");
}

// Here the log sits in a subfolder, which SetUp must create because write_file does not make
// missing folders. The marker path is derived from the log path, so the order of these fields
// matters.
class MaintenanceTest : public ::testing::Test {
protected:
    ScratchFolder scratch;
    fs::path log = scratch / "logs" / "receiver.log";
    fs::path marker = timestamped_log_marker_path(log);

    void SetUp() override { fs::create_directory(scratch / "logs"); }

    // Whether a maintenance ran: it rewrites the marker with the current time.
    bool maintained() { return fs::exists(marker) && read_file(marker) == "2024-05-01T09:30:00Z"; }
};

TEST_F(MaintenanceTest, RunsWhenTheMarkerIsMissingDueOrInTheFuture) {
    const std::string old_line = stamp(NOW_SECS - 90'000) + " old\n";
    const std::string new_line = stamp(NOW_SECS) + " new\n";
    const struct {
        const char* name;
        std::optional<Clock::duration> marker_age;
        bool due;
    } cases[] = {
        {"no marker", std::nullopt, true},
        {"marker 599 s old", 599s, false},
        {"marker 599.9 s old", 599'900ms, false},
        {"marker 600 s old", 600s, true},
        {"marker in the future", -5s, true},
    };
    for (const auto& c : cases) {
        write_file(log, old_line + new_line);
        // The previous case may have left a marker, which would spoil the case that needs none.
        fs::remove(marker);
        if (c.marker_age) {
            // This text differs from what a maintenance writes, so maintained() stays false if the
            // marker is left alone.
            write_file(marker, "earlier");
            // A negative age puts the marker ahead of NOW: -5s gives NOW plus five seconds.
            set_mtime(marker, NOW - *c.marker_age);
        }
        maintain_timestamped_log_at(log, NOW);
        EXPECT_EQ(maintained(), c.due) << c.name;
        EXPECT_EQ(read_file(log), c.due ? new_line : old_line + new_line) << c.name;
    }
}

TEST_F(MaintenanceTest, AnOversizedLogIsMaintainedAtOnce) {
    // 8192 fresh lines of 1024 bytes: exactly the bound.
    const std::string line = stamp(NOW_SECS) + " " + std::string(1024 - 24, 'x') + "\n";
    ASSERT_EQ(line.size(), 1024u);
    std::string text;
    for (int i = 0; i < 8192; ++i) text += line;
    ASSERT_EQ(text.size(), TIMESTAMPED_LOG_MAX_BYTES);

    write_file(log, text);
    write_file(marker, "earlier");
    set_mtime(marker, NOW - 10s);
    maintain_timestamped_log_at(log, NOW);
    EXPECT_FALSE(maintained());
    EXPECT_EQ(fs::file_size(log), TIMESTAMPED_LOG_MAX_BYTES);

    // One byte over the bound makes maintenance due although the marker is only ten seconds old.
    write_file(log, text + "!");
    set_mtime(marker, NOW - 10s);
    maintain_timestamped_log_at(log, NOW);
    EXPECT_TRUE(maintained());
    // The "!" is an unstamped line kept because the file is fresh. Its added line feed makes the
    // text two bytes too long, so one whole 1024-byte line is dropped from the front.
    EXPECT_EQ(read_file(log), text.substr(line.size()) + "!\n");
}

TEST_F(MaintenanceTest, DoesNothingForAMissingLogAndRefreshesTheMarkerAfterAFailure) {
    maintain_timestamped_log_at(log, NOW);
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_FALSE(fs::exists(log));

    const std::string text = stamp(NOW_SECS - 90'000) + " old\n";
    write_file(log, text);
    {
        sys::FaultScope fail_rename(sys::Op::rename, 1, EIO);
        maintain_timestamped_log_at(log, NOW);
        EXPECT_TRUE(fail_rename.fired());
    }
    EXPECT_EQ(read_file(log), text);
    // The marker is renewed even though the rename failed, so a log that cannot be compacted is
    // not retried on every call while its size stays within the bound.
    EXPECT_TRUE(maintained());
}

// Four threads append through one path while this thread compacts through another spelling of it.
// An append landing between a compaction's read and its rename would vanish with the replaced
// file, so both must exclude each other by the file they reach and not by the path text.
TEST(TimestampedLogLock, AppendsAreNeverLostToAConcurrentCompaction) {
    ScratchFolder scratch;
    const fs::path logs = scratch / "logs";
    fs::create_directory(logs);
    fs::create_directory_symlink(logs, scratch / "linked");
    const fs::path log = logs / "receiver.log";
    // The compactor reaches the same file through a linked folder and "..".
    const fs::path alias = scratch / "linked" / ".." / "linked" / "receiver.log";

    constexpr int threads = 4;
    constexpr int per_thread = 100;
    std::atomic<int> running{threads};
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t) {
        writers.emplace_back([&, t] {
            for (int n = 0; n < per_thread; ++n) {
                // The compaction called below takes no time argument, so the lines need real
                // current stamps to count as recent.
                const auto now = Clock::now();
                const auto line = fmt::format("{} fresh thread={} n={}\n",
                                              stamp(unix_seconds_at(now)), t, n);
                EXPECT_TRUE(append_timestamped_log_line_at(log, line, now));
                // An old line gives every compaction something to drop, so it rewrites the file.
                EXPECT_TRUE(append_timestamped_log_line_at(log, "[2000-01-01T00:00:00Z] old\n", now));
            }
            // Counted down after the thread's last append, so compactions keep overlapping the
            // writers until all have finished.
            running.fetch_sub(1);
        });
    }
    int compactions = 0;
    while (running.load() > 0) {
        EXPECT_TRUE(compact_timestamped_log_file(alias));
        ++compactions;
    }
    for (auto& writer : writers) writer.join();
    // Old lines may have been appended after the loop's last pass; this run, with no writer left,
    // removes them before the contents are checked.
    ASSERT_TRUE(compact_timestamped_log_file(alias));
    EXPECT_GT(compactions, 0);

    std::istringstream lines(read_file(log));
    std::set<std::string> seen;
    for (std::string line; std::getline(lines, line);) {
        EXPECT_TRUE(log_line_timestamp_secs(line).has_value()) << line;
        EXPECT_NE(line.find(" fresh thread="), std::string::npos) << line;
        // The key starts at the "]", leaving out the time, so it is unique for each thread and
        // number, and a failed insert means a line was written twice.
        EXPECT_TRUE(seen.insert(line.substr(line.find(']'))).second) << line;
    }
    // All 4 * 100 = 400 distinct fresh lines must be present; a smaller count means an append was
    // lost.
    EXPECT_EQ(seen.size(), static_cast<size_t>(threads * per_thread));
}

}  // namespace
}  // namespace kestrova
