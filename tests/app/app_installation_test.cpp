// Finding the installation of the running program: installed builds in the release layout,
// and everything else left alone.

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "app/app_installation.hpp"
#include "app/update_fixture.hpp"
#include "support/scratch_folder.hpp"

namespace kestrova::app_updates {
namespace {

namespace fs = std::filesystem;
using namespace kestrova::testing;

TEST(AppInstallation, FindsTheReleaseNamedByCurrentUnderAnInstalledPlace) {
    ScratchFolder scratch;
    const fs::path home = fs::canonical(scratch.path());
    const fs::path root = home / ".local/lib/kestrova-desktop";
    make_release_folder(root / "1.0.0", "1.0.0");
    make_release_folder(root / "0.9.0", "0.9.0");
    fs::create_directory_symlink("1.0.0", root / "current");

    const auto found = find_app_installation(root / "1.0.0" / EXECUTABLE_IN_RELEASE, home);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->root, root);
    EXPECT_EQ(found->current_target, "1.0.0");
    EXPECT_EQ(found->executable_in_release, EXECUTABLE_IN_RELEASE);

    // A release that `current` does not name is not the installation's running one.
    EXPECT_FALSE(find_app_installation(root / "0.9.0" / EXECUTABLE_IN_RELEASE, home));
    // Not installed: outside /usr, /opt and ~/.local, or inside a build tree.
    EXPECT_FALSE(find_app_installation(root / "1.0.0" / EXECUTABLE_IN_RELEASE, home / "elsewhere"));
    write_text(root / "1.0.0/CMakeCache.txt", "");
    EXPECT_FALSE(find_app_installation(root / "1.0.0" / EXECUTABLE_IN_RELEASE, home));
}

TEST(AppInstallation, AnInstalledProgramWithoutTheLayoutIsNotUpdated) {
    ScratchFolder scratch;
    const fs::path home = fs::canonical(scratch.path());
    write_text(home / ".local/bin/kestrova-desktop", "program", fs::perms(0755));
    EXPECT_FALSE(find_app_installation(home / ".local/bin/kestrova-desktop", home));
    // `current` as a folder rather than a link.
    make_release_folder(home / ".local/lib/kestrova/current", "1.0.0");
    EXPECT_FALSE(find_app_installation(home / ".local/lib/kestrova/current" / EXECUTABLE_IN_RELEASE, home));
    EXPECT_FALSE(find_release_layout("relative/bin/kestrova-desktop"));
}

TEST(AppInstallation, TheRestartReplacesTheProcessWithTheGivenArguments) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        (void)exec_application("/bin/sh", {"kestrova-desktop", "-c", "exit 7"});
        ::_exit(99);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 7);

    const auto missing = exec_application("/nonexistent/kestrova-desktop", {"kestrova-desktop"});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "unable to restart the application: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace kestrova::app_updates
