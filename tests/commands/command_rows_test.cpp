// The table's own rows over their real bodies: which commands exist, the folder picker's
// answers, the bodies that live with the table, and the failures of the blocking reads.

#include "commands/command_table.hpp"

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "commands/command_fixture.hpp"
#include "commands/kestrova_downloads.hpp"
#include "desktop/upkeep/transient_storage_prune.hpp"
#include "platform/recording_launcher.hpp"
#include "settings/desktop_settings.hpp"

namespace kestrova::commands {
namespace {

using ::testing::StartsWith;

class AnsweringPicker final : public desktop::FolderPicker {
public:
    Result<std::optional<std::filesystem::path>> pick_folder(
        std::string_view title, const std::optional<std::filesystem::path>& start_folder) override {
        titles.emplace_back(title);
        starts.push_back(start_folder);
        return answer;
    }

    Result<std::optional<std::filesystem::path>> answer = std::nullopt;
    std::vector<std::string> titles;
    std::vector<std::optional<std::filesystem::path>> starts;
};

// An invocation the shell must reject, naming the key with the reader's reason.
struct Rejection {
    std::string command;
    nlohmann::json args;
    std::string key;
    std::string reason;
};

class RowTest : public testing::CommandTest {
protected:
    RowTest() {
        picker = &folder_picker;
        launcher = &recording;
    }

    void expect_rejected(const std::vector<Rejection>& cases) {
        for (const Rejection& c : cases) {
            const auto invocation = call(c.command, c.args);
            ASSERT_TRUE(invocation.handled && invocation.answer) << c.command;
            EXPECT_THAT(invocation.error(),
                        StartsWith(fmt::format("invalid args `{}` for command `{}`: {}", c.key, c.command, c.reason)))
                << c.command << " " << c.args.dump();
        }
    }

