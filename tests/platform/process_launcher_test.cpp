#include "platform/process_launcher.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/scratch_folder.hpp"

namespace kestrova::platform {
namespace {

namespace fs = std::filesystem;
using testing::ScratchFolder;

// Waits until the process has been reaped (a zombie keeps its /proc entry).
bool reaped(pid_t pid) {
    for (int i = 0; i < 500; ++i) {
        if (!fs::exists(fs::path("/proc") / std::to_string(pid))) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST(ProcessLauncher, StartsDirectlyWithoutAShellAndReapsTheChild) {
    ScratchFolder scratch;
    // Shell syntax in an argument reaches the program as it is.
    const fs::path odd = scratch / "a;b $(touch pwned) `id` *";
    auto pid = spawn_detached({"touch", odd.string()});
    ASSERT_TRUE(pid) << pid.error();
    EXPECT_TRUE(reaped(*pid));
    EXPECT_TRUE(fs::exists(odd));
    EXPECT_FALSE(fs::exists(scratch / "pwned"));
    EXPECT_FALSE(fs::exists("pwned"));

    EXPECT_EQ(spawn_detached({"kestrova-no-such-program"}).error(), "No such file or directory (os error 2)");
    EXPECT_EQ(ProcessLauncher().start({"kestrova-no-such-program", "x"}).error(),
              "No such file or directory (os error 2)");
    EXPECT_FALSE(spawn_detached({}));
}

TEST(ProcessLauncher, ChildInheritsOnlyTheStandardStreams) {
    ScratchFolder scratch;
    const int opened = ::open(scratch.path().c_str(), O_RDONLY | O_DIRECTORY);
    // Far above what ls opens for itself, and without close-on-exec.
    const int leaked = ::fcntl(opened, F_DUPFD, 200);
    ::close(opened);
    ASSERT_GE(leaked, 200);
    const fs::path listing = scratch / "fds";
    auto pid = spawn_detached({"sh", "-c", "ls /proc/self/fd > \"$0\"", listing.string()});
    ASSERT_TRUE(pid) << pid.error();
    ASSERT_TRUE(reaped(*pid));
    ::close(leaked);
    std::ifstream in(listing);
    std::set<std::string> fds;
    for (std::string fd; in >> fd;) fds.insert(fd);
    EXPECT_FALSE(fds.contains(std::to_string(leaked))) << ::testing::PrintToString(fds);
    EXPECT_TRUE(fds.contains("0") && fds.contains("1") && fds.contains("2"));
}

TEST(ProcessLauncher, RunQuietlyReportsTheExitAndStopsAtItsLimit) {
    ProcessLauncher launcher;
    EXPECT_EQ(launcher.run_quietly({"true"}, std::chrono::seconds(10)), true);
    EXPECT_EQ(launcher.run_quietly({"false"}, std::chrono::seconds(10)), false);
    EXPECT_EQ(launcher.run_quietly({"sleep", "30"}, std::chrono::milliseconds(50)), false);
    EXPECT_FALSE(launcher.run_quietly({"kestrova-no-such-program"}, std::chrono::seconds(1)));
    EXPECT_TRUE(launcher.has_program("sh"));
    EXPECT_FALSE(launcher.has_program("kestrova-no-such-program"));
    EXPECT_FALSE(launcher.has_program("/bin/sh"));
}

TEST(ProcessLauncher, BoundedRunKeepsTheStartOfTheOutputAndEndsHowTheProgramEnded) {
    auto printed = run_bounded({"/bin/sh", "-c", "printf 'one\\ntwo\\n'; head -c 100000 /dev/zero; exit 3"},
                               std::chrono::seconds(10), 6);
    ASSERT_TRUE(printed) << printed.error();
    EXPECT_EQ(printed->end, BoundedRun::End::exited);
    EXPECT_EQ(printed->code, 3);
    EXPECT_EQ(printed->output, "one\ntw") << "the rest is read and dropped, so the program is never stuck";

    auto crashed = run_bounded({"/bin/sh", "-c", "kill -KILL $$"}, std::chrono::seconds(10), 100);
    ASSERT_TRUE(crashed);
    EXPECT_EQ(crashed->end, BoundedRun::End::signalled);
    EXPECT_EQ(crashed->code, 9);

    // Still running at its limit: killed and reaped, also when it closed its output early.
    ScratchFolder scratch;
    const fs::path pid_file = scratch / "pid";
    const auto started = std::chrono::steady_clock::now();
    auto hung = run_bounded({"/bin/sh", "-c", "echo $$ > \"$0\"; exec sleep 30 >&-", pid_file.string()},
                            std::chrono::milliseconds(200), 100);
    ASSERT_TRUE(hung);
    EXPECT_EQ(hung->end, BoundedRun::End::timed_out);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    std::ifstream in(pid_file);
    pid_t pid = 0;
    ASSERT_TRUE(in >> pid);
    EXPECT_TRUE(reaped(pid));

    // PATH is not searched: a bare name is no program.
    EXPECT_EQ(run_bounded({"sh", "-c", "true"}, std::chrono::seconds(1), 10).error(),
              "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace kestrova::platform
