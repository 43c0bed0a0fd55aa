// The table's own rows over their real bodies: which commands exist, the folder picker's
// answers, the bodies that live with the table, and the failures of the blocking reads.

#include "commands/command_table.hpp"

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "commands/command_fixture.hpp"
#include "commands/kestrova_downloads.hpp"
#include "platform/recording_launcher.hpp"
#include "settings/desktop_settings.hpp"

namespace kestrova::commands {
namespace {

using ::testing::StartsWith;

// Stands in for the desktop's folder dialog without showing one: each request is recorded and
// answered at once with whatever the test last put into answer. Element i of titles and of starts
// belong to the same request.
class AnsweringPicker final : public desktop::FolderPicker {
public:
    Result<std::optional<std::filesystem::path>> pick_folder(
        std::string_view title, const std::optional<std::filesystem::path>& start_folder) override {
        // The title arrives as a view, so it is copied into a string that is still valid when the
        // test looks at it later.
        titles.emplace_back(title);
        starts.push_back(start_folder);
        return answer;
    }

    // A success holding nullopt means that the user cancelled, which differs from an error. It is
    // the starting value, so a test that sets nothing sees a cancelled dialog.
    Result<std::optional<std::filesystem::path>> answer = std::nullopt;
    std::vector<std::string> titles;
    std::vector<std::optional<std::filesystem::path>> starts;
};

class RowTest : public testing::CommandTest {
protected:
    // The members are built before this body runs, so the fixture is given pointers to finished
    // objects. Commands made through call() then reach the test's picker and launcher, and a test
    // can set picker to null to take the dialog away.
    RowTest() {
        picker = &folder_picker;
        launcher = &recording;
    }

