/*
 * Runs real programs such as sh, touch and sleep through the launcher and checks what they leave
 * behind. Detached starts return a pid, which the tests poll through /proc before they look at
 * files the child wrote. Quiet runs give only a yes or no, while captured runs also give output,
 * exit status, signal and timeout. A program that cannot be started is an error in each form,
 * distinct from one that ran and failed.
 */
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
    // 500 polls with a 10 ms pause give the process about five seconds to disappear.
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
    // A shell would have run touch pwned in the working directory, not in the scratch folder, so
    // both places are checked.
    EXPECT_FALSE(fs::exists("pwned"));

    // The failed exec must come back from the start call itself as errno 2, not as a child that
    // exits later.
    EXPECT_EQ(spawn_detached({"kestrova-no-such-program"}).error(), "No such file or directory (os error 2)");
    EXPECT_EQ(ProcessLauncher().start({"kestrova-no-such-program", "x"}).error(),
              "No such file or directory (os error 2)");
    EXPECT_FALSE(spawn_detached({}));
}

TEST(ProcessLauncher, ChildInheritsOnlyTheStandardStreams) {
    ScratchFolder scratch;
    // F_DUPFD returns the lowest free descriptor that is at least 200 and leaves close-on-exec off
    // on the copy, so an ordinary exec would pass it on.
    const int opened = ::open(scratch.path().c_str(), O_RDONLY | O_DIRECTORY);
    // Far above what ls opens for itself, and without close-on-exec.
    const int leaked = ::fcntl(opened, F_DUPFD, 200);
    ::close(opened);
    ASSERT_GE(leaked, 200);
    const fs::path listing = scratch / "fds";
    // With sh -c, the first argument after the script becomes $0, so the path needs no quoting
    // inside the script text.
    auto pid = spawn_detached({"sh", "-c", "ls /proc/self/fd > \"$0\"", listing.string()});
    ASSERT_TRUE(pid) << pid.error();
    // The listing is complete only once the shell has ended, so the file is read after this wait.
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
    // Reaching the limit is a result of false, like a non-zero exit. The missing program below
    // gives no result at all.
    EXPECT_EQ(launcher.run_quietly({"sleep", "30"}, std::chrono::milliseconds(50)), false);
    EXPECT_FALSE(launcher.run_quietly({"kestrova-no-such-program"}, std::chrono::seconds(1)));
    EXPECT_TRUE(launcher.has_program("sh"));
    EXPECT_FALSE(launcher.has_program("kestrova-no-such-program"));
    // A name with a slash is refused although the file can exist: the lookup takes bare program
    // names.
    EXPECT_FALSE(launcher.has_program("/bin/sh"));
}

TEST(ProcessLauncher, CapturedRunKeepsTheStartOfTheOutputAndEndsHowTheProgramEnded) {
    // The text is 8 bytes and the limit 6, so "one\ntw" is kept. The 100000 bytes that follow
    // exceed a default Linux pipe buffer, so without draining the shell would block and never
    // reach exit 3.
    auto printed = run_program_captured({"/bin/sh", "-c", "printf 'one\\ntwo\\n'; head -c 100000 /dev/zero; exit 3"},
                                        std::chrono::seconds(10), 6);
    ASSERT_TRUE(printed) << printed.error();
    EXPECT_TRUE(printed->exited);
    EXPECT_EQ(printed->exit_status, 3);
    EXPECT_EQ(printed->standard_output, "one\ntw") << "the rest is read and dropped, so the program is never stuck";

    // The shell kills itself, so there is a signal (SIGKILL is 9) but no exit status, and this
    // must not count as a timeout.
    auto crashed = run_program_captured({"/bin/sh", "-c", "kill -KILL $$"}, std::chrono::seconds(10), 100);
    ASSERT_TRUE(crashed);
    EXPECT_FALSE(crashed->exited);
    EXPECT_FALSE(crashed->timed_out);
    EXPECT_EQ(crashed->signal, 9);

    // Still running at its limit: killed and reaped, also when it closed its output early.
    ScratchFolder scratch;
    const fs::path pid_file = scratch / "pid";
    const auto started = std::chrono::steady_clock::now();
    // exec keeps the pid, so the number written by the shell is that of sleep. Both outputs are
    // closed early, so end of output must not be taken for the end of the program.
    auto hung = run_program_captured({"/bin/sh", "-c", "echo $$ > \"$0\"; exec sleep 30 >&- 2>&-", pid_file.string()},
                                     std::chrono::milliseconds(200), 100);
    ASSERT_TRUE(hung);
    EXPECT_TRUE(hung->timed_out);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    std::ifstream in(pid_file);
    pid_t pid = 0;
    ASSERT_TRUE(in >> pid);
    EXPECT_TRUE(reaped(pid));
}

}  // namespace
}  // namespace kestrova::platform

namespace kestrova::platform {
namespace {

// cat ends at once because its input is empty. With an inherited terminal or pipe it could wait
// until the limit.
TEST(ProcessLauncher, CapturedRunsKeepBothOutputsAndStopAtTheLimit) {
    // Arguments reach the program as they are; input is the null device.
    auto run = run_program_captured({"sh", "-c", "echo \"$0\"; cat; echo oops >&2; exit 3", "a b;$(id)"},
                                    std::chrono::seconds(10));
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->standard_output, "a b;$(id)\n");
    EXPECT_EQ(run->standard_error, "oops\n");
    EXPECT_TRUE(run->exited);
    EXPECT_EQ(run->exit_status, 3);
    EXPECT_FALSE(run->succeeded());

    auto bounded = run_program_captured({"sh", "-c", "head -c 100000 /dev/zero"}, std::chrono::seconds(10), 1000);
    ASSERT_TRUE(bounded) << bounded.error();
    EXPECT_TRUE(bounded->succeeded()) << "a chatty program is read to its end";
    EXPECT_EQ(bounded->standard_output.size(), 1000u);

    auto hung = run_program_captured({"sleep", "30"}, std::chrono::milliseconds(200));
    ASSERT_TRUE(hung) << hung.error();
    EXPECT_TRUE(hung->timed_out);
    EXPECT_FALSE(hung->succeeded());

    auto missing = run_program_captured({"kestrova-no-such-program"}, std::chrono::seconds(1));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace kestrova::platform
