/*
 * Runs whole saves against a settings file in a scratch HOME, then reads the file back to see what
 * was kept. Each save gets the fixture's recording login items, default receiver and map of space
 * receivers, so its effects outside the file can be checked too. A save merges the space list,
 * compares folders, pins volumes and applies the login preference, which it takes back if the
 * write fails. The archive rule also goes to running receivers, and a lock that fails there does
 * not fail the save.
 */
#include "desktop/save_desktop_settings.hpp"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/backup_volume.hpp"
#include "common/fault_injection.hpp"
#include "desktop/receivers/test_receiver.hpp"
#include "support/scratch_folder.hpp"
#include "support/scratch_home.hpp"

namespace kestrova::desktop {
namespace {

using platform::may_register;
using settings::BackupSpace;
using settings::DESKTOP_SETTINGS_WRITE_LOCK;
using settings::DesktopSettings;
using settings::read_desktop_settings_from_path;
using settings::settings_file_path;

namespace fs = std::filesystem;
using testing::ScratchFolder;

// Stands in for the system's login items and notes each read and change in order. Asking
// may_register leaves no entry, so an empty list means that the system's state was neither read
// nor changed.
class RecordingLoginItems final : public platform::LoginItems {
public:
    bool allowed = true;
    bool state = false;
    std::vector<std::string> calls;
    bool may_register() const override { return allowed; }
    Result<bool> is_enabled() override {
        calls.push_back("read");
        return state;
    }
    Status enable() override {
        calls.push_back("enable");
        state = true;
        return {};
    }
    Status disable() override {
        calls.push_back("disable");
        state = false;
        return {};
    }
};

// The settings path follows HOME, so each test starts with no settings file and leaves the user's
// own alone.
class SaveDesktopSettingsTest : public ::testing::Test {
protected:
    // The old value is copied into a string before setenv, which may invalidate the pointer from
    // getenv.
    void SetUp() override {
        if (const char* home = std::getenv("HOME")) saved_home_ = home;
        ::setenv("HOME", scratch.path().c_str(), 1);
    }
    // A HOME that was not set before is removed again rather than left empty.
    void TearDown() override {
        if (saved_home_) ::setenv("HOME", saved_home_->c_str(), 1);
        else ::unsetenv("HOME");
    }

    // Creates the folder as well; tests that write scratch / name instead only name a path.
    fs::path folder(const std::string& name) {
        fs::create_directories(scratch / name);
        return scratch / name;
    }
    static BackupSpace space(std::string id, const fs::path& path) {
        BackupSpace s;
        s.id = std::move(id);
        s.path = path.string();
        return s;
    }
    // Without known ids the given list replaces the stored one.
    Result<DesktopSettings> save(const DesktopSettings& settings,
                                 const std::optional<std::vector<std::string>>& known = std::nullopt) {
        return save_desktop_settings(settings, known, login, default_receiver, sessions);
    }
    static std::vector<std::string> ids(const DesktopSettings& s) {
        std::vector<std::string> out;
        for (const auto& space : s.backup_spaces) out.push_back(space.id);
        return out;
    }

