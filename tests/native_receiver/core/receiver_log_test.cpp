/*
 * Tests the receiver log by appending events to a scratch folder and comparing two outputs
 * exactly: a prefixed line on stderr and a time-stamped line in a file under the backup root. Most
 * cases go through a helper that captures stderr around one append at a fixed time, then read the
 * file back from disk. The deferral and concurrency tests call the append directly, since they
 * need one capture to span several calls or threads. Throughout, stderr must get its line even
 * when the file can't be written, and one event must stay one line.
 */
#include "native_receiver/core/receiver_log.hpp"

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/backup_volume.hpp"
#include "common/fault_injection.hpp"
#include "native_receiver/core/timestamped_log.hpp"
#include "support/scratch_folder.hpp"

namespace kestrova::native_receiver {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;
using kestrova::testing::ScratchFolder;

// A fixed time lets the tests compare whole stamped lines as literal text; one second later must
// print as 09:30:01Z.
const Clock::time_point NOW{std::chrono::seconds(1714555800)};  // 2024-05-01T09:30:00Z

// Binary mode keeps line endings as they are on disk. A file that can't be opened reads as an
// empty string, so callers see a missing log as having no content.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The final newline adds no empty element: "a\nb\n" gives {"a", "b"}, and empty text gives an
// empty vector. An unterminated last line is still returned, so checks on the closing newline
// compare the raw text instead.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The stderr line of one append, and what it left in the backup root.
std::string append_capturing_stderr(const fs::path& root,
                                    const std::optional<backup_volume::VolumeUuid>& uuid,
                                    std::string_view message, Clock::time_point now = NOW) {
    ::testing::internal::CaptureStderr();
    append_receiver_log_at(root, uuid, message, now);
    // This ends the capture started above as well as returning its text, so each call must pair
    // the two.
    return ::testing::internal::GetCapturedStderr();
}

TEST(EscapeLogMessage, ControlCharactersCannotStartALine) {
    using namespace std::string_literals;
    // The messages are std::string because one holds a NUL: the s suffix keeps all 7 bytes of
    // "nul\0end", where a plain literal would stop at "nul". The two-byte cases mark the edge of
    // the control range: C2 85 and C2 9B are U+0085 and U+009B and get escaped, while C2 A0 is
    // U+00A0 and stays.
    const struct {
        std::string message;
        std::string written;
    } cases[] = {
        {"pair_device_replay client_device_id=abc result=accepted",
         "pair_device_replay client_device_id=abc result=accepted"},
        {"upload_failed error=x\n[2024-05-01T09:30:00Z] forged", "upload_failed error=x\\n[2024-05-01T09:30:00Z] forged"},
        {"a\r\nb", "a\\r\\nb"},
        {"tab\there", "tab\\there"},
        {"nul\0end"s, "nul\\u0000end"},
        {"\x1b[31mred", "\\u001b[31mred"},
        {"del\x7f", "del\\u007f"},
        {"next line \xc2\x85 csi \xc2\x9b", "next line \\u0085 csi \\u009b"},
        {"caf\xc3\xa9 \xc2\xa0 \xe2\x80\xa8", "caf\xc3\xa9 \xc2\xa0 \xe2\x80\xa8"},  // é, NBSP, U+2028 kept
        {"bad \xff byte", "bad \xef\xbf\xbd byte"},
        {"path=C:\\photos\\n", "path=C:\\photos\\n"},  // backslashes as they are
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(escape_log_message(c.message), c.written) << c.message;
}

TEST(ReceiverLog, WritesTheStampedLineAndTheStderrLine) {
    ScratchFolder root;
    const auto err = append_capturing_stderr(
        root.path(), std::nullopt, "pair_device_replay client_device_id=abc result=accepted");
    EXPECT_EQ(err, "[Kestrova Receiver] pair_device_replay client_device_id=abc result=accepted\n");

    const auto log = receiver_log_path(root.path());
    EXPECT_EQ(log, root / ".kestrova" / "logs" / "receiver.log");
    EXPECT_EQ(read_file(log),
              "[2024-05-01T09:30:00Z] pair_device_replay client_device_id=abc result=accepted\n");
    // Upkeep skips a log that did not exist yet; the second append runs it.
    const auto marker = timestamped_log_marker_path(log);
    EXPECT_FALSE(fs::exists(marker));

    const auto second = append_capturing_stderr(root.path(), std::nullopt,
                                                "upload_failed error=disk\nforged=1",
                                                NOW + std::chrono::seconds(1));
    // The newline inside the message comes out as a backslash and an n, so "forged=1" can't pass
    // for an event of its own in either output.
    EXPECT_EQ(second, "[Kestrova Receiver] upload_failed error=disk\\nforged=1\n");
    EXPECT_TRUE(fs::exists(marker));
    EXPECT_EQ(lines_of(read_file(log)),
              (std::vector<std::string>{
                  "[2024-05-01T09:30:00Z] pair_device_replay client_device_id=abc result=accepted",
                  "[2024-05-01T09:30:01Z] upload_failed error=disk\\nforged=1"}));
}

TEST(ReceiverLog, AnUnavailableFolderGetsOnlyTheStderrLine) {
    ScratchFolder scratch;
    const auto missing = scratch / "unplugged";
    EXPECT_EQ(append_capturing_stderr(missing, std::nullopt, "listener_failed error=x"),
              "[Kestrova Receiver] listener_failed error=x\n");
    // The append must not create the missing root, or log files would land in a plain folder where
    // the volume is expected.
    EXPECT_FALSE(fs::exists(missing));

    // A volume other than the recorded one (or one without identity) is never written to.
    const backup_volume::VolumeUuid other = {0xde, 0xad, 0xbe, 0xef, 0xde, 0xad, 0xbe, 0xef,
                                             0xde, 0xad, 0xbe, 0xef, 0xde, 0xad, 0xbe, 0xef};
    // This folder exists and is writable, so the volume check alone has to stop the write.
    EXPECT_EQ(append_capturing_stderr(scratch.path(), other, "listener_failed error=y"),
              "[Kestrova Receiver] listener_failed error=y\n");
    EXPECT_FALSE(fs::exists(scratch / ".kestrova"));
}

TEST(ReceiverLog, WritesWhileTheFolderIsOnTheRecordedVolume) {
    ScratchFolder root;
    auto uuid = backup_volume::volume_uuid(root.path());
    // Both layers are tested: whether the lookup gave a result, and whether that result holds an
    // identity. Without one there is nothing to match against.
    if (!uuid || !*uuid) GTEST_SKIP() << "the scratch folder's volume has no identity";
    append_capturing_stderr(root.path(), *uuid, "store_repaired");
    EXPECT_EQ(read_file(receiver_log_path(root.path())), "[2024-05-01T09:30:00Z] store_repaired\n");
}

TEST(ReceiverLog, AFileThatCannotBeOpenedStillLeavesTheStderrLine) {
    ScratchFolder root;
    std::string err;
    {
        // The inner block limits the fault to the append, so the checks below run with it lifted.
        sys::FaultScope fail_opens(sys::Op::open, 1, EACCES, /*sticky=*/true);
        err = append_capturing_stderr(root.path(), std::nullopt, "upload_chunk_failed");
    }
    EXPECT_EQ(err, "[Kestrova Receiver] upload_chunk_failed\n");
    EXPECT_FALSE(fs::exists(receiver_log_path(root.path())));
}

TEST(ReceiverLog, DeferredLinesKeepTheirPlaceAndAreWrittenWhenTheScopeEnds) {
    ScratchFolder root;
    const auto log = receiver_log_path(root.path());
    // These appends take no explicit time, so the stamps vary and only the text after "] " is
    // compared. The file is read again on each call, which lets one lambda observe every stage.
    const auto events = [&] {
        std::vector<std::string> out;
        for (const auto& line : lines_of(read_file(log))) out.push_back(line.substr(line.find("] ") + 2));
        return out;
    };
    ::testing::internal::CaptureStderr();
    {
        const DeferredReceiverLog deferred;
        append_receiver_log(root.path(), std::nullopt, "first");
        EXPECT_FALSE(fs::exists(log));
        // Another thread's append writes what was queued before it, in its place.
        std::thread([&] { append_receiver_log(root.path(), std::nullopt, "second"); }).join();
        EXPECT_EQ(events(), (std::vector<std::string>{"first", "second"}));
        append_receiver_log(root.path(), std::nullopt, "third");
        {
            const DeferredReceiverLog nested;
            append_receiver_log(root.path(), std::nullopt, "fourth");
        }
        EXPECT_EQ(events().size(), 2u);  // only the outermost scope writes
        // An explicit write empties the queue but doesn't end the deferral: "fifth", appended
        // next, stays out of the file until the outer scope closes.
        write_deferred_receiver_log();
        EXPECT_EQ(events(), (std::vector<std::string>{"first", "second", "third", "fourth"}));
        append_receiver_log(root.path(), std::nullopt, "fifth");
        EXPECT_EQ(events().size(), 4u);
    }
    EXPECT_EQ(events(), (std::vector<std::string>{"first", "second", "third", "fourth", "fifth"}));
    // The capture spans the whole scope, so this proves the order of the stderr lines, not when
    // each was emitted.
    EXPECT_EQ(lines_of(::testing::internal::GetCapturedStderr()),
              (std::vector<std::string>{"[Kestrova Receiver] first", "[Kestrova Receiver] second",
                                        "[Kestrova Receiver] third", "[Kestrova Receiver] fourth",
                                        "[Kestrova Receiver] fifth"}));
}

TEST(ReceiverLog, ConcurrentAppendsWriteWholeLines) {
    ScratchFolder root;
    constexpr int threads = 8;
    constexpr int per_thread = 50;
    ::testing::internal::CaptureStderr();
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t) {
        // The thread number is captured by value because the loop goes on changing it; the folder
        // is shared by reference and outlives the threads, which are joined below.
        writers.emplace_back([&, t] {
            for (int n = 0; n < per_thread; ++n) {
                append_receiver_log(root.path(), std::nullopt,
                                    fmt::format("http_request thread={} n={} {}", t, n,
                                                std::string(200, 'p')));
            }
        });
    }
    for (auto& writer : writers) writer.join();
    const auto err = lines_of(::testing::internal::GetCapturedStderr());
    const auto file = lines_of(read_file(receiver_log_path(root.path())));

    // ASSERT_NE returns from this lambda only, so a failure here doesn't stop the rest of the
    // test.
    const auto check = [&](const std::vector<std::string>& lines, std::string_view prefix_end) {
        std::set<std::string> seen;
        for (const auto& line : lines) {
            const auto body = line.find(prefix_end);
            ASSERT_NE(body, std::string::npos) << line;
            const auto event = line.substr(body + prefix_end.size());
            EXPECT_TRUE(event.starts_with("http_request thread=")) << line;
            EXPECT_TRUE(event.ends_with(std::string(200, 'p'))) << line;
            seen.insert(event);
        }
        // Each thread and n pair is unique, so 8 threads of 50 appends must leave 400 distinct
        // events; a lost line lowers the count.
        EXPECT_EQ(seen.size(), static_cast<size_t>(threads * per_thread));
    };
    check(file, "] ");
    for (const auto& line : file) EXPECT_TRUE(log_line_timestamp_secs(line).has_value()) << line;
    std::vector<std::string> ours;
    // Other output may share stderr, so only prefixed lines are kept. A line whose start was
    // broken up is dropped here and then shows as a count below 400.
    for (const auto& line : err) {
        if (line.starts_with(RECEIVER_LOG_STDERR_PREFIX)) ours.push_back(line);
    }
    check(ours, RECEIVER_LOG_STDERR_PREFIX);
}

}  // namespace
}  // namespace kestrova::native_receiver