    AnsweringPicker folder_picker;
    testing::RecordingLauncher recording;
};

TEST(CommandRows, EveryExistingBodyHasOneRowOfItsMode) {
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
        {"receiver_probe", CommandMode::sync},
        {"refresh_backup_space_pairing", CommandMode::sync},
        {"set_backup_space_pairing_invitation", CommandMode::sync},
        {"receiver_pairing_metadata", CommandMode::sync},
        {"revoke_backup_space_device", CommandMode::sync},
        {"receiver_revoke_device", CommandMode::sync},
        {"receiver_devices", CommandMode::sync},
        {"receiver_library_summary", CommandMode::sync},
        {"receiver_library_resources", CommandMode::sync},
        {"receiver_library_discovery_refresh", CommandMode::sync},
        {"receiver_library_discovery_cancel", CommandMode::sync},
        {"receiver_cleanup_events", CommandMode::sync},
        {"receiver_library_audit", CommandMode::async_blocking},
        {"receiver_resource_audit", CommandMode::sync},
        {"receiver_resource_thumbnail", CommandMode::async_blocking},
        {"receiver_video_preview_source", CommandMode::async_blocking},
        {"get_backup_directory_access", CommandMode::sync},
        {"grant_backup_directory_access", CommandMode::async},
        {"revoke_backup_directory_access", CommandMode::sync},
        {"open_filesystem_path", CommandMode::sync},
        {"open_filesystem_file", CommandMode::sync},
        {"reveal_filesystem_file", CommandMode::sync},
        {"open_platform_settings", CommandMode::sync},
        {"open_kestrova_downloads", CommandMode::sync},
        {"kestrova_log_storage_summary", CommandMode::sync},
        {"clear_kestrova_logs", CommandMode::sync},
        {"backup_space_recent_logs", CommandMode::sync},
        {"export_backup_space_logs", CommandMode::async},
        {"receiver_export_diagnostics", CommandMode::sync},
        {"network_performance_diagnostics", CommandMode::sync},
    };
    std::vector<std::pair<std::string, CommandMode>> rows;
    std::set<std::string_view> names;
    for (const CommandRow& row : command_rows()) {
        rows.emplace_back(std::string(row.name), row.mode);
        EXPECT_TRUE(names.insert(row.name).second) << "two rows named " << row.name;
        EXPECT_TRUE(row.mode != CommandMode::async_blocking || row.blocking_failure) << row.name;
    }
    EXPECT_EQ(rows, expected);
}

TEST_F(RowTest, ChoosingAFolderAnswersItsPathNullWhenCancelledAndNeedsThePicker) {
    const auto cancelled = call("choose_backup_directory", {{"title", "   "}});
    ASSERT_TRUE(cancelled.answer && *cancelled.answer) << cancelled.error();
    EXPECT_EQ(cancelled.value(), nullptr);
    EXPECT_EQ(folder_picker.titles, std::vector<std::string>{"Choose a Kestrova backup directory"});

    folder_picker.answer = std::optional<std::filesystem::path>(scratch / "chosen");
    EXPECT_EQ(call("choose_backup_directory", {{"title", nullptr}, {"spaceId", nullptr}}).value(),
              (scratch / "chosen").string());
    EXPECT_EQ(folder_picker.starts.back(), std::nullopt);

    EXPECT_EQ(call("choose_backup_directory", {{"spaceId", "nowhere"}}).error(), "backup space is not configured");
    EXPECT_EQ(folder_picker.titles.size(), 2u);

    picker = nullptr;
    EXPECT_EQ(call("choose_backup_directory").error(), FOLDER_PICKER_UNAVAILABLE);
    EXPECT_EQ(call("grant_backup_directory_access", {{"spaceId", "s"}, {"clientDeviceId", "phone"}}).error(),
              FOLDER_PICKER_UNAVAILABLE);
}

// Answers every showing with a cancel and counts them.
class CancellingSavePanel final : public desktop::SavePanel {
public:
    Result<std::optional<desktop::SavePanelChoice>> choose_save_path(const desktop::SavePanelRequest&) override {
        ++shown;
        return std::optional<desktop::SavePanelChoice>();
    }
    int shown = 0;
};

TEST_F(RowTest, DiagnosticsRowsRejectBadArgumentsBeforeTheirBodiesRun) {
    CancellingSavePanel panel;
    save_panel = &panel;
    const nlohmann::json url = "https://127.0.0.1:9";
    const std::vector<Rejection> cases = {
        {"receiver_export_diagnostics", {{"baseUrl", url}, {"limit", -1}}, "limit",
         "invalid value: integer `-1`, expected u32"},
        {"receiver_export_diagnostics", {{"baseUrl", url}, {"limit", "10"}}, "limit",
         "invalid type: string \"10\", expected u32"},
        {"receiver_export_diagnostics", {{"baseUrl", url}, {"offset", 4294967296u}}, "offset",
         "invalid value: integer `4294967296`, expected u32"},
        {"receiver_export_diagnostics", {{"baseUrl", url}, {"resourceKind", 1}, {"limit", -1}}, "resourceKind",
         "invalid type: integer `1`, expected a string"},
        {"receiver_export_diagnostics", {{"limit", 5}}, "baseUrl",
         "command receiver_export_diagnostics missing required key baseUrl"},
        {"backup_space_recent_logs", nlohmann::json::object(), "spaceId",
         "command backup_space_recent_logs missing required key spaceId"},
        {"export_backup_space_logs", {{"spaceId", 7}}, "spaceId", "invalid type: integer `7`, expected a string"},
    };
    expect_rejected(cases);
    EXPECT_EQ(panel.shown, 0);

    // Null filters give none and the body runs: no desktop session with that receiver.
    EXPECT_EQ(call("receiver_export_diagnostics", {{"baseUrl", url}, {"status", nullptr}, {"limit", nullptr}}).error(),
              "desktop UI is not authorized with the receiver");
    EXPECT_EQ(call("backup_space_recent_logs", {{"spaceId", "nowhere"}}).error(), "backup space is not configured");
    EXPECT_EQ(call("export_backup_space_logs", {{"spaceId", "nowhere"}}).error(), "backup space is not configured");
    EXPECT_EQ(panel.shown, 0);
    save_panel = nullptr;
    EXPECT_EQ(call("export_backup_space_logs", {{"spaceId", "nowhere"}}).error(), SAVE_PANEL_UNAVAILABLE);
}

TEST_F(RowTest, LibraryRowsRejectBadArgumentsBeforeTheirBodiesRun) {
    const nlohmann::json url = "https://127.0.0.1:9";
    const std::vector<Rejection> cases = {
        {"receiver_library_resources", {{"baseUrl", url}, {"limit", -1}}, "limit",
         "invalid value: integer `-1`, expected u32"},
        {"receiver_library_resources", {{"baseUrl", url}, {"limit", "10"}}, "limit",
         "invalid type: string \"10\", expected u32"},
        // The cursor comes after the filters it shares with the diagnostics bundle.
        {"receiver_library_resources", {{"baseUrl", url}, {"cursor", 5}, {"sort", false}}, "sort",
         "invalid type: boolean `false`, expected a string"},
        {"receiver_library_resources", {{"baseUrl", url}, {"cursor", 5}}, "cursor",
         "invalid type: integer `5`, expected a string"},
        {"receiver_library_resources", {{"limit", 5}}, "baseUrl",
         "command receiver_library_resources missing required key baseUrl"},
        {"receiver_probe", nlohmann::json::object(), "baseUrl", "command receiver_probe missing required key baseUrl"},
        {"revoke_backup_space_device", {{"spaceId", "s"}}, "clientDeviceId",
         "command revoke_backup_space_device missing required key clientDeviceId"},
        {"receiver_revoke_device", {{"baseUrl", url}, {"clientDeviceId", 7}}, "clientDeviceId",
         "invalid type: integer `7`, expected a string"},
        {"receiver_cleanup_events", {{"baseUrl", url}, {"offset", -3}}, "offset",
         "invalid value: integer `-3`, expected u32"},
        {"receiver_library_audit", {{"baseUrl", url}, {"cancel", "yes"}}, "cancel",
         "invalid type: string \"yes\", expected a boolean"},
        {"receiver_library_audit", {{"baseUrl", url}, {"auditId", 3}, {"limit", -1}}, "limit",
         "invalid value: integer `-1`, expected u32"},
        {"receiver_resource_audit", {{"baseUrl", url}, {"resourceId", "r"}}, "uploadId",
         "command receiver_resource_audit missing required key uploadId"},
        {"receiver_resource_thumbnail", {{"resourceId", "r"}}, "finalPath",
         "command receiver_resource_thumbnail missing required key finalPath"},
        {"receiver_resource_thumbnail", {{"resourceId", "r"}, {"finalPath", "/x"}, {"expanded", "true"}}, "expanded",
         "invalid type: string \"true\", expected a boolean"},
        // The arguments come before the window.
        {"receiver_video_preview_source", {{"baseUrl", url}}, "resourceId",
         "command receiver_video_preview_source missing required key resourceId"},
    };
    expect_rejected(cases);

    // Null optional keys give none and the bodies run: no desktop session with that receiver.
    for (const char* command : {"receiver_library_resources", "receiver_cleanup_events", "receiver_library_audit"}) {
        EXPECT_EQ(call(command, {{"baseUrl", url}, {"limit", nullptr}, {"offset", nullptr}, {"cursor", nullptr},
                                 {"deviceId", nullptr}, {"auditId", nullptr}, {"cancel", nullptr}})
                      .error(),
                  "desktop UI is not authorized with the receiver")
            << command;
    }
    EXPECT_EQ(call("receiver_probe", {{"baseUrl", "ftp://127.0.0.1:1"}}).error(),
              "receiver URL must start with http:// or https://");
    EXPECT_EQ(call("revoke_backup_space_device", {{"spaceId", "nowhere"}, {"clientDeviceId", "phone-1"}}).error(),
              "backup space is not configured");
    const auto thumbnail = call("receiver_resource_thumbnail", {{"resourceId", " r-1 "}, {"finalPath", "  "}});
    EXPECT_EQ(thumbnail.value(), (nlohmann::json{{"resource_id", "r-1"}, {"data_url", nullptr},
                                                 {"reason", "resource does not have a finalized backup path"}}));
    EXPECT_EQ(call("receiver_video_preview_source", {{"baseUrl", url}, {"resourceId", "r-1"}}).error(),
              CALLING_WINDOW_UNAVAILABLE);
}

TEST_F(RowTest, BlockingRowsThatCannotRunSayWhichWorkFailed) {
    state->tasks.stop();
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"desktop_settings", "unable to read desktop settings: task was cancelled"},
        {"backup_space_local_statuses", "unable to read backup space statuses: task was cancelled"},
        {"receiver_library_audit", "library audit task failed: task was cancelled"},
        {"receiver_resource_thumbnail", "thumbnail task failed: task was cancelled"},
        {"receiver_video_preview_source", "video preview task failed: task was cancelled"},
    };
    for (const auto& [command, text] : cases) EXPECT_EQ(call(command).error(), text) << command;
}

