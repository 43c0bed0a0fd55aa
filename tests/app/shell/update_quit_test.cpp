// Quitting while an update installs: a Quit during a download that stalls ends the installation
// at once, and a Quit that comes just when the restart wants the main loop gives up the restart
// (the installed release starts at the next launch); either way the installer's task ends
// within 5 s and can be joined.

#include <csignal>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <glib.h>

#include "app/app_updates.hpp"
#include "app/shell/main_loop_call.hpp"
#include "app/shell/update_restart.hpp"
#include "app/update_fixture.hpp"
#include "app/update_test_server.hpp"
#include "support/scratch_folder.hpp"

namespace kestrova::app::shell {
namespace {

namespace fs = std::filesystem;
using namespace kestrova::testing;
using namespace kestrova::app_updates;
using namespace std::chrono_literals;

constexpr const char* MANIFEST_PATH = "/updates/stable.json";
constexpr const char* PACKAGE_PATH = "/packages/kestrova-desktop-1.1.0.tar.gz";

struct UpdateQuitTest : ::testing::Test {
    ScratchFolder scratch;
    fs::path root = scratch.path() / "kestrova-desktop";
    UpdateTestServer server{scratch.path() / "ca.pem"};
    SigningKey key = new_signing_key();
    AppInstallation installation;
    PendingAppUpdate pending;
    desktop::TrayReceiverRuntime tray;
    int saves = 0;
    int execs = 0;

    UpdateQuitTest() {
        // The server answers a request the client gave up on.
        std::signal(SIGPIPE, SIG_IGN);
        fs::create_directories(root);
        installation = make_installation(root);
        make_release_folder(scratch.path() / "release", "1.1.0");
        const auto package = make_package(scratch.path() / "release", scratch.path() / "package.tar.gz");
        const auto signature = sign(package, *key, release_comment("1.1.0"));
        server.route(PACKAGE_PATH, TestReply{200, read_text(package), {}});
        server.route(MANIFEST_PATH, TestReply{200, manifest_text("1.1.0", server.url(PACKAGE_PATH), signature,
                                                                 current_update_platform()), {}});
    }
    ~UpdateQuitTest() override {
        server.release();
        main_loop_quitting() = false;
        // Sources a cancelled wait left behind go now, while their callers' state is gone.
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
    }

    // The application's wiring of the installer, with this thread as the main loop.
    AppUpdateApplication app(std::function<void()> before_restart = {}) {
        AppUpdateApplication app;
        app.updater = {{"endpoints", {server.url(MANIFEST_PATH)}}, {"pubkey", public_key_text(*key)}};
        app.version = "1.0.0";
        app.installation = installation;
        app.transport.ca_file = scratch.path() / "ca.pem";
        app.transport.abandoned = [] { return main_loop_quitting().load(); };
        app.arguments = {"kestrova-desktop"};
        app.tray_runtime = &tray;
        app.background_active_upload_count = [] { return std::uint64_t{0}; };
        app.read_settings = [] { return settings::DesktopSettings{}; };
        app.pause_receivers = [] { return Status{}; };
        app.resume_receivers = [] { return Status{}; };
        const auto loop = std::this_thread::get_id();
        app.restart = [this, loop, before_restart](const RestartPlan&) {
            if (before_restart) before_restart();
            return restart_after_saving(loop, [this] { ++saves; }, [this] {
                ++execs;
                return Status{};
            });
        };
        return app;
    }

    // Runs the installation on a worker, as its command does; the main loop runs here until
    // `quit_when` says so, then quitting begins and the loop is no longer run.
    AppUpdateResult install_and_quit(const AppUpdateApplication& application, std::function<bool()> quit_when) {
        expect_offer(check_for_app_update(application, pending));
        std::packaged_task<AppUpdateResult()> task([&] { return install_app_update(application, pending); });
        auto answer = task.get_future();
        std::thread worker(std::move(task));
        const auto give_up = std::chrono::steady_clock::now() + 30s;
        while (!quit_when() && std::chrono::steady_clock::now() < give_up) {
            g_main_context_iteration(nullptr, FALSE);
            std::this_thread::sleep_for(1ms);
        }
        main_loop_quitting() = true;
        const auto quit_at = std::chrono::steady_clock::now();
        const bool ended = answer.wait_for(5s) == std::future_status::ready;
        server.release();
        worker.join();
        EXPECT_TRUE(ended) << "the installation still ran 5 s after Quit";
        EXPECT_LT(std::chrono::steady_clock::now() - quit_at, 5s + 1s);
        return answer.get();
    }

    static void expect_offer(const std::expected<AppUpdateCheckResult, AppUpdateError>& checked) {
        EXPECT_TRUE(checked && checked->available_version == "1.1.0");
    }
};

TEST_F(UpdateQuitTest, QuitDuringAStalledDownloadEndsTheInstallationAndSwitchesNothing) {
    server.hold(PACKAGE_PATH);
    const auto result = install_and_quit(app(), [&] { return server.count(PACKAGE_PATH) == 1; });
    ASSERT_FALSE(result);
    EXPECT_EQ(app_update_error_code(result.error()), "network_error");
    EXPECT_EQ(fs::read_symlink(root / "current"), "1.0.0");
    EXPECT_EQ(execs, 0);
}

TEST_F(UpdateQuitTest, QuitWhenTheRestartWantsTheMainLoopLeavesTheNewReleaseForTheNextLaunch) {
    // The Quit comes as the restart is about to wait for the loop; the loop never runs again.
    std::atomic<bool> restarting{false};
    const auto result = install_and_quit(app([&] {
        restarting = true;
        std::this_thread::sleep_for(100ms);
    }), [&] { return restarting.load(); });
    ASSERT_TRUE(result) << app_update_error_code(result.error());
    EXPECT_EQ(fs::read_symlink(root / "current"), "1.1.0");
    EXPECT_EQ(saves, 0);
    EXPECT_EQ(execs, 0);
}

TEST_F(UpdateQuitTest, WithoutAQuitTheRestartSavesOnTheMainLoopAndThenRestarts) {
    const auto application = app();
    expect_offer(check_for_app_update(application, pending));
    std::packaged_task<AppUpdateResult()> task([&] { return install_app_update(application, pending); });
    auto answer = task.get_future();
    std::thread worker(std::move(task));
    while (answer.wait_for(0s) != std::future_status::ready) g_main_context_iteration(nullptr, FALSE);
    worker.join();
    ASSERT_TRUE(answer.get());
    EXPECT_EQ(saves, 1);
    EXPECT_EQ(execs, 1);
}

}  // namespace
}  // namespace kestrova::app::shell
