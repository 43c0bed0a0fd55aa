// The privacy-policy item of the application menu, and the large-stack thread that start-up builds
// the application context on.

#include <pthread.h>

#include <gtest/gtest.h>

#include "app/app_menu.hpp"
#include "app/context_thread.hpp"

namespace kestrova::app {
namespace {

class RecordingLauncher final : public platform::SystemLauncher {
public:
    std::vector<std::vector<std::string>> started;
    bool fails = false;
    Status start(const std::vector<std::string>& argv) override {
        started.push_back(argv);
        if (fails) return fail("No such file or directory (os error 2)");
        return {};
    }
    Result<bool> run_quietly(const std::vector<std::string>&, std::chrono::milliseconds) override { return true; }
    bool has_program(std::string_view) override { return true; }
};

TEST(AppMenu, ThePrivacyItemOpensThePolicyPageWithTheSystemsOpener) {
    RecordingLauncher launcher;
    for (const char* other : {"Kestrova-privacy-policy", "kestrova-privacy-policy ", "tray-open", ""}) {
        handle_app_menu_event(other, launcher);
    }
    EXPECT_TRUE(launcher.started.empty());
    handle_app_menu_event("kestrova-privacy-policy", launcher);
    ASSERT_EQ(launcher.started.size(), 1u);
    EXPECT_EQ(launcher.started[0], (std::vector<std::string>{"xdg-open", privacy_policy_address()}));
    EXPECT_TRUE(privacy_policy_address().starts_with("https://"));
    EXPECT_TRUE(privacy_policy_address().ends_with("/privacy.html"));

    launcher.fails = true;
    ::testing::internal::CaptureStderr();
    handle_app_menu_event("kestrova-privacy-policy", launcher);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[Kestrova Desktop] unable to open privacy policy: No such file or directory (os error 2)\n");
}

TEST(ContextThread, RunsTheWorkOnAThreadWithAnEightMebibyteStack) {
    std::size_t stack = 0;
    bool other_thread = false;
    const pthread_t caller = pthread_self();
    ASSERT_TRUE(run_on_large_stack([&] {
        pthread_attr_t attributes;
        pthread_getattr_np(pthread_self(), &attributes);
        pthread_attr_getstacksize(&attributes, &stack);
        pthread_attr_destroy(&attributes);
        other_thread = !pthread_equal(caller, pthread_self());
    }));
    EXPECT_TRUE(other_thread);
    EXPECT_GE(stack, CONTEXT_THREAD_STACK);
    // A stack the system refuses is the start-up's fatal error.
    EXPECT_EQ(run_on_large_stack([] {}, 1).error(), "unable to create thread with 8MiB stack");
}

}  // namespace
}  // namespace kestrova::app