    ScratchFolder scratch;
    RecordingLoginItems login;
    DefaultReceiver default_receiver;
    BackupSpaceReceiverSessions sessions;
    std::optional<std::string> saved_home_;
};

TEST_F(SaveDesktopSettingsTest, KeepsSpacesAddedMeanwhileOnlyWhenKnownIdsAreGiven) {
    DesktopSettings stored;
    stored.backup_spaces = {space("A", folder("a")), space("B", folder("b")), space("C", folder("c"))};
    ASSERT_TRUE(save(stored));

    DesktopSettings edited;
    edited.backup_spaces = {space("A", scratch / "a")};
    // The caller knew A and B and sends only A, so B was removed on purpose. C is stored but was
    // not known, so it was added meanwhile and stays: A, C.
    ASSERT_TRUE(save(edited, std::vector<std::string>{"A", "B"}));
    auto merged = read_desktop_settings_from_path(settings_file_path());
    ASSERT_TRUE(merged);
    EXPECT_EQ(ids(*merged), (std::vector<std::string>{"A", "C"}));

    // The same edit without known ids drops C too, as nothing tells that the caller had not seen
    // it.
    ASSERT_TRUE(save(edited));
    auto replaced = read_desktop_settings_from_path(settings_file_path());
    ASSERT_TRUE(replaced);
    EXPECT_EQ(ids(*replaced), (std::vector<std::string>{"A"}));
}

TEST_F(SaveDesktopSettingsTest, RefusesTwoSpacesOnOneFolder) {
    auto a = folder("a");
    fs::create_directory_symlink(a, scratch / "link");
    DesktopSettings stored;
    stored.backup_spaces = {space("A", a)};
    ASSERT_TRUE(save(stored));

    // Both paths differ from the stored one as text but lead to the same folder, so comparing
    // strings would let them through.
    for (const fs::path& other : {scratch / "link", a / "."}) {
        DesktopSettings edited = stored;
        edited.backup_spaces.push_back(space("N", other));
        auto result = save(edited);
        ASSERT_FALSE(result) << other;
        EXPECT_EQ(result.error(), "backup spaces must use different folders");
    }
    // Here the clash is between N and M, neither of them stored before: new spaces are compared
    // with each other too.
    DesktopSettings two_new;
    two_new.backup_spaces = {space("A", a), space("N", folder("n")), space("M", scratch / "n")};
    auto result = save(two_new);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "backup spaces must use different folders");
}

TEST_F(SaveDesktopSettingsTest, PinsVolumesAndKeepsThePinOfAnUnchangedSpace) {
    auto a = folder("a");
    DesktopSettings edited;
    edited.backup_spaces = {space("A", a)};
    // A made-up id from the caller; the save must replace it with the one read from the folder's
    // volume.
    edited.backup_spaces[0].volume_uuid = backup_volume::VolumeUuid{1, 2, 3};
    auto saved = save(edited);
    ASSERT_TRUE(saved) << saved.error();
    auto expected = backup_volume::volume_uuid(a);
    ASSERT_TRUE(expected);
    auto stored = read_desktop_settings_from_path(settings_file_path());
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->backup_spaces[0].volume_uuid, *expected);

    // Unplugged drive: a rename of the unchanged space needs neither the folder nor its volume.
    fs::remove(a);
    // The id and path stay as stored, which is what makes the space count as unchanged. The folder
    // is gone, so its volume could not be read again.
    DesktopSettings renamed = *stored;
    renamed.backup_spaces[0].name = "Renamed";
    // The caller's id is ignored here as well: the stored pin wins.
    renamed.backup_spaces[0].volume_uuid = backup_volume::VolumeUuid{9};
    ASSERT_TRUE(save(renamed));
    auto after = read_desktop_settings_from_path(settings_file_path());
    ASSERT_TRUE(after);
    EXPECT_EQ(after->backup_spaces[0].name, "Renamed");
    EXPECT_EQ(after->backup_spaces[0].volume_uuid, *expected);
}

TEST_F(SaveDesktopSettingsTest, AppliesLaunchAtLoginOnlyWhenNeeded) {
    DesktopSettings edited;
    edited.launch_at_login = true;
    // Not yet configured, so the save has to apply the preference and then set the flag.
    edited.launch_at_login_configured = false;
    auto saved = save(edited);
    ASSERT_TRUE(saved);
    EXPECT_TRUE(saved->launch_at_login_configured);
    EXPECT_TRUE(login.state);

    // The edit still says not configured, yet the login items are left alone: what counts is the
    // flag stored by the first save.
    login.calls.clear();
    ASSERT_TRUE(save(edited));
    EXPECT_TRUE(login.calls.empty());

    // May not register: nothing touched, the stored flag stays.
    ScratchFolder other_home;
    ::setenv("HOME", other_home.path().c_str(), 1);
    // The new HOME has no settings file, so the flag from the earlier saves is not there to be
    // found.
    login.allowed = false;
    login.calls.clear();
    // Set to true to show that the caller's flag is not taken over; the result must still be
    // false.
    edited.launch_at_login_configured = true;
    saved = save(edited);
    ASSERT_TRUE(saved);
    EXPECT_FALSE(saved->launch_at_login_configured);
    EXPECT_TRUE(login.calls.empty());
}

