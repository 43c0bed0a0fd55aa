// The environment check against a running receiver, on a first start without a settings file,
// and with the configured drive gone.

#include "desktop/diagnostics/desktop_environment_check.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/json_record.hpp"
#include "common/time.hpp"
#include "desktop/diagnostics/two_spaces_fixture.hpp"
#include "desktop/upkeep/transient_storage_prune.hpp"

namespace kestrova::desktop {
namespace {

namespace fs = std::filesystem;

// The application's side, as the command wrapper hands it in: fixed sentences that show what
// they were given.
EnvironmentCheckServices scripted_services(diagnostics::BackgroundRuntimeFacts facts) {
    // The facts are captured by copy, so the callback stays usable after this function has
    // returned.
    return EnvironmentCheckServices{
        .background_runtime = [facts] { return facts; },
        .login_status = [] { return std::string("login status"); },
        .tray_status = [](bool keep, bool running) { return fmt::format("tray keep={} running={}", keep, running); },
        .sleep_status =
            [](bool warn, const diagnostics::BackgroundRuntimeFacts& seen) {
                // The count is taken from the facts passed in, so the sentence shows that the
                // check hands the runtime's facts on to this callback.
                return fmt::format("sleep warn={} uploads={}", warn, seen.active_upload_count);
            },
    };
}

// checked_at is the runtime's own time and comes back as background_runtime_checked_at; the
// report's checked_at is a separate value.
const diagnostics::BackgroundRuntimeFacts FACTS{.checked_at = "2024-05-01T10:00:00Z",
                                                .sleep_prevention_error = "no inhibitor",
                                                .active_upload_count = 2,
                                                .running = true,
                                                .sleep_prevention_active = false};

// Adds nothing to the fixture and just gives these tests a suite name of their own.
class EnvironmentCheckCommand : public testing::TwoSpacesTest {};

TEST_F(EnvironmentCheckCommand, ReportsTheFoldersTheReceiverAndTheRuntime) {
    // The surrounding blanks and the closing slash have to be gone from the report, where
    // receiver_url equals base_urls[0] again.
    const auto report = desktop_environment_check(" " + base_urls[0] + "/ ", scripted_services(FACTS));
    ASSERT_TRUE(report) << report.error();
    // ordered_json keeps the members in the order they were written. The plain json type sorts its
    // keys and would hide a change of order.
    const auto written = nlohmann::ordered_json::parse(json::write(*report));
    std::vector<std::string> keys;
    for (const auto& [key, member] : written.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{
                        "platform", "desktop_user_label", "backup_root", "diagnostics_directory", "logs_directory",
                        "settings_path", "receiver_url", "receiver_reachable", "receiver_status",
                        "local_network_guidance", "firewall_guidance", "autostart_status", "tray_status",
                        "sleep_warning_status", "background_runtime_running", "background_active_upload_count",
                        "sleep_prevention_active", "sleep_prevention_error", "background_runtime_checked_at",
                        "checked_at"}));
    EXPECT_EQ(report->platform, "linux");
    EXPECT_EQ(report->receiver_url, base_urls[0]);
    EXPECT_TRUE(report->receiver_reachable);
    EXPECT_EQ(report->receiver_status, "ok: kestrova-native-receiver");
    // The call names no space, and the folders reported are those of space-1.
    EXPECT_EQ(report->backup_root, folder_of("space-1").string());
    EXPECT_EQ(report->diagnostics_directory, (folder_of("space-1") / "diagnostics").string());
    EXPECT_EQ(report->logs_directory, logs_of("space-1").string());
    EXPECT_EQ(report->settings_path, settings::settings_file_path().string());
    // The reported folder has to exist by the time the check returns.
    EXPECT_TRUE(fs::is_directory(folder_of("space-1") / "diagnostics"));
    EXPECT_EQ(report->autostart_status, "login status");
    // running is taken from FACTS, as are the two uploads in the next sentence, so both callbacks
    // received the runtime's facts.
    EXPECT_EQ(report->tray_status, "tray keep=true running=true");
    EXPECT_EQ(report->sleep_warning_status, "sleep warn=true uploads=2");
    EXPECT_TRUE(report->background_runtime_running);
    EXPECT_EQ(report->background_active_upload_count, 2u);
    EXPECT_EQ(report->sleep_prevention_error, "no inhibitor");
    EXPECT_EQ(report->background_runtime_checked_at, "2024-05-01T10:00:00Z");
    EXPECT_TRUE(parse_iso8601_utc_seconds(report->checked_at));
    EXPECT_TRUE(report->desktop_user_label.find(" (uid ") != std::string::npos);
    EXPECT_TRUE(report->local_network_guidance.starts_with("Linux does not ask"));