    AnsweringPicker folder_picker;
    testing::RecordingLauncher recording;
};

TEST(CommandRows, EveryExistingBodyHasOneRowOfItsMode) {
    // The list is in the table's own order. It is compared as a whole vector below, so a moved row
    // fails the test just as a missing, added or differently run one does.
    const std::vector<std::pair<std::string, CommandMode>> expected = {
        {"desktop_name", CommandMode::sync},
        {"desktop_status", CommandMode::sync},
        {"desktop_settings", CommandMode::async_blocking},
        {"save_desktop_settings", CommandMode::sync},
        {"choose_backup_directory", CommandMode::async},
        {"reset_receiver_for_backup_directory_change", CommandMode::sync},
        {"ensure_local_receiver", CommandMode::sync},
        {"ensure_backup_space_receiver", CommandMode::sync},
        {"remove_backup_space_receiver_session", CommandMode::sync},
        {"authorize_backup_space_desktop", CommandMode::sync},
        {"backup_space_local_statuses", CommandMode::async_blocking},
        {"refresh_backup_space_pairing", CommandMode::sync},
        {"set_backup_space_pairing_invitation", CommandMode::sync},
        {"receiver_pairing_metadata", CommandMode::sync},
        {"get_backup_directory_access", CommandMode::sync},
        {"grant_backup_directory_access", CommandMode::async},
        {"revoke_backup_directory_access", CommandMode::sync},
        {"open_filesystem_path", CommandMode::sync},
        {"open_filesystem_file", CommandMode::sync},
        {"reveal_filesystem_file", CommandMode::sync},
        {"open_platform_settings", CommandMode::sync},
        {"open_kestrova_downloads", CommandMode::sync},
    };
    std::vector<std::pair<std::string, CommandMode>> rows;
    std::set<std::string_view> names;
    for (const CommandRow& row : command_rows()) {
        rows.emplace_back(std::string(row.name), row.mode);
        // insert() gives false in second when the name is already in the set, so a repeated name
        // is reported by name rather than only as a difference between two long lists.
        EXPECT_TRUE(names.insert(row.name).second) << "two rows named " << row.name;
        // Reads as an implication: a row of mode async_blocking must carry a blocking_failure,
        // while rows of the other modes may leave it empty.
        EXPECT_TRUE(row.mode != CommandMode::async_blocking || row.blocking_failure) << row.name;
    }
    EXPECT_EQ(rows, expected);
}

TEST_F(RowTest, ChoosingAFolderAnswersItsPathNullWhenCancelledAndNeedsThePicker) {
    // A title of blanks counts as no title, so the dialog gets the default text checked below. The
    // picker still answers nullopt here, and the cancelled choice comes back as a successful JSON
    // null, not as an error.
    const auto cancelled = call("choose_backup_directory", {{"title", "   "}});
    // The first half asks whether an answer arrived at all, the second whether it is a success.
    // Only then may value() be read.
    ASSERT_TRUE(cancelled.answer && *cancelled.answer) << cancelled.error();
    EXPECT_EQ(cancelled.value(), nullptr);
    EXPECT_EQ(folder_picker.titles, std::vector<std::string>{"Choose a Kestrova backup directory"});

    folder_picker.answer = std::optional<std::filesystem::path>(scratch / "chosen");
    // A JSON null for spaceId is treated as if the argument were absent: the command succeeds, and
    // the picker receives no start folder.
    EXPECT_EQ(call("choose_backup_directory", {{"title", nullptr}, {"spaceId", nullptr}}).value(),
              (scratch / "chosen").string());
    EXPECT_EQ(folder_picker.starts.back(), std::nullopt);

    // An unknown space is refused before the dialog opens. The count stays at 2, from the
    // cancelled call and the successful one above.
    EXPECT_EQ(call("choose_backup_directory", {{"spaceId", "nowhere"}}).error(), "backup space is not configured");
    EXPECT_EQ(folder_picker.titles.size(), 2u);

    // Without a picker both commands that need one answer the same fixed text instead of waiting
    // for a dialog.
    picker = nullptr;
    EXPECT_EQ(call("choose_backup_directory").error(), FOLDER_PICKER_UNAVAILABLE);
    EXPECT_EQ(call("grant_backup_directory_access", {{"spaceId", "s"}, {"clientDeviceId", "phone"}}).error(),
              FOLDER_PICKER_UNAVAILABLE);
}

TEST_F(RowTest, TheDownloadPageIsTheBuildsSite) {
    // The host is a macro holding a string literal, so the compiler joins the three pieces into
    // one address.
    EXPECT_EQ(kestrova_downloads_address(), "https://" KESTROVA_WEBSITE_HOST "/#download");
    EXPECT_EQ(call("open_kestrova_downloads").value(), nullptr);
    // An assertion that ends the test, because the next line reads element 0.
    ASSERT_EQ(recording.started.size(), 1u);
    EXPECT_EQ(recording.started[0], (testing::Argv{"xdg-open", kestrova_downloads_address()}));

    // The launcher now refuses to start. The command must pass the system's text on unchanged
    // behind its own prefix.
    recording.start_error = "No such file or directory (os error 2)";
    EXPECT_EQ(call("open_kestrova_downloads").error(), "unable to open path: No such file or directory (os error 2)");
}

TEST_F(RowTest, BlockingReadsAnswerTheirRecordsOrTheReadsText) {
    // No settings file: the defaults, and no spaces to report.
    const auto defaults = call("desktop_settings");
    ASSERT_TRUE(defaults.answer && *defaults.answer) << defaults.error();
    // The expected value is built by the same conversion from the default settings, so a new
    // setting needs no change here.
    EXPECT_EQ(defaults.value(), settings::desktop_settings_value(settings::DesktopSettings::defaults()));
    EXPECT_EQ(call("backup_space_local_statuses").value(), nlohmann::json::array());
    EXPECT_EQ(call("desktop_status").value()["desktop_name"], "Kestrova Desktop");

    // A broken file fails the settings read; the statuses fall back to the defaults.
    std::filesystem::create_directories(settings::settings_file_path().parent_path());
    // The text is well-formed JSON, but a number stands where archive_rule has another type, so
    // the failure is about the type and not the syntax. The unnamed stream closes at the end of
    // the statement, so the file is complete before the next command reads it.
    std::ofstream(settings::settings_file_path()) << "{\"archive_rule\": 5}";
    EXPECT_THAT(call("desktop_settings").error(), StartsWith("unable to parse desktop settings: invalid type"));
    EXPECT_EQ(call("backup_space_local_statuses").value(), nlohmann::json::array());
}

}  // namespace
}  // namespace kestrova::commands
