// The application's rows over the managed state as the application installs it: the environment
// check reports the background runtime's snapshot with the tray and sleep sentences, the update
// commands answer their results and codes, the update installer reaches the tray and the
// runtime's upload count, and the front end's reveal reaches the window through the handle.

#include "app/application_rows.hpp"

#include <future>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/background_runtime.hpp"
#include "app/background_status_texts.hpp"
#include "app/main_window.hpp"
#include "app/tray_menu.hpp"
#include "app/update_fixture.hpp"
#include "commands/command_fixture.hpp"
#include "platform/launch_at_login.hpp"
#include "settings/desktop_settings.hpp"
#include "support/loopback_http_server.hpp"

namespace kestrova::app {
namespace {

using nlohmann::json;

// Each test drives the rows through app_call() over the state the constructor filled, changes that
// state through `held` or publish_pass(), and reads the effect in the next answer. No row is
// called directly.
class ApplicationRows : public testing::CommandTest {
protected:
    // `held` is bound to what the install step returns for `*state`, so later edits through it are
    // seen by the commands. The base class must have built `state` and `arguments` first.
    ApplicationRows() : held(install_application_state(*state, {.version = "1.0.0", .arguments = arguments})) {}

    testing::Invocation app_call(std::string_view command, json args = json::object()) {
        return call(command, std::move(args), application_rows());
    }
    json environment() {
        // The address only has to be one where no receiver answers; the report must still succeed
        // and say that the receiver is not reachable.
        const auto checked = app_call("desktop_environment_check", {{"baseUrl", "https://127.0.0.1:9"}});
        // Two things are checked: that an answer arrived at all, and that it is a success. The
        // error text is only read when the check fails.
        EXPECT_TRUE(checked.answer && *checked.answer) << checked.error();
        return checked.value();
    }
    // A pass of the background runtime, published as its loop publishes it.
    void publish_pass(std::uint64_t uploads, bool sleep_prevented, std::optional<std::string> error = std::nullopt) {
        // The runtime's lock is held until the function returns, as the snapshot is reached
        // through it. A poisoned mutex fails the assertion, which leaves only this helper and not
        // the calling test.
        auto runtime = state->background_transfer_runtime.get<BackgroundTransferRuntime>()->lock();
        ASSERT_TRUE(runtime);
        update_background_runtime_snapshot(*(*runtime)->snapshot, uploads, sleep_prevented, error);
    }