TEST_F(RowTest, LogStorageAndTheNetworkCheckAnswerOnAnEmptyHome) {
    const nlohmann::json empty = {{"path", desktop::logs_directory().string()}, {"bytes", 0}, {"file_count", 0}};
    EXPECT_EQ(call("kestrova_log_storage_summary", {{"ignored", 1}}).value(), empty);
    EXPECT_EQ(call("clear_kestrova_logs").value(), empty);
    const nlohmann::json network = call("network_performance_diagnostics").value();
    EXPECT_EQ(network.value("platform", ""), "linux") << network.dump();
    EXPECT_TRUE(network.contains("connection_type")) << network.dump();
}

TEST_F(RowTest, TheDownloadPageIsTheBuildsSite) {
    EXPECT_EQ(kestrova_downloads_address(), "https://" KESTROVA_WEBSITE_HOST "/#download");
    EXPECT_EQ(call("open_kestrova_downloads").value(), nullptr);
    ASSERT_EQ(recording.started.size(), 1u);
    EXPECT_EQ(recording.started[0], (testing::Argv{"xdg-open", kestrova_downloads_address()}));

    recording.start_error = "No such file or directory (os error 2)";
    EXPECT_EQ(call("open_kestrova_downloads").error(), "unable to open path: No such file or directory (os error 2)");
}

TEST_F(RowTest, BlockingReadsAnswerTheirRecordsOrTheReadsText) {
    // No settings file: the defaults, and no spaces to report.
    const auto defaults = call("desktop_settings");
    ASSERT_TRUE(defaults.answer && *defaults.answer) << defaults.error();
    EXPECT_EQ(defaults.value(), settings::desktop_settings_value(settings::DesktopSettings::defaults()));
    EXPECT_EQ(call("backup_space_local_statuses").value(), nlohmann::json::array());
    EXPECT_EQ(call("desktop_status").value()["desktop_name"], "Kestrova Desktop");

    // A broken file fails the settings read; the statuses fall back to the defaults.
    std::filesystem::create_directories(settings::settings_file_path().parent_path());
    std::ofstream(settings::settings_file_path()) << "{\"archive_rule\": 5}";
    EXPECT_THAT(call("desktop_settings").error(), StartsWith("unable to parse desktop settings: invalid type"));
    EXPECT_EQ(call("backup_space_local_statuses").value(), nlohmann::json::array());
}

}  // namespace
}  // namespace kestrova::commands
