// The log export of a space whose receiver logged a real upload, to destinations a scripted
// save panel answers: the nine-line header, every retained line once, redacted, nothing secret.

#include "desktop/diagnostics/backup_space_log_export.hpp"

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json_record.hpp"
#include "desktop/diagnostics/two_spaces_fixture.hpp"
#include "support/text_files.hpp"
#include "diagnostics/recent_log_lines.hpp"

namespace kestrova::desktop {
namespace {

namespace fs = std::filesystem;
using testing::read_text_file;

// Records what it was shown and answers as told.
class ScriptedSavePanel final : public SavePanel {
public:
    // Requests are kept in call order, so a test can check the title and the proposed name, or
    // that no panel was opened.
    Result<std::optional<SavePanelChoice>> choose_save_path(const SavePanelRequest& request) override {
        shown.push_back(request);
        return answer;
    }
    // The default is a success without a choice, which is how a cancelled panel answers;
    // CancelsAndRefusals relies on it for its first export.
    Result<std::optional<SavePanelChoice>> answer = std::optional<SavePanelChoice>();
    std::vector<SavePanelRequest> shown;
};

// A newline at the end of the text adds no empty last line, so the size can be compared exactly
// with ten plus line_count.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::stringstream stream(text);
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    return lines;
}

class LogExportCommand : public testing::TwoSpacesTest {
protected:
    // The test framework builds a new fixture for each test, so the panel starts out cancelling
    // and with nothing shown.
    ScriptedSavePanel panel;
};

TEST_F(LogExportCommand, WritesTheCompleteRedactedLogUnderItsHeader) {
    const fs::path logs = logs_of("space-1");
    // The 2020 line lies outside the 24-hour retention and has to disappear. The 2030 stamps put
    // the other two lines after those the receiver wrote itself, and the checks on the last two
    // lines depend on that.
    std::ofstream(logs / "receiver-migrated-1.log") << "[2020-01-01T00:00:00Z] expired long ago\n"
                                                    << "[2030-01-01T00:00:00Z] migrated line token=abc\n";
    // The third source file beside the receiver's own log and the migrated one. Its name comes
    // first in the source list, yet its line comes last in the body, because lines are merged by
    // time and not by file.
    std::ofstream(logs / "network-performance.log") << "[2030-01-01T00:00:01Z] connection_type=wifi\n";
    fs::create_directories(scratch / "exports");
    // The chosen name has no extension, so the export is expected at support.txt; "empty.log" in
    // the last test keeps the extension it has.
    panel.answer = std::optional<SavePanelChoice>(scratch / "exports" / "support");

    const auto exported = export_backup_space_logs("space-1", panel);
    ASSERT_TRUE(exported) << exported.error();
    // The outer result tells failure from success, the optional inside it a cancel from an export.
    // Both have to hold before the double dereference below.
    ASSERT_TRUE(*exported);
    ASSERT_EQ(panel.shown.size(), 1u);
    EXPECT_EQ(panel.shown[0].title, "Export Kestrova Logs");
    // The stamp in the proposed name is derived from the same generated_at that the header and the
    // returned record carry.
    EXPECT_EQ(panel.shown[0].proposed_name,
              fmt::format("Kestrova-complete-logs-{}.txt", diagnostics::log_export_stamp((*exported)->generated_at)));
    EXPECT_EQ(panel.shown[0].filter_name, "Text log");
    EXPECT_EQ(panel.shown[0].filter_extensions, std::vector<std::string>{"txt"});

    const fs::path written = scratch / "exports" / "support.txt";
    EXPECT_EQ((*exported)->path, written.string());
    EXPECT_EQ((*exported)->space_id, "space-1");
    EXPECT_EQ((*exported)->source_file_count, 3u);
    const std::string text = read_text_file(written);
    const auto lines = lines_of(text);
    // Guards the fixed indexes below: 0 to 8 are the header, 9 is the blank line, and the log
    // itself starts at 10.
    ASSERT_GT(lines.size(), 10u);
    EXPECT_EQ(lines[0], "Kestrova Desktop complete retained logs");
    EXPECT_EQ(lines[1], "backup_space=[selected backup space]");
    // The header is redacted as well; the returned record above still has the plain "space-1".
    EXPECT_EQ(lines[2], "backup_space_id=id:7");
    EXPECT_EQ(lines[3], "source=network-performance.log, receiver-migrated-1.log, receiver.log");
    EXPECT_EQ(lines[4], "generated_at=" + (*exported)->generated_at);
    EXPECT_EQ(lines[5], "retention_hours=24");
    EXPECT_EQ(lines[6], "redacted=true");
    EXPECT_EQ(lines[7], "source_file_count=3");
    EXPECT_EQ(lines[8], fmt::format("line_count={}", (*exported)->line_count));
    EXPECT_EQ(lines[9], "");
    // line_count leaves out the header and the blank line.
    EXPECT_EQ(lines.size(), 10 + (*exported)->line_count);
    EXPECT_EQ(lines.back(), "[2030-01-01T00:00:01Z] connection_type=wifi") << "merged in time order";
    EXPECT_EQ(lines[lines.size() - 2], "[2030-01-01T00:00:00Z] migrated line token=[redacted]");
    EXPECT_EQ(text.find("expired long ago"), std::string::npos) << "the prune compacted it away first";
    // Unlike the recent-log view, the export keeps the loopback HTTP events, each line once.
    EXPECT_NE(text.find(" http_request "), std::string::npos);
    std::vector<std::string> body(lines.begin() + 10, lines.end());
    // The helper works in place, so it gets a copy. If the copy comes out equal to the body, the
    // export was already sorted and free of duplicates.
    std::vector<std::string> unique = body;
    diagnostics::dedupe_and_sort_log_lines(unique);
    EXPECT_EQ(body, unique);
    expect_no_secrets(text, "the export");

    // A second export over the same file replaces it whole.
    panel.answer = std::optional<SavePanelChoice>(SavePanelUrl{"file://" + written.string()});
    // This time the panel answers with a file URL, which has to lead to the same support.txt as
    // the plain path did.
    const auto again = export_backup_space_logs("space-1", panel);
    // When the panel was cancelled there is no error to read, hence the conditional in the
    // message.
    ASSERT_TRUE(again && *again) << (again ? "" : again.error());
    const std::string replaced = read_text_file(written);
    EXPECT_EQ(lines_of(replaced)[4], "generated_at=" + (*again)->generated_at);
    expect_no_secrets(replaced, "the second export");
}

TEST_F(LogExportCommand, CancelsAndRefusals) {
    // Cancelled: null and nothing written, the folder pruned all the same.
    std::ofstream(logs_of("space-2") / "kestrova-recent-logs-1.txt") << "legacy";
    const auto cancelled = export_backup_space_logs("space-2", panel);
    ASSERT_TRUE(cancelled) << cancelled.error();
    EXPECT_FALSE(*cancelled);
    EXPECT_FALSE(fs::exists(logs_of("space-2") / "kestrova-recent-logs-1.txt"));

    fs::create_directories(scratch / "exports");
    // The link gives the log folder a second path outside the space, so the refusal has to go by
    // the place a path resolves to and not by its spelling.
    fs::create_symlink(logs_of("space-2"), scratch / "exports" / "logs-link");
    // Each answer is paired with its full error text. The active log has a message of its own,
    // another file in the same folder gets the general one. A file URL that names a host counts as
    // another computer, and a failing panel gets the same prefix as an unusable choice.
    const std::vector<std::pair<Result<std::optional<SavePanelChoice>>, std::string>> answers = {
        {std::optional<SavePanelChoice>(logs_of("space-2") / "receiver.log"),
         "choose a location other than Kestrova's active log file"},
        {std::optional<SavePanelChoice>(scratch / "exports" / "logs-link" / "receiver.log"),
         "choose a location other than Kestrova's active log file"},
        {std::optional<SavePanelChoice>(logs_of("space-2") / "copy.txt"),
         "choose a location outside Kestrova's metadata folder"},
        {std::optional<SavePanelChoice>(SavePanelUrl{"file://nas/share/out.txt"}),
         "unable to use selected log export path: the chosen location is on another computer"},
        {fail("the portal is not running"), "unable to use selected log export path: the portal is not running"},
    };
    for (const auto& [answer, expected] : answers) {
        panel.answer = answer;
        const auto refused = export_backup_space_logs("space-2", panel);
        ASSERT_FALSE(refused) << expected;
        EXPECT_EQ(refused.error(), expected);
    }
    EXPECT_FALSE(fs::exists(logs_of("space-2") / "copy.txt"));

    // The cancel and the refusals above did open the panel, so the record is emptied before
    // checking that the next two calls do not.
    panel.shown.clear();
    EXPECT_EQ(export_backup_space_logs("space-9", panel).error(), "backup space is not configured");
    // Moving the folder away plays the unplugged drive. It comes last because the cases above need
    // the space in place.
    fs::rename(folder_of("space-2"), scratch / "unplugged");
    EXPECT_EQ(export_backup_space_logs("space-2", panel).error(),
              "The backup folder is unavailable. Connect the original drive or choose another folder.");
    EXPECT_TRUE(panel.shown.empty()) << "no panel for a space that cannot be exported";
}

TEST_F(LogExportCommand, ASpaceWithoutLogs) {
    // The whole folder goes, not just its files, and the export still succeeds with the header and
    // the blank line alone.
    fs::remove_all(logs_of("space-2"));
    fs::create_directories(scratch / "exports");
    panel.answer = std::optional<SavePanelChoice>(scratch / "exports" / "empty.log");
    const auto exported = export_backup_space_logs("space-2", panel);
    ASSERT_TRUE(exported && *exported) << (exported ? "" : exported.error());
    EXPECT_EQ((*exported)->line_count, 0u);
    EXPECT_EQ((*exported)->source_file_count, 0u);
    const auto lines = lines_of(read_text_file(scratch / "exports" / "empty.log"));
    ASSERT_EQ(lines.size(), 10u);
    // The source entry falls back to receiver.log although no file was read and the count is 0.
    EXPECT_EQ(lines[3], "source=receiver.log");
    EXPECT_EQ(lines[8], "line_count=0");
    expect_no_secrets(read_text_file(scratch / "exports" / "empty.log"), "the empty export");
    // Pins the names and the order of the JSON members; the doubled braces are fmt's way of
    // writing literal ones.
    EXPECT_EQ(json::write(**exported),
              fmt::format(R"({{"space_id":"space-2","generated_at":"{}","line_count":0,"source_file_count":0,"path":"{}"}})",
                          (*exported)->generated_at, (scratch / "exports" / "empty.log").string()));
}

}  // namespace
}  // namespace kestrova::desktop