// The login items change before the file is written, so a failed write has to undo them. The state
// goes from false to true with "enable"; the second "read" finds true, and "disable" brings back
// the false of the first.
TEST_F(SaveDesktopSettingsTest, AFailedWritePutsTheLoginPreferenceBack) {
    DesktopSettings edited;
    edited.launch_at_login = true;
    edited.launch_at_login_configured = false;
    {
        // The fault lasts only for this block, so the checks after it run with a working rename.
        sys::FaultScope fail_rename(sys::Op::rename, 1, EIO);
        const auto saved = save(edited);
        ASSERT_FALSE(saved);
        EXPECT_NE(saved.error().find("unable to write desktop settings"), std::string::npos) << saved.error();
    }
    // Enabled for the save, then back to what the system had before it.
    EXPECT_EQ(login.calls, (std::vector<std::string>{"read", "enable", "read", "disable"}));
    EXPECT_FALSE(login.state);
    // The failed rename must leave no settings file under its final name.
    EXPECT_FALSE(fs::exists(scratch / "Pictures" / "Kestrova Library" / "settings" / "desktop-settings.json"));
}

// The saved rule reaches the default receiver and every running space receiver at once; a
// stopped handle in the map is passed over.
TEST_F(SaveDesktopSettingsTest, PushesTheArchiveRuleToRunningReceivers) {
    // Gives the receivers a TLS folder of their own. HOME is set once more after it, so that the
    // settings path stays in scratch.
    testing::ScratchHome data_home(scratch);
    ::setenv("HOME", scratch.path().c_str(), 1);
    auto default_handle = testing::new_test_handle();
    ASSERT_TRUE(testing::start_test_receiver(*default_handle, folder("root"), std::string("legacy-default")));
    auto space_handle = testing::new_test_handle();
    ASSERT_TRUE(testing::start_test_receiver(*space_handle, folder("a"), std::string("A")));
    // Taken before the handles move away. They point into running receivers, so they are read
    // before the stops at the end.
    const auto* default_runtime = default_handle->runtime();
    const auto* space_runtime = space_handle->runtime();
    **default_receiver.lock() = std::move(default_handle);
    {
        // The block releases the map's lock before the save, which needs it to reach the
        // receivers.
        auto map = sessions.lock();
        (**map).emplace("A", std::move(space_handle));
        (**map).emplace("stopped", testing::new_test_handle());
    }

    DesktopSettings edited;
    edited.backup_spaces = {space("A", scratch / "a")};
    // Trimmed and put in lower case by the save: " YYYY " reaches the receivers as "yyyy".
    edited.archive_rule = " YYYY ";
    ASSERT_TRUE(save(edited));
    EXPECT_EQ(default_runtime->archive_rule, "yyyy");
    EXPECT_EQ(space_runtime->archive_rule, "yyyy");
    // The space's receiver also logs the change in its own backup folder.
    auto log = sys::read_text_file(scratch / "a" / ".kestrova" / "logs" / "receiver.log");
    ASSERT_TRUE(log);
    EXPECT_NE(log->find("archive_rule_updated archive_rule=yyyy"), std::string::npos);

    (**default_receiver.lock())->stop();
    for (auto& [id, handle] : **sessions.lock()) handle->stop();
}

TEST_F(SaveDesktopSettingsTest, PoisonedLocksRefuseTheSaveButOnlySkipTheRulePush) {
    // This lock is shared by the whole process, so the poison is cleared before the first
    // assertion: one that fails leaves the test at once and would pass the poison on to later
    // tests.
    DESKTOP_SETTINGS_WRITE_LOCK.poison();
    auto refused = save(DesktopSettings{});
    DESKTOP_SETTINGS_WRITE_LOCK.clear_poison();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "desktop settings write lock failed");
    // The refusal comes before anything is written.
    EXPECT_FALSE(fs::exists(settings_file_path()));

    // These two locks belong to the fixture and go with it, so their poison needs no clearing.
    default_receiver.poison();
    sessions.poison();
    DesktopSettings edited;
    edited.archive_rule = "yyyy";
    EXPECT_TRUE(save(edited));
}

}  // namespace
}  // namespace kestrova::desktop
