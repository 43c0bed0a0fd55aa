// The logs view's command on two spaces whose receivers logged real uploads: the last ten
// minutes, without the desktop's loopback requests, at most 240 lines, every line redacted.

#include "desktop/diagnostics/backup_space_recent_logs.hpp"

#include <chrono>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/json_record.hpp"
#include "common/time.hpp"
#include "desktop/diagnostics/two_spaces_fixture.hpp"
#include "diagnostics/recent_log_lines.hpp"

namespace kestrova::desktop {
namespace {

namespace fs = std::filesystem;

class RecentLogs : public testing::TwoSpacesTest {
protected:
    void append(std::string_view id, const std::string& text) {
        // Append mode keeps what the receiver has written. The stream is a temporary, so it is
        // closed and flushed before the test goes on to call the command.
        std::ofstream(logs_of(id) / "receiver.log", std::ios::app) << text;
    }
    // A negative argument gives a time ahead of now: stamp(-3) lies three seconds in the future.
    static std::string stamp(int seconds_ago) {
        return fmt::format("[{}]", iso8601_at(std::chrono::system_clock::now() - std::chrono::seconds(seconds_ago)));
    }
};

TEST_F(RecentLogs, TheLastTenMinutesOfEachSpaceRedacted) {
    // 1200 seconds are twenty minutes, outside the ten-minute window, so the first line must be
    // missing from the result. The second is one second old and must stay, with its token and its
    // device name redacted.
    append("space-1", stamp(1200) + " old_event twenty minutes ago\n" + stamp(1) +
                          " pairing_probe token=s3cr3t-token device_name=Alice's iPhone\n");
    std::ofstream(logs_of("space-1") / "receiver-migrated-1.log") << stamp(2) << " migrated_event from=10.0.0.7\n";

    for (const std::string& id : space_ids) {
        // The id is padded with blanks, and the result has to carry it trimmed.
        const auto result = backup_space_recent_logs(" " + id + " ");
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(result->space_id, id);
        EXPECT_EQ(result->minutes, 10u);
        EXPECT_EQ(result->line_count, result->lines.size());
        EXPECT_TRUE(parse_iso8601_utc_seconds(result->generated_at));
        ASSERT_FALSE(result->lines.empty());

        // The searches run over the serialised result, so they cover what the caller receives and
        // not just the line list.
        const std::string text = json::write(*result);
        expect_no_secrets(text, id);
        EXPECT_NE(text.find("receiver started"), std::string::npos) << text;
        EXPECT_NE(text.find("finish_resource_start"), std::string::npos) << text;
        EXPECT_NE(text.find("backup_root=[local-path]"), std::string::npos) << text;
        for (const std::string& line : result->lines) {
            EXPECT_FALSE(diagnostics::is_internal_loopback_http_log(line)) << line;
            EXPECT_EQ(line.find("twenty minutes ago"), std::string::npos);
        }
        // The phone's own requests came from the loopback address too, so only their
        // non-HTTP events are shown; the raw log does hold the HTTP ones.
        std::ifstream raw(logs_of(id) / "receiver.log");
        const std::string raw_text((std::istreambuf_iterator<char>(raw)), std::istreambuf_iterator<char>());
        // Shows that the filter had something to remove; without such lines in the raw log the
        // loopback check above would prove nothing.
        EXPECT_NE(raw_text.find(" http_request "), std::string::npos);
    }
    const auto first = backup_space_recent_logs("space-1");
    ASSERT_TRUE(first);
    const std::string text = json::write(*first);
    // The searched text ends with the quote that closes the JSON string, so a leftover such as
    // "iPhone" after the redacted name would fail the match.
    EXPECT_NE(text.find("] pairing_probe token=[redacted] device_name=[redacted]\""), std::string::npos) << text;
    // This line stands in receiver-migrated-1.log, so finding it shows that migrated logs are read
    // too. The address loses its last part only.
    EXPECT_NE(text.find("] migrated_event from=10.0.0.xx\""), std::string::npos) << text;
}

TEST_F(RecentLogs, AtMost240LinesAndTheNewestKept) {
    // Stamped a moment ahead, so they are the newest lines whatever the receiver wrote.
    const std::string ahead = stamp(-3);
    std::string lines;
    // Of 300 lines the limit of 240 drops the first 60, n=000 to n=059, which leaves n=060 in
    // front and n=299 at the back. They share one stamp, and the zero-padded number makes text
    // order and writing order agree.
    for (int i = 0; i < 300; ++i) lines += fmt::format("{} bulk_event n={:03}\n", ahead, i);
    append("space-2", lines);
    const auto result = backup_space_recent_logs("space-2");
    ASSERT_TRUE(result) << result.error();
    ASSERT_EQ(result->line_count, 240u);
    EXPECT_NE(result->lines.back().find("bulk_event n=299"), std::string::npos);
    EXPECT_NE(result->lines.front().find("bulk_event n=060"), std::string::npos);
}

TEST_F(RecentLogs, UnknownAndUnavailableSpaces) {
    EXPECT_EQ(backup_space_recent_logs("space-9").error(), "backup space is not configured");
    fs::rename(folder_of("space-2"), scratch / "unplugged");
    EXPECT_EQ(backup_space_recent_logs("space-2").error(),
              "The backup folder is unavailable. Connect the original drive or choose another folder.");
    // Put back so that the rest tests a missing log folder alone: that is a success without lines,
    // whereas a missing backup folder is an error.
    fs::rename(scratch / "unplugged", folder_of("space-2"));
    fs::remove_all(logs_of("space-2"));
    const auto empty = backup_space_recent_logs("space-2");
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_EQ(empty->line_count, 0u);
}

}  // namespace
}  // namespace kestrova::desktop