    ApplicationCommandState& held;
};

TEST_F(ApplicationRows, TheEnvironmentCheckReportsTheRuntimeAndTheApplicationsSentences) {
    // No pass has been published yet, so the report must show a runtime that is not running and a
    // count of 0.
    json report = environment();
    EXPECT_EQ(report["background_runtime_running"], false);
    EXPECT_EQ(report["background_active_upload_count"], 0);
    EXPECT_EQ(report["tray_status"], CLOSE_TO_BACKGROUND_NOT_RUNNING);
    EXPECT_EQ(report["sleep_warning_status"], SLEEP_PREVENTION_EXPLAINED);
    EXPECT_EQ(report["autostart_status"], platform::LOGIN_STATUS_NOT_INSTALLED) << "a build tree is not installed";
    EXPECT_EQ(report["receiver_reachable"], false);

    publish_pass(2, true);
    report = environment();
    EXPECT_EQ(report["background_runtime_running"], true);
    EXPECT_EQ(report["background_active_upload_count"], 2);
    EXPECT_EQ(report["sleep_prevention_active"], true);
    EXPECT_EQ(report["sleep_prevention_error"], nullptr);
    // The time differs in every run, so it is compared with the snapshot's own value instead of a
    // fixed text.
    EXPECT_EQ(report["background_runtime_checked_at"], background_runtime_snapshot(&held.app).checked_at);
    EXPECT_EQ(report["tray_status"], CLOSE_TO_BACKGROUND_ACTIVE);
    EXPECT_EQ(report["sleep_warning_status"], "Protecting 2 active upload(s) from computer sleep.");

    // The tray's items, added to the handle after installing, decide the tray sentence.
    TrayMenuItems items;
    items.set_availability(TrayAvailability::unavailable);
    // The handle keeps a plain pointer to this local object, so it must be cleared before the test
    // body ends.
    held.app.tray_menu_items = &items;
    publish_pass(1, false, "unable to start sleep inhibitor: no session bus");
    report = environment();
    EXPECT_EQ(report["tray_status"], CLOSE_TO_BACKGROUND_WITHOUT_TRAY);
    EXPECT_EQ(report["sleep_prevention_error"], "unable to start sleep inhibitor: no session bus");
    EXPECT_EQ(report["sleep_warning_status"],
              "Background monitor is running; sleep prevention needs attention: unable to start sleep inhibitor: no "
              "session bus");

    // No new pass is published here: the last one still carries its error, yet the "disabled"
    // sentence wins. That also shows that the settings are read anew for each check.
    settings::DesktopSettings stored = settings::DesktopSettings::defaults();
    stored.warn_before_sleep_interrupts = false;
    ASSERT_TRUE(settings::write_desktop_settings(stored));
    EXPECT_EQ(environment()["sleep_warning_status"], SLEEP_PREVENTION_DISABLED);
    // `items` dies with the test body while the fixture's state lives on a little longer, so the
    // pointer must not stay behind.
    held.app.tray_menu_items = nullptr;
}

TEST_F(ApplicationRows, UpdateCommandsAnswerTheirResultOrTheirCode) {
    // This test program is not installed: a development build.
    EXPECT_EQ(app_call("check_for_app_update").value(),
              (json{{"configured", false}, {"channel", "development"}, {"currentVersion", "1.0.0"},
                    {"availableVersion", nullptr}, {"notes", nullptr}, {"publishedAt", nullptr}}));
    EXPECT_EQ(app_call("install_app_update").error(), "not_configured");

    // With an installation set, the commands get past the "not_configured" answer and fail on the
    // still empty updater settings instead.
    held.updates.installation = app_updates::AppInstallation{.root = scratch / "kestrova-desktop"};
    EXPECT_EQ(app_call("check_for_app_update").error(), "update_failed") << "no updater configuration";
    // A port with no listener and a freshly made key give a configuration that is accepted, so the
    // only thing left to fail is the connection.
    held.updates.updater = {
        {"endpoints", {"https://127.0.0.1:" + std::to_string(testing::closed_loopback_port()) + "/stable.json"}},
        {"pubkey", testing::public_key_text(*testing::new_signing_key())}};
    EXPECT_EQ(app_call("check_for_app_update").error(), "network_error");

    // The installer counts the uploads the background runtime last saw.
    publish_pass(3, true);
    // No update is pending in either of these two calls. With 3 uploads the answer is
    // "transfer_active", with 0 it is "no_pending_update", so the uploads are looked at first.
    EXPECT_EQ(app_call("install_app_update").error(), "transfer_active");
    publish_pass(0, false);
    EXPECT_EQ(app_call("install_app_update").error(), "no_pending_update");
}

TEST_F(ApplicationRows, TheInstallerPausesAndResumesTheReceiversThroughTheTray) {
    ASSERT_TRUE(held.updates.pause_receivers());
    // The lock is a temporary that ends with this statement; held any longer, it would block the
    // resume call, which needs the same mutex.
    EXPECT_TRUE((*state->tray_runtime.lock())->paused);
    ASSERT_TRUE(held.updates.resume_receivers());
    EXPECT_FALSE((*state->tray_runtime.lock())->paused);
    // The same object, not a copy: a pause made by the installer must be seen by whoever else
    // reads the tray state.
    EXPECT_EQ(held.updates.tray_runtime, &state->tray_runtime);
}

TEST_F(ApplicationRows, TheRevealGoesThroughTheHandlesWindowAndFailsWithoutOne) {
    EXPECT_EQ(app_call("reveal_main_window").error(), MAIN_WINDOW_UNAVAILABLE);
    int reveals = 0;
    Status answer;
    // The function refers to locals of this test, so changing `answer` changes the next reveal's
    // result. It is taken off the handle again at the end.
    held.app.reveal_main_window = [&]() -> Status {
        ++reveals;
        return answer;
    };
    EXPECT_EQ(app_call("reveal_main_window", {{"ignored", true}}).value(), nullptr);
    answer = fail(std::string(MAIN_WINDOW_UNAVAILABLE));
    EXPECT_EQ(app_call("reveal_main_window").error(), MAIN_WINDOW_UNAVAILABLE);
    // Three calls were made but only two counted, because the first came before the window
    // function was set.
    EXPECT_EQ(reveals, 2);
    held.app.reveal_main_window = nullptr;
}

TEST_F(ApplicationRows, WithoutTheApplicationsStateTheRowsSaySo) {
    // Built without install_application_state(), so the rows find no application state to work on.
    const auto bare = commands::build_managed_state(arguments);
    for (const char* command : {"desktop_environment_check", "check_for_app_update"}) {
        // A promise can be set only once, so each command gets its own. The future below waits for
        // the answer wherever the callback runs.
        std::promise<commands::CommandAnswer> answered;
        ASSERT_TRUE(commands::invoke_in(application_rows(), command, {{"baseUrl", "https://127.0.0.1:9"}},
                                        commands::InvokeContext{.state = *bare},
                                        [&](commands::CommandAnswer answer) { answered.set_value(std::move(answer)); }));
        const auto answer = answered.get_future().get();
        ASSERT_FALSE(answer) << command;
        EXPECT_EQ(answer.error(), APPLICATION_STATE_UNAVAILABLE) << command;
    }
}

}  // namespace
}  // namespace kestrova::app
