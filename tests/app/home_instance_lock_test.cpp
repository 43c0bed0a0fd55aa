// The per-home instance lock: one holder at a time, the refused launch told who holds it, and
// nothing left behind by a holder that is killed or replaces itself with exec.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <variant>

#include <gtest/gtest.h>

#include "app/home_instance_lock.hpp"
#include "settings/desktop_settings.hpp"
#include "support/scratch_folder.hpp"
#include "support/scratch_home.hpp"
#include "support/text_files.hpp"

namespace kestrova::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const InstanceHolder FIRST{.pid = 4242, .display = ":7", .session_bus = "unix:path=/run/a/bus"};
const InstanceHolder SECOND{.pid = 5151, .display = ":8", .session_bus = "unix:path=/run/b/bus"};

struct HomeInstanceLockTest : ::testing::Test {
    kestrova::testing::ScratchFolder scratch;
    fs::path file = scratch / "settings" / "desktop-instance.lock";

    HomeInstanceLock take(const InstanceHolder& self, std::chrono::milliseconds patience = 0ms) {
        auto taken = take_home_instance_lock(file, self, patience);
        EXPECT_TRUE(taken) << taken.error();
        return taken ? std::move(*taken) : HomeInstanceLock(InstanceHolder{});
    }
};

bool is_taken(const HomeInstanceLock& lock) {
    return std::holds_alternative<sys::Fd>(lock);
}

// A process of its own holding the lock: its pid, once it holds it (-1 when it could not). With
// `then_exec` it replaces itself by sleep(1) right after, keeping its pid.
pid_t hold_in_child(const fs::path& file, bool then_exec) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return -1;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(ready[0]);
        auto taken = take_home_instance_lock(file, this_instance(), 0ms);
        if (!taken || !std::holds_alternative<sys::Fd>(*taken)) ::_exit(3);
        (void)!::write(ready[1], "x", 1);
        // The pipe closes at the exec, which tells the parent it has happened.
        if (then_exec) ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char byte = 0;
    const bool holds = ::read(ready[0], &byte, 1) == 1;
    if (holds && then_exec) (void)!::read(ready[0], &byte, 1);
    ::close(ready[0]);
    return holds ? child : -1;
}

std::string program_of(pid_t pid) {
    return kestrova::testing::read_text_file(fs::path("/proc") / std::to_string(pid) / "comm");
}

void end_child(pid_t child) {
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
}

TEST(HomeInstanceLockFile, LiesBesideTheSettingsFile) {
    kestrova::testing::ScratchFolder scratch;
    kestrova::testing::ScratchHome home(scratch);
    EXPECT_EQ(home_instance_lock_path(), settings::settings_file_path().parent_path() / "desktop-instance.lock");
}

TEST(HomeInstanceLockFile, HoldsTheFactsOfItsHolderAndNamesThemInTheRefusal) {
    EXPECT_EQ(instance_holder_text(FIRST), "pid=4242\ndisplay=:7\nsession_bus=unix:path=/run/a/bus\n");
    const InstanceHolder read = parse_instance_holder(instance_holder_text(FIRST));
    EXPECT_EQ(read.pid, FIRST.pid);
    EXPECT_EQ(read.display, FIRST.display);
    EXPECT_EQ(read.session_bus, FIRST.session_bus);
    // A line break in a value cannot forge another line.
    EXPECT_EQ(parse_instance_holder(instance_holder_text({.pid = 1, .display = ":1\npid=99"})).pid, 1);

    const struct {
        const char* file;
        const char* refusal;
    } cases[] = {
        {"pid=4242\ndisplay=:7\n",
         "another instance (pid 4242, display :7) is using this home's settings; quit it first"},
        {"display=wayland-0\npid=12\nother=x\n",
         "another instance (pid 12, display wayland-0) is using this home's settings; quit it first"},
        {"pid=12\ndisplay=\n", "another instance (pid 12) is using this home's settings; quit it first"},
        {"pid=12x\n", "another instance is using this home's settings; quit it first"},
        {"pid=-3\n", "another instance is using this home's settings; quit it first"},
        {"", "another instance is using this home's settings; quit it first"},
    };
    for (const auto& c : cases) EXPECT_EQ(another_instance_text(parse_instance_holder(c.file)), c.refusal) << c.file;
}

TEST_F(HomeInstanceLockTest, OneHolderAtATimeAndTheNextOnceItLetsGo) {
    HomeInstanceLock first = take(FIRST);
    ASSERT_TRUE(is_taken(first)) << "the folder is made and the lock taken";
    EXPECT_EQ(kestrova::testing::read_text_file(file), instance_holder_text(FIRST));

    const HomeInstanceLock refused = take(SECOND);
    ASSERT_FALSE(is_taken(refused));
    EXPECT_EQ(std::get<InstanceHolder>(refused).pid, FIRST.pid);
    EXPECT_EQ(std::get<InstanceHolder>(refused).display, FIRST.display);
    EXPECT_EQ(kestrova::testing::read_text_file(file), instance_holder_text(FIRST)) << "the refused one wrote nothing";

    // A holder that lets go while the next one waits: the next one gets it.
    std::thread ending([&] {
        std::this_thread::sleep_for(200ms);
        first = InstanceHolder{};
    });
    const HomeInstanceLock second = take(SECOND, 5s);
    ending.join();
    ASSERT_TRUE(is_taken(second));
    EXPECT_EQ(kestrova::testing::read_text_file(file), instance_holder_text(SECOND));
}

TEST_F(HomeInstanceLockTest, AKilledHolderLeavesNoStaleLock) {
    const pid_t child = hold_in_child(file, false);
    ASSERT_GT(child, 0);
    const HomeInstanceLock refused = take(SECOND);
    ASSERT_FALSE(is_taken(refused));
    EXPECT_EQ(std::get<InstanceHolder>(refused).pid, child);
    end_child(child);
    EXPECT_TRUE(is_taken(take(SECOND)));
}

TEST_F(HomeInstanceLockTest, TheHolderLetsGoWhenItReplacesItselfWithExec) {
    const pid_t child = hold_in_child(file, true);
    ASSERT_GT(child, 0);
    // The same process, now another program: the lock went with the old image.
    ASSERT_EQ(program_of(child), "sleep\n");
    EXPECT_TRUE(is_taken(take(SECOND)));
    end_child(child);
}

TEST_F(HomeInstanceLockTest, AFolderThatCannotBeMadeIsAnError) {
    kestrova::testing::write_text_file(scratch / "settings", "not a folder");
    const auto taken = take_home_instance_lock(file, FIRST, 0ms);
    ASSERT_FALSE(taken);
    EXPECT_TRUE(taken.error().starts_with("unable to lock this home's settings: ")) << taken.error();
}

}  // namespace
}  // namespace kestrova::app
