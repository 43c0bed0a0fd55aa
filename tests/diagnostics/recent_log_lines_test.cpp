// Reading back the newest receiver log lines of a backup space.

#include "diagnostics/recent_log_lines.hpp"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/scratch_folder.hpp"

namespace kestrova::diagnostics {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

TEST(RecentLogLines, LogPathsListMigratedLogsInOrder) {
    testing::ScratchFolder scratch;
    const fs::path logs = scratch / ".kestrova/logs";
    write_file(logs / "receiver-migrated-2.log", "b\n");
    write_file(logs / "receiver-migrated-1.log", "a\n");
    write_file(logs / "other.log", "c\n");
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
    write_file(scratch / "a.log", "x\na\n\nb  ");  // no final line feed; an empty line uses up the count
    EXPECT_EQ(recent_log_lines(scratch / "a.log", 3), (Lines{"a", "b"}));
    EXPECT_EQ(recent_log_lines(scratch / "a.log", 0), Lines{});
    EXPECT_EQ(recent_log_lines(scratch / "missing.log", 5), Lines{});
    write_file(scratch / "bad.log", "ok\n\xff\n");
    EXPECT_EQ(recent_log_lines(scratch / "bad.log", 5), Lines{});
}

TEST(RecentLogLines, FilesMergeInTimeOrderWithoutDuplicates) {
    testing::ScratchFolder scratch;
    write_file(scratch / "one.log", "[2024-05-01T10:00:02Z] later\n[2024-05-01T10:00:01Z] shared\nno stamp\n");
    write_file(scratch / "two.log", "[2024-05-01T10:00:01Z] shared\n[2024-05-01T10:00:00Z] first\n");
    const std::vector<fs::path> paths = {scratch / "one.log", scratch / "two.log"};
    EXPECT_EQ(recent_log_lines_paths(paths, 10), (Lines{"no stamp", "[2024-05-01T10:00:00Z] first",
                                                        "[2024-05-01T10:00:01Z] shared",
                                                        "[2024-05-01T10:00:02Z] later"}));
    // Each file gives its last two lines (one.log's first line is not among them); of the
    // merge the newest two stay, so the unstamped line is the first to go.
    EXPECT_EQ(recent_log_lines_paths(paths, 2),
              (Lines{"[2024-05-01T10:00:00Z] first", "[2024-05-01T10:00:01Z] shared"}));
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
