/*
 * Checks when the program may start itself at login and how a wanted setting is applied. Applying
 * reads the current state, changes it only if it differs, reads again to confirm, and undoes a
 * change it cannot confirm. A scripted facility records the order of these calls and injects
 * failures. Later tests run the same functions on a real entry file in a scratch folder, and the
 * last one checks which path a versioned release is registered under.
 */
#include "platform/launch_at_login.hpp"

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/autostart_entry.hpp"
#include "platform/release_layout.hpp"
#include "support/scratch_folder.hpp"

namespace kestrova::platform {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::ScratchFolder;

// A file that cannot be opened gives an empty string, so a text check on it fails with a readable
// message.
std::string read_file(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A facility whose answers the test scripts; it records every change asked of it.
class ScriptedLoginItems final : public LoginItems {
public:
    bool allowed = true;
    bool state = false;
    bool read_fails = false;
    // Fails only the confirming read, after the first read and the change have gone through.
    bool second_read_fails = false;
    bool change_fails = false;
    bool ignores_changes = false;  // the system keeps reporting the old state
    std::vector<std::string> calls;

    bool may_register() const override { return allowed; }
    // The call is recorded before any failure is returned, so failed reads show up in the list
    // too.
    Result<bool> is_enabled() override {
        ++reads_;
        calls.push_back("read");
        if (read_fails || (second_read_fails && reads_ == 2)) return fail("facility unavailable");
        return state;
    }
    Status enable() override { return change(true); }
    Status disable() override { return change(false); }

private:
    // A refused change is recorded but leaves the state alone. With ignores_changes the call
    // reports success and the state still stays as it was, which only a second read can reveal.
    Status change(bool wanted) {
        calls.push_back(wanted ? "enable" : "disable");
        if (change_fails) return fail("facility refused");
        if (!ignores_changes) state = wanted;
        return {};
    }
    // Counts over the life of the object and is not reset when a test clears the call list, so a
    // test that needs the second read to fail should start with a fresh object.
    int reads_ = 0;
};

TEST(DesktopLifecycle, InstalledProgramRule) {
    const std::optional<fs::path> home = fs::path("/home/ana");
    // Prefixes match by whole path components and only from the root: /usrlocal and /optional do
    // not count as /usr and /opt, nor does a usr/bin deeper inside a mount under /tmp. The .local
    // folder counts only with an absolute home, with or without a trailing slash. The bare prefix,
    // relative paths and paths that climb out through .. are refused.
    const struct {
        const char* executable;
        std::optional<fs::path> home;
        bool installed;
    } cases[] = {
        {"/usr/bin/kestrova-desktop", home, true},
        {"/usr/lib/kestrova-desktop/kestrova-desktop", std::nullopt, true},
        {"/opt/Kestrova Desktop/kestrova-desktop", std::nullopt, true},
        {"/home/ana/.local/bin/kestrova-desktop", home, true},
        {"/home/ana/.local/bin/kestrova-desktop", fs::path("/home/ana/"), true},
        {"/home/ana/.local/bin/kestrova-desktop", std::nullopt, false},
        {"/home/ana/.local/bin/kestrova-desktop", fs::path("home/ana"), false},
        {"/home/ana/.localized/kestrova-desktop", home, false},
        {"/usrlocal/bin/kestrova-desktop", home, false},
        {"/optional/kestrova-desktop", home, false},
        {"/usr", home, false},
        {"/home/ana/src/kestrova/build-d/bin/kestrova-desktop", home, false},
        {"/tmp/.mount_KestroXYZ/usr/bin/kestrova-desktop", home, false},
        {"/usr/../tmp/kestrova-desktop", home, false},
        {"usr/bin/kestrova-desktop", home, false},
        {"", home, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_installed_executable(c.executable, c.home), c.installed) << c.executable;
    }
}

// The same path is asked about twice, and only the CMakeCache.txt one level above bin turns the
// answer from true to false. The executable itself is never created, so the rule works on the path
// and the build marker.
TEST(DesktopLifecycle, BuildTreeUnderAnInstalledPrefixIsNotInstalled) {
    ScratchFolder home;
    const fs::path build = home / ".local/src/kestrova/build";
    fs::create_directories(build / "bin");
    EXPECT_TRUE(is_installed_executable(build / "bin/kestrova-desktop", home.path()));
    std::ofstream(build / "CMakeCache.txt") << "# build tree\n";
    EXPECT_FALSE(is_installed_executable(build / "bin/kestrova-desktop", home.path()));
}

TEST(DesktopLifecycle, TestProgramMayNotRegister) {
    // The tests run from the build folder, which must never touch login items.
    EXPECT_FALSE(may_register());
    // Built without arguments, the object judges the running program, which here is the test
    // itself.
    XdgAutostartLoginItems items;
    EXPECT_FALSE(items.may_register());
    EXPECT_EQ(login_status(items), LOGIN_STATUS_NOT_INSTALLED);
}

TEST(DesktopLifecycle, ApplyWithoutRegistrationTouchesNothing) {
    ScriptedLoginItems items;
    items.allowed = false;
    auto applied = apply_login_preference(items, true);
    ASSERT_TRUE(applied);
    // Success holding an empty optional means that nothing was attempted, which differs from an
    // optional holding false.
    EXPECT_FALSE(applied->has_value());
    restore_login_preference(items, true);
    EXPECT_TRUE(items.calls.empty());
}

TEST(DesktopLifecycle, ApplyChangesOnlyWhatDiffersAndConfirmsIt) {
    ScriptedLoginItems items;
    auto enabled = apply_login_preference(items, true);
    ASSERT_TRUE(enabled) << enabled.error();
    // The value returned is the state before the change, so a caller can hand it to a later
    // restore. Here it was off.
    EXPECT_EQ(*enabled, std::optional<bool>(false));
    EXPECT_TRUE(items.state);
    EXPECT_EQ(items.calls, (std::vector<std::string>{"read", "enable", "read"}));

    items.calls.clear();
    auto unchanged = apply_login_preference(items, true);
    ASSERT_TRUE(unchanged) << unchanged.error();
    EXPECT_EQ(*unchanged, std::optional<bool>(true));
    // The confirming read runs even when there was nothing to change.
    EXPECT_EQ(items.calls, (std::vector<std::string>{"read", "read"}));
}

// The stage that fails decides the error and the clean-up. A failed first read stops before any
// change, a refused change has its own error, and a change that cannot be confirmed is reversed.
TEST(DesktopLifecycle, ApplyFailures) {
    {
        ScriptedLoginItems items;
        items.read_fails = true;
        auto applied = apply_login_preference(items, true);
        ASSERT_FALSE(applied);
        EXPECT_EQ(applied.error(), LOGIN_READ_FAILED);
        EXPECT_EQ(items.calls, std::vector<std::string>{"read"});
    }
    {
        ScriptedLoginItems items;
        items.change_fails = true;
        auto applied = apply_login_preference(items, true);
        ASSERT_FALSE(applied);
        EXPECT_EQ(applied.error(), LOGIN_CHANGE_FAILED);
    }
    {
        // The system keeps reporting the old state: the earlier state is put back.
        ScriptedLoginItems items;
        items.ignores_changes = true;
        auto applied = apply_login_preference(items, true);
        ASSERT_FALSE(applied);
        EXPECT_EQ(applied.error(), LOGIN_CHANGE_UNCONFIRMED);
        EXPECT_EQ(items.calls, (std::vector<std::string>{"read", "enable", "read", "disable"}));
    }
    {
        ScriptedLoginItems items;
        items.state = true;
        // Starts enabled and asks for disabled: the change works, the confirming read fails, and
        // the reversing enable brings the state back to true.
        items.second_read_fails = true;
        auto applied = apply_login_preference(items, false);
        ASSERT_FALSE(applied);
        EXPECT_EQ(applied.error(), LOGIN_CHANGE_UNCONFIRMED);
        EXPECT_EQ(items.calls, (std::vector<std::string>{"read", "disable", "read", "enable"}));
        EXPECT_TRUE(items.state);
    }
}

// A restore gives its caller no result to check, so one line on standard error is the only sign of
// failure. A restore that works prints nothing.
TEST(DesktopLifecycle, FailedRollbackIsOnlyReportedOnStandardError) {
    ScriptedLoginItems items;
    items.change_fails = true;
    ::testing::internal::CaptureStderr();
    restore_login_preference(items, true);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[Kestrova Desktop] login preference rollback requires system-settings review\n");

    items.change_fails = false;
    ::testing::internal::CaptureStderr();
    restore_login_preference(items, false);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    // No read appears in the list: a restore sets the wanted state directly, without looking at
    // the current one first.
    EXPECT_EQ(items.calls, (std::vector<std::string>{"enable", "disable"}));
}

// Each step leaves the earlier settings in place, which shows the precedence: a failed read hides
// the state, and a program that may not register is reported as such even while reads would fail.
TEST(DesktopLifecycle, LoginStatusTexts) {
    ScriptedLoginItems items;
    EXPECT_EQ(login_status(items), LOGIN_STATUS_DISABLED);
    items.state = true;
    EXPECT_EQ(login_status(items), LOGIN_STATUS_ENABLED);
    items.read_fails = true;
    EXPECT_EQ(login_status(items), LOGIN_STATUS_UNAVAILABLE);
    items.allowed = false;
    EXPECT_EQ(login_status(items), LOGIN_STATUS_NOT_INSTALLED);
}

TEST(AutostartEntry, ApplyRegistersAndUnregistersThroughTheEntry) {
    ScratchFolder dir;
    const fs::path entry = dir / "config/autostart" / AUTOSTART_ENTRY_FILE_NAME;
    // The last argument grants registration, which the test program would not get by itself. The
    // executable path is only written into the entry, never started.
    XdgAutostartLoginItems items(entry, fs::path("/usr/bin/kestrova-desktop"), true);

    auto enabled = apply_login_preference(items, true);
    ASSERT_TRUE(enabled) << enabled.error();
    EXPECT_EQ(*enabled, std::optional<bool>(false));
    EXPECT_THAT(read_file(entry), HasSubstr("Exec=\"/usr/bin/kestrova-desktop\" --background\n"));
    EXPECT_EQ(login_status(items), LOGIN_STATUS_ENABLED);

    // Switched off in the desktop's startup settings: read as disabled, and enabling rewrites it.
    std::ofstream(entry, std::ios::app) << "Hidden=true\n";
    EXPECT_EQ(login_status(items), LOGIN_STATUS_DISABLED);
    auto reenabled = apply_login_preference(items, true);
    ASSERT_TRUE(reenabled) << reenabled.error();
    EXPECT_EQ(*reenabled, std::optional<bool>(false));
    EXPECT_EQ(login_status(items), LOGIN_STATUS_ENABLED);

    auto disabled = apply_login_preference(items, false);
    ASSERT_TRUE(disabled) << disabled.error();
    EXPECT_EQ(*disabled, std::optional<bool>(true));
    // Disabling removes the file instead of marking it as hidden.
    EXPECT_FALSE(fs::exists(entry));
    // A default-constructed iterator is the end iterator, so equality means that the folder is
    // empty.
    EXPECT_EQ(fs::directory_iterator(entry.parent_path()), fs::directory_iterator());  // no temporary left

    // The newline makes the path unwritable as an entry, so enabling fails and must leave no
    // partial file behind.
    XdgAutostartLoginItems unwritable(entry, fs::path("/opt/bad\npath/kestrova"), true);
    auto refused = apply_login_preference(unwritable, true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), LOGIN_CHANGE_FAILED);
    EXPECT_FALSE(fs::exists(entry));

    // Without an entry path the state cannot be known, so the status is unavailable and not
    // disabled.
    XdgAutostartLoginItems nowhere(std::nullopt, fs::path("/usr/bin/kestrova-desktop"), true);
    EXPECT_EQ(login_status(nowhere), LOGIN_STATUS_UNAVAILABLE);
}

// An update switches `current` to a new release folder and may remove the old one: the login
// item must start whatever `current` names, not the release that registered it.
TEST(AutostartEntry, AReleaseIsNamedThroughTheCurrentLink) {
    ScratchFolder dir;
    // Resolved first, so that a scratch folder reached through a symbolic link cannot make the
    // expected paths differ from resolved ones.
    const fs::path root = fs::canonical(dir.path());
    fs::create_directories(root / "1.0.0/bin");
    // The link target is relative and is resolved from the folder that holds the link.
    fs::create_symlink("1.0.0", root / CURRENT_RELEASE_LINK);
    const fs::path running = root / "1.0.0/bin/kestrova-desktop";

    // The folder 1.0.0 is what the link points to, so that component is replaced by the link name
    // and the rest of the path stays.
    EXPECT_EQ(path_through_current_release(running), root / "current/bin/kestrova-desktop");
    // Not the release `current` names (an older one still running), or no layout at all: unchanged.
    fs::create_directories(root / "0.9.0/bin");
    EXPECT_EQ(path_through_current_release(root / "0.9.0/bin/kestrova-desktop"), root / "0.9.0/bin/kestrova-desktop");
    EXPECT_EQ(path_through_current_release("/usr/bin/kestrova-desktop"), "/usr/bin/kestrova-desktop");
}

}  // namespace
}  // namespace kestrova::platform