    // Problems with the receiver go into the report.
    const auto public_host = desktop_environment_check("  https://example.com  ", scripted_services(FACTS));
    ASSERT_TRUE(public_host) << public_host.error();
    EXPECT_FALSE(public_host->receiver_reachable);
    EXPECT_EQ(public_host->receiver_url, "https://example.com");
    // A public host is turned down by the address rule. The stopped receiver below passes that
    // rule and fails at the request, hence the different wording.
    EXPECT_EQ(public_host->receiver_status,
              "receiver URL must use localhost, a private LAN IP address, or a .local host");
    // Stopped only now, because the first report needs this receiver to answer.
    receivers.lock().value()->at("space-1")->stop();
    const auto stopped = desktop_environment_check(base_urls[0], scripted_services(FACTS));
    ASSERT_TRUE(stopped) << stopped.error();
    EXPECT_FALSE(stopped->receiver_reachable);
    EXPECT_TRUE(stopped->receiver_status.starts_with("receiver request failed: ")) << stopped->receiver_status;
}

TEST_F(EnvironmentCheckCommand, AFirstStartWritesTheSettingsAndAMissingDriveCreatesNothing) {
    // The fixture has written settings; removing them makes the next check a first start.
    fs::remove(settings::settings_file_path());
    // Whether this address answers is not looked at here; the test is about files and folders.
    const auto first = desktop_environment_check("http://127.0.0.1:1", scripted_services({}));
    ASSERT_TRUE(first) << first.error();
    EXPECT_TRUE(fs::is_regular_file(settings::settings_file_path()));
    EXPECT_EQ(first->backup_root, settings::recommended_backup_root().string()) << "no spaces without settings";
    EXPECT_TRUE(fs::is_directory(logs_directory()));
    // The mask leaves out the set-id and sticky bits, so the comparison is about plain
    // permissions: the owner has full access, group and others have none.
    EXPECT_EQ(fs::status(logs_directory().parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
    // keep=true has to come from the default settings, as there was no file to read, and
    // running=false from the empty facts.
    EXPECT_EQ(first->tray_status, "tray keep=true running=false");

    settings::DesktopSettings settings = settings::DesktopSettings::defaults();
    // This path was never created, so it looks like a drive that is not connected.
    settings.backup_spaces.push_back(settings::BackupSpace{.id = "gone", .path = (scratch / "unplugged").string()});
    // The write has to succeed: otherwise the settings from the first start would remain, and with
    // no spaces in them the next check would not fail.
    ASSERT_TRUE(settings::write_desktop_settings(settings::normalize_desktop_settings(settings)));
    const auto missing = desktop_environment_check("http://127.0.0.1:1", scripted_services({}));
    // A receiver that cannot be reached is only noted in the report, but a missing backup folder
    // fails the whole check.
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "The backup folder is unavailable. Connect the original drive or choose another folder.");
    // A folder created here would make the drive look present to a later check.
    EXPECT_FALSE(fs::exists(scratch / "unplugged"));
}

}  // namespace
}  // namespace kestrova::desktop
