// The setup step: its order and fatal failures, and launch at login brought in line with the
// settings at start.

#include <cerrno>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "app/app_setup.hpp"
#include "app/fake_shell.hpp"
#include "common/fault_injection.hpp"
#include "settings/desktop_settings.hpp"
#include "support/scratch_folder.hpp"

namespace kestrova::app {
namespace {

namespace fs = std::filesystem;

class FakeLoginItems final : public platform::LoginItems {
public:
    bool allowed = true;
    bool enabled = false;
    bool read_fails = false;
    bool change_fails = false;
    std::vector<std::string> calls;

    bool may_register() const override { return allowed; }
    Result<bool> is_enabled() override {
        calls.push_back("read");
        if (read_fails) return fail("no");
        return enabled;
    }
    Status enable() override { return change(true); }
    Status disable() override { return change(false); }

private:
    Status change(bool to) {
        calls.push_back(to ? "enable" : "disable");
        if (change_fails) return fail("no");
        enabled = to;
        return {};
    }
};

struct ReconcileTest : ::testing::Test {
    kestrova::testing::ScratchFolder scratch;
    fs::path settings_path = scratch / "settings" / "desktop-settings.json";
    FakeLoginItems items;

    void store(bool launch_at_login, bool configured) {
        auto settings = settings::DesktopSettings::defaults();
        settings.launch_at_login = launch_at_login;
        settings.launch_at_login_configured = configured;
        ASSERT_TRUE(settings::write_desktop_settings_to_path(settings::normalize_desktop_settings(settings),
                                                             settings_path));
    }
    settings::DesktopSettings stored() { return *settings::read_desktop_settings_from_path(settings_path); }
    std::string reconcile() {
        ::testing::internal::CaptureStderr();
        reconcile_launch_at_login(items, settings_path);
        return ::testing::internal::GetCapturedStderr();
    }
};

TEST_F(ReconcileTest, FreshSettingsEnableLaunchAtLoginAndRecordIt) {
    // No settings file: the defaults want launch at login and have never applied it.
    EXPECT_EQ(reconcile(), "");
    EXPECT_TRUE(items.enabled);
    EXPECT_TRUE(stored().launch_at_login);
    EXPECT_TRUE(stored().launch_at_login_configured);
}

TEST_F(ReconcileTest, AChangeMadeInTheSystemIsTakenIntoTheSettings) {
    store(true, true);
    items.enabled = false;
    EXPECT_EQ(reconcile(), "");
    EXPECT_FALSE(stored().launch_at_login);
    EXPECT_EQ(items.calls, (std::vector<std::string>{"read"}));
}

TEST_F(ReconcileTest, AFailedRecordPutsTheSystemBackAndIsReported) {
    store(true, false);
    sys::FaultScope fail_rename(sys::Op::rename, 1, EIO);
    const std::string printed = reconcile();
    EXPECT_TRUE(printed.starts_with("[Kestrova Desktop] launch at login needs attention: ")) << printed;
    EXPECT_FALSE(items.enabled);
    EXPECT_EQ(items.calls.back(), "disable");
}

TEST_F(ReconcileTest, ProblemsAreReportedAndNeverWritten) {
    store(true, true);
    items.read_fails = true;
    EXPECT_EQ(reconcile(), "[Kestrova Desktop] launch at login needs attention: Unable to read launch-at-login "
                           "status. Check your system login settings.\n");

    store(true, false);
    items.read_fails = false;
    items.change_fails = true;
    EXPECT_EQ(reconcile(), "[Kestrova Desktop] launch at login needs attention: Unable to change launch at login. "
                           "Check your system login settings.\n");
    EXPECT_FALSE(stored().launch_at_login_configured);

    std::ofstream(settings_path) << "{ not json";
    EXPECT_TRUE(reconcile().starts_with("[Kestrova Desktop] launch at login needs attention: unable to parse"));
}

TEST(SetupStep, RunsInOrderAndStopsAtAFatalStep) {
    kestrova::testing::ScratchFolder scratch;
    testing::FakeHost host;
    commands::DesktopLaunchState launch{std::vector<std::string>{"kestrova-desktop"}};
    WindowPlacement placement(scratch / "desktop-window.json");
    DesktopRuntimeHooks hooks;
    FakeLoginItems items;
    std::vector<std::string> steps;
    hooks.install_system_tray = [&] {
        steps.push_back("tray");
        return Status{};
    };
    SetupContext context{{host, launch, placement}, hooks, [&] {
                             steps.push_back("updater");
                             return Status{};
                         },
                         items, scratch / "settings" / "desktop-settings.json"};

    // A build that may not register leaves login items and settings alone.
    items.allowed = false;
    ASSERT_TRUE(run_setup_step(context));
    EXPECT_EQ(steps, (std::vector<std::string>{"updater", "tray"}));
    ASSERT_TRUE(host.window);
    EXPECT_FALSE(host.window->visible);
    EXPECT_TRUE(placement.restored());
    EXPECT_TRUE(items.calls.empty());
    EXPECT_FALSE(fs::exists(scratch / "settings"));

    items.allowed = true;
    ASSERT_TRUE(run_setup_step(context));
    EXPECT_TRUE(items.enabled);

    hooks.install_system_tray = [] { return Status(fail("tray failed")); };
    EXPECT_EQ(run_setup_step(context).error(), "tray failed");
    host.window.reset();
    host.build_fails = true;
    steps.clear();
    EXPECT_EQ(run_setup_step(context).error(), "window build failed");
    EXPECT_TRUE(steps.empty());
}

}  // namespace
}  // namespace kestrova::app
