// Reading back the newest receiver log lines of a backup space.

#include "diagnostics/recent_log_lines.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/time.hpp"
#include "support/scratch_folder.hpp"
#include "support/text_files.hpp"

namespace kestrova::diagnostics {
namespace {

namespace fs = std::filesystem;
using testing::write_text_file;
using Lines = std::vector<std::string>;

TEST(RecentLogLines, LogPathsListMigratedLogsInOrder) {
    testing::ScratchFolder scratch;
    const fs::path logs = scratch / ".kestrova/logs";
    write_text_file(logs / "receiver-migrated-2.log", "b\n");
    write_text_file(logs / "receiver-migrated-1.log", "a\n");
    write_text_file(logs / "other.log", "c\n");
    fs::create_directories(logs / "receiver-migrated-3.log");

    const std::string folder = "  " + scratch.path().string() + " ";
    EXPECT_EQ(backup_space_receiver_log_path(folder), logs / "receiver.log");
    EXPECT_EQ(backup_space_receiver_log_paths(folder),
              (std::vector<fs::path>{logs / "receiver.log", logs / "receiver-migrated-1.log",
                                     logs / "receiver-migrated-2.log"}));
    EXPECT_EQ(backup_space_receiver_log_paths((scratch / "missing").string()),
              (std::vector<fs::path>{scratch / "missing/.kestrova/logs/receiver.log"}));
}

TEST(RecentLogLines, LastLinesOfOneFile) {
    testing::ScratchFolder scratch;
    write_text_file(scratch / "a.log", "x\na\n\nb  ");  // no final line feed; an empty line uses up the count
    EXPECT_EQ(recent_log_lines(scratch / "a.log", 3), (Lines{"a", "b"}));
    EXPECT_EQ(recent_log_lines(scratch / "a.log", 0), Lines{});
    EXPECT_EQ(recent_log_lines(scratch / "missing.log", 5), Lines{});
    write_text_file(scratch / "bad.log", "ok\n\xff\n");
    EXPECT_EQ(recent_log_lines(scratch / "bad.log", 5), Lines{});
}

TEST(RecentLogLines, FilesMergeInTimeOrderWithoutDuplicates) {
    testing::ScratchFolder scratch;
    write_text_file(scratch / "one.log", "[2024-05-01T10:00:02Z] later\n[2024-05-01T10:00:01Z] shared\nno stamp\n");
    write_text_file(scratch / "two.log", "[2024-05-01T10:00:01Z] shared\n[2024-05-01T10:00:00Z] first\n");
    const std::vector<fs::path> paths = {scratch / "one.log", scratch / "two.log"};
    EXPECT_EQ(recent_log_lines_paths(paths, 10), (Lines{"no stamp", "[2024-05-01T10:00:00Z] first",
                                                        "[2024-05-01T10:00:01Z] shared",
                                                        "[2024-05-01T10:00:02Z] later"}));
    // Each file gives its last two lines (one.log's first line is not among them); of the
    // merge the newest two stay, so the unstamped line is the first to go.
    EXPECT_EQ(recent_log_lines_paths(paths, 2),
              (Lines{"[2024-05-01T10:00:00Z] first", "[2024-05-01T10:00:01Z] shared"}));
}

// A stamp `seconds_ago` before `now`.
std::string stamp(std::chrono::system_clock::time_point now, int seconds_ago) {
    return fmt::format("[{}]", iso8601_at(now - std::chrono::seconds(seconds_ago)));
}

TEST(RecentLogLines, WindowedReadsTakeStampedLinesOfTheWindowOnly) {
    testing::ScratchFolder scratch;
    const auto now = std::chrono::system_clock::now();
    const std::string inside = stamp(now, 300) + "no_space_after_bracket";
    write_text_file(scratch / "a.log", stamp(now, 900) + " too old\n" + inside + "\n " + stamp(now, 10) +
                                      " leading space\n[not a time] event\n" + stamp(now, 5) + " newest   \n" +
                                      stamp(now, 2000) + " old line written after newer ones\n");
    const auto window = std::chrono::seconds(600);
    EXPECT_EQ(recent_log_lines_since_at(scratch / "a.log", window, 10, now),
              (Lines{inside, stamp(now, 5) + " newest"}));
    EXPECT_EQ(recent_log_lines_since_at(scratch / "a.log", window, 1, now), (Lines{stamp(now, 5) + " newest"}));
    EXPECT_EQ(recent_log_lines_since_at(scratch / "a.log", window, 0, now), Lines{});
    EXPECT_EQ(recent_log_lines_since_at(scratch / "missing.log", window, 10, now), Lines{});

    // Two files merge by time, a line in both once; the newest n stay.
    write_text_file(scratch / "b.log", stamp(now, 100) + " shared\n" + stamp(now, 50) + " only in b\n");
    write_text_file(scratch / "c.log", stamp(now, 100) + " shared\n" + stamp(now, 1) + " only in c\n");
    EXPECT_EQ(recent_log_lines_since_paths({scratch / "c.log", scratch / "b.log"}, window, 2),
              (Lines{stamp(now, 50) + " only in b", stamp(now, 1) + " only in c"}));
}

TEST(RecentLogLines, WindowedReadsWalkPastLinesFarBeforeTheCutOff) {
    testing::ScratchFolder scratch;
    const auto now = std::chrono::system_clock::now();
    // The clock was stepped back by hours after the first line: the lines after the step are
    // far older than the cut-off, and the line above them is still found.
    write_text_file(scratch / "a.log", stamp(now, 60) + " before the clock step\n" + stamp(now, 4 * 3600) +
                                      " hours old\n" + stamp(now, 1200) + " twenty minutes old\n" +
                                      stamp(now, 30) + " fresh\n");
    EXPECT_EQ(recent_log_lines_since_at(scratch / "a.log", std::chrono::seconds(600), 10, now),
              (Lines{stamp(now, 60) + " before the clock step", stamp(now, 30) + " fresh"}));
}

TEST(RecentLogLines, ReadsBackwardsFromTheEndOnly) {
    testing::ScratchFolder scratch;
    // Bytes that are not UTF-8 at the start of an 8 MiB log: a whole-file read would refuse the
    // file, a read of its tail never meets them.
    std::string text = "\xff\xfe broken start\n";
    const std::string filler(1000, 'x');
    while (text.size() < 8 * 1024 * 1024) text += "[2024-05-01T10:00:00Z] " + filler + "\n";
    // A last line longer than three read blocks, and one line feed exactly at a block's edge.
    const std::string long_line = "[2024-05-01T10:00:01Z] " + std::string(3 * RECENT_LOG_READ_BLOCK + 17, 'y');
    text += long_line + "\n" + std::string(RECENT_LOG_READ_BLOCK - 1, 'z') + "\n";
    write_text_file(scratch / "big.log", text);
    const Lines lines = recent_log_lines(scratch / "big.log", 3);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], long_line);
    EXPECT_EQ(lines[2], std::string(RECENT_LOG_READ_BLOCK - 1, 'z'));
    EXPECT_EQ(lines[0], "[2024-05-01T10:00:00Z] " + filler);
    // Taken as far as the broken start, the file gives nothing.
    EXPECT_EQ(recent_log_lines(scratch / "big.log", 1'000'000), Lines{});

    // Not a regular file: nothing, and no wait on a FIFO.
    ASSERT_EQ(::mkfifo((scratch / "fifo.log").c_str(), 0600), 0);
    EXPECT_EQ(recent_log_lines(scratch / "fifo.log", 3), Lines{});
    fs::create_directories(scratch / "dir.log");
    EXPECT_EQ(recent_log_lines(scratch / "dir.log", 3), Lines{});
}

TEST(RecentLogLines, LoopbackHttpEventsAreNotUserFacing) {
    const Lines lines = {
        "[t] http_request peer=127.0.0.1:5000 target=/",
        "[t] http_response PEER=[::1]:5000 status=200",
        "[t] http_request peer=192.168.1.20:5000 target=/",
        "[t] http_request_error peer=127.0.0.1:5000",
        "[t] receiver started",
    };
    EXPECT_EQ(filter_user_facing_log_lines(lines),
              (Lines{"[t] http_request peer=192.168.1.20:5000 target=/", "[t] http_request_error peer=127.0.0.1:5000",
                     "[t] receiver started"}));
}

}  // namespace
}  // namespace kestrova::diagnostics
