// The folder choice and the folder-access commands against a receiver running in this process,
// with a phone paired to it over TLS and a scripted folder picker. The picker checks on every
// call that no lock is held while it is open, and may change the world meanwhile (rewrite the
// settings, pair the phone again) as a user or a phone could.

#include "desktop/folders/backup_directory_access.hpp"

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <ostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "desktop/receivers/test_receiver.hpp"
#include "integration/phone_session.hpp"
#include "native_receiver/routes/receiver_routes.hpp"
#include "native_receiver/server/receiver_handle.hpp"
#include "settings/desktop_settings.hpp"
#include "support/scratch_folder.hpp"

namespace kestrova::desktop {

using settings::BackupSpace;
using settings::DesktopSettings;
using settings::normalize_desktop_settings;
using settings::write_desktop_settings;

// GoogleTest finds this by argument-dependent lookup, so it has to stand in the type's own
// namespace and not in the unnamed one below. A failed comparison then prints the JSON text
// instead of raw bytes.
void PrintTo(const BackupDirectoryAccess& access, std::ostream* out) { *out << backup_directory_access_text(access); }

namespace {

namespace fs = std::filesystem;
using native_receiver::NativeReceiverHandle;
using native_receiver::NativeReceiverServices;
using testing::Phone;
using testing::ScratchFolder;

constexpr std::string_view SPACE_ID = "space-1";
constexpr std::string_view PHONE_ID = "phone-1";
constexpr std::string_view INVALID_PATH = "Invalid backup directory name or path";
constexpr std::string_view PAIRING_CHANGED = "Backup space or device pairing changed";

// Success gives an empty string, so comparing with an expected message also fails properly when
// the call unexpectedly succeeded, without asking a successful result for its error.
template <class T>
std::string error_of(const Result<T>& result) {
    return result ? std::string() : result.error();
}

// What the picker was shown, and what it answers.
class ScriptedPicker final : public FolderPicker {
public:
    // Holds its own copy of the title, because the view passed to the picker need not outlive the
    // call.
    struct Shown {
        std::string title;
        std::optional<fs::path> start_folder;
    };

    // The order matters: the call is recorded first, then the hook runs, and the answer is read
    // last, so a hook could still change it. The answer is copied out and serves later calls until
    // a test replaces it.
    Result<std::optional<fs::path>> pick_folder(std::string_view title,
                                                const std::optional<fs::path>& start_folder) override {
        shown.push_back(Shown{std::string(title), start_folder});
        if (while_open) while_open();
        return answer;
    }

    // Starts as a success without a folder, which is how a cancelled picker answers.
    Result<std::optional<fs::path>> answer = std::optional<fs::path>();
    std::function<void()> while_open;
    std::vector<Shown> shown;
};

// HOME (so the settings file) and XDG_DATA_HOME (so the receiver's TLS folder) in the scratch
// folder, put back afterwards.
class ScratchEnvironment {
public:
    explicit ScratchEnvironment(const ScratchFolder& scratch) {
        for (const char* name : {"HOME", "XDG_DATA_HOME"}) {
            const char* value = std::getenv(name);
            // An unset variable is kept as nullopt, apart from one set to an empty string, so that
            // the destructor can unset it again instead of leaving it empty.
            saved_.push_back({name, value ? std::optional<std::string>(value) : std::nullopt});
        }
        ::setenv("HOME", (scratch / "home").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (scratch / "data").c_str(), 1);
    }
    ~ScratchEnvironment() {
        for (const auto& [name, value] : saved_) {
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Replaces the whole list of spaces, so an empty vector removes every one. A failed ASSERT leaves
// only this helper, not the test that called it.
void write_spaces(std::vector<BackupSpace> spaces) {
    DesktopSettings settings = DesktopSettings::defaults();
    settings.backup_spaces = std::move(spaces);
    ASSERT_TRUE(write_desktop_settings(normalize_desktop_settings(settings)));
}

// Leaves the volume unset, so the space is not pinned to one. Two spaces made here with the same
// id differ only in their path.
BackupSpace space_at(std::string_view id, const fs::path& path) {
    return BackupSpace{.id = std::string(id), .name = "Family Photos", .path = path.string()};
}

// ---------------------------------------------------------------------------------------------
// Choosing a folder: the settings only, no receiver.

class ScratchHomeTest : public ::testing::Test {
protected:
    // Declared before the environment, which needs it while being built. Destruction runs the
    // other way round, so the variables are restored before the scratch folder goes.
    ScratchFolder scratch;
    ScratchEnvironment environment{scratch};
};

class ChooseBackupDirectoryTest : public ScratchHomeTest {
protected:
    void SetUp() override {
        fs::create_directories(space_folder);
        write_spaces({space_at(SPACE_ID, space_folder)});
    }

    fs::path space_folder = scratch / "Family Photos";
    ScriptedPicker picker;
};

TEST_F(ChooseBackupDirectoryTest, TitleAndStartFolder) {
    const std::string fallback(DEFAULT_BACKUP_DIRECTORY_PICKER_TITLE);
    struct Case {
        std::optional<std::string> title;
        std::optional<std::string> space_id;
        std::string shown_title;
        std::optional<fs::path> start_folder;
    };
    // Each row gives the title and space id passed in, then the title and start folder the picker
    // must be shown. A title that is empty or only white space falls back to the default, while
    // any other is shown with its padding. Without a space id there is no start folder.
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, fallback, std::nullopt},
        {"", std::string(SPACE_ID), fallback, space_folder},
        {" \t ", std::nullopt, fallback, std::nullopt},
        {"\u3000\u00a0", std::nullopt, fallback, std::nullopt},  // Unicode white space only
        {"  Pick a folder ", std::nullopt, "  Pick a folder ", std::nullopt},
        // The id is looked up trimmed.
        {"Photos", fmt::format(" {}\n", SPACE_ID), "Photos", space_folder},
    };
    for (const auto& c : cases) {
        // One picker serves all rows, so its record is emptied to let the count below speak for
        // this call alone.
        picker.shown.clear();
        ASSERT_TRUE(choose_backup_directory(picker, c.title, c.space_id));
        ASSERT_EQ(picker.shown.size(), 1u);
        EXPECT_EQ(picker.shown[0].title, c.shown_title);
        EXPECT_EQ(picker.shown[0].start_folder, c.start_folder) << c.shown_title;
    }
}

TEST_F(ChooseBackupDirectoryTest, AnswersThePathNullOrTheFailure) {
    // A failed call becomes the text (failed), since nullopt would look the same as a cancelled
    // picker.
    const auto chosen = [&] {
        const auto answer = choose_backup_directory(picker, std::nullopt, std::nullopt);
        EXPECT_TRUE(answer) << answer.error();
        return answer.value_or(std::optional<std::string>("(failed)"));
    };
    // Nothing has been scripted yet, so the picker answers as if cancelled, and that is a success.
    EXPECT_EQ(chosen(), std::nullopt);

    // The chosen folder is not examined: it need not exist.
    picker.answer = std::optional<fs::path>(scratch / "Somewhere");
    EXPECT_EQ(chosen(), (scratch / "Somewhere").string());
    // The byte e9 is not valid UTF-8 at the end of a name. The answer has to be text, so that one
    // byte becomes one replacement character and the rest of the path is kept.
    picker.answer = std::optional<fs::path>(fs::path("/media/Drive/caf\xe9"));
    EXPECT_EQ(chosen(), "/media/Drive/caf\uFFFD");

    picker.answer = fail("the entry is not a local file");
    EXPECT_EQ(error_of(choose_backup_directory(picker, std::nullopt, std::nullopt)),
              "unable to read selected folder path: the entry is not a local file");

    picker.shown.clear();
    // Ids are matched by case, and an empty id is an unknown space, unlike nullopt, which asks for
    // no space at all.
    for (const char* id : {"space-2", "SPACE-1", ""}) {
        EXPECT_EQ(error_of(choose_backup_directory(picker, std::nullopt, std::string(id))),
                  "backup space is not configured");
    }
    EXPECT_TRUE(picker.shown.empty()) << "no picker for a space that is not configured";
}

// ---------------------------------------------------------------------------------------------
// The access commands, through the space's receiver.

class BackupDirectoryAccessTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(space_folder / "Trips" / "2024");
        fs::create_directories(space_folder / "Family");
        // The settings must name the same folder the receiver is started on below, because
        // granting looks the space up there as well as in the sessions map.
        write_spaces({space_at(SPACE_ID, space_folder)});

        auto handle = testing::new_test_handle();
        const auto started =
            testing::start_test_receiver(*handle, space_folder, std::string(SPACE_ID), "Family Photos");
        ASSERT_TRUE(started) << started.error();
        // The plain pointer is taken before the map becomes the owner. Moving the unique_ptr does
        // not move the handle, so the pointer stays good for as long as the map, or a test that
        // takes the handle out, keeps it.
        receiver = handle.get();
        (*sessions.lock())->emplace(std::string(SPACE_ID), std::move(handle));

        // The port is known only once the receiver runs, so the phone learns it here, before
        // pairing.
        phone.port = receiver->runtime()->port;
        ASSERT_TRUE(phone.pair(pairing_code(), PHONE_ID));

        // The sessions map stays unlocked while the picker is open (the core is locked only
        // inside the handle's calls, and other receiver threads may hold it briefly).
        picker.while_open = [this] {
            // The lock is taken only for this check and released at the end of the statement, so
            // the command can take it again after the picker closes.
            EXPECT_TRUE(sessions.try_lock()) << "the sessions map is locked while the picker is open";
        };
    }
    // The handles are dropped here, while the scratch folder and the variables pointing into it
    // still exist. With a poisoned lock nothing is cleared.
    void TearDown() override {
        if (auto held = sessions.lock()) (*held)->clear();
    }

    // Read from the core at each call and not stored, so that pairing again uses the code valid at
    // that moment. If the core can't be locked the code is empty.
    std::string pairing_code() {
        auto core = receiver->runtime()->core->lock();
        return core ? (*core)->pairing_code : std::string();
    }

    // There are three outcomes: an error, a success holding nullopt for a cancelled picker, and a
    // success holding the new access. Passing nullopt as the folder scripts the cancel. The hook
    // in while_open is left as the test set it.
    Result<std::optional<BackupDirectoryAccess>> grant(std::optional<fs::path> folder,
                                                       std::string_view device = PHONE_ID) {
        picker.answer = std::move(folder);
        return grant_backup_directory_access(sessions, picker, SPACE_ID, device, std::nullopt);
    }
    // A failed read also returns nullopt, but it has already recorded a test failure, so it can't
    // pass for a phone without a grant.
    std::optional<std::string> granted_name() {
        const auto access = get_backup_directory_access(sessions, SPACE_ID, PHONE_ID);
        EXPECT_TRUE(access) << access.error();
        return access ? access->root_name : std::nullopt;
    }
    // What the phone itself is allowed to see: the folder names at the top of its grant.
    testing::PhoneAnswer phone_lists() const {
        // An empty parent asks for the top of the granted folder. The tests expect 403 when the
        // phone has no usable grant.
        return phone.call("POST", "/api/v1/backup-directories/list", R"({"parent":[]})");
    }

    // The order of the members matters: the sessions come after the folder and the environment and
    // are therefore destroyed before the variables are restored and the folder is removed.
    ScratchFolder scratch;
    ScratchEnvironment environment{scratch};
    fs::path space_folder = scratch / "Family Photos";
    BackupSpaceReceiverSessions sessions;
    NativeReceiverHandle* receiver = nullptr;
    Phone phone;
    ScriptedPicker picker;
};

TEST_F(BackupDirectoryAccessTest, GrantsReadsAndRevokesThePhonesFolder) {
    // Pairing alone gives the phone no folder.
    EXPECT_EQ(granted_name(), std::nullopt);
    EXPECT_EQ(phone_lists().status, 403);

    const auto granted = grant(space_folder / "Trips");
    ASSERT_TRUE(granted) << granted.error();
    ASSERT_TRUE(granted->has_value()) << "null answered for a chosen folder";
    // The text is compared exactly, which fixes the names and order of the keys as well as the
    // values.
    EXPECT_EQ(backup_directory_access_text(*granted), R"({"supported":true,"root_name":"Trips"})");
    ASSERT_EQ(picker.shown.size(), 1u);
    EXPECT_EQ(picker.shown[0].title, DEFAULT_BACKUP_DIRECTORY_PICKER_TITLE);
    EXPECT_EQ(picker.shown[0].start_folder, std::optional<fs::path>(space_folder));

    EXPECT_EQ(granted_name(), "Trips");
    const auto listed = phone_lists();
    EXPECT_EQ(listed.status, 200) << listed.text;
    // The phone sees what lies inside Trips, not Trips itself or its neighbour Family.
    EXPECT_EQ(listed.body, nlohmann::json({{"directories", {"2024"}}}));

    const auto revoked = revoke_backup_directory_access(sessions, SPACE_ID, PHONE_ID);
    ASSERT_TRUE(revoked) << revoked.error();
    // The name is written as an explicit null and not left out, and supported stays true.
    EXPECT_EQ(backup_directory_access_text(*revoked), R"({"supported":true,"root_name":null})");
    EXPECT_EQ(granted_name(), std::nullopt);
    EXPECT_EQ(phone_lists().status, 403);

    // Revoking again, without a grant, succeeds the same way.
    EXPECT_EQ(revoke_backup_directory_access(sessions, SPACE_ID, PHONE_ID),
              (BackupDirectoryAccess{.supported = true, .root_name = std::nullopt}));
}

TEST_F(BackupDirectoryAccessTest, TheSpacesOwnFolderCanBeGrantedAndAGrantReplacesTheEarlierOne) {
    ASSERT_TRUE(grant(space_folder / "Trips"));

    // A padded space id, and a title of the caller's own, shown untrimmed.
    picker.answer = std::optional<fs::path>(space_folder);
    const auto whole = grant_backup_directory_access(sessions, picker, fmt::format(" {} ", SPACE_ID), PHONE_ID,
                                                     std::string("  Folder for the phone"));
    ASSERT_TRUE(whole) << whole.error();
    EXPECT_EQ(*whole, (BackupDirectoryAccess{.supported = true, .root_name = "Family Photos"}));
    EXPECT_EQ(picker.shown.back().title, "  Folder for the phone");
    EXPECT_EQ(granted_name(), "Family Photos");
    // Arrays compare in order, so Family has to come before Trips although SetUp created Trips
    // first.
    EXPECT_EQ(phone_lists().body, nlohmann::json({{"directories", {"Family", "Trips"}}}));
}

TEST_F(BackupDirectoryAccessTest, CancellingAnswersNullAndKeepsTheGrant) {
    ASSERT_TRUE(grant(space_folder / "Trips"));
    const auto cancelled = grant(std::nullopt);
    ASSERT_TRUE(cancelled) << cancelled.error();
    // The result itself is a success. Only the optional inside it is empty, which the next line
    // expects as the text null.
    EXPECT_EQ(*cancelled, std::nullopt);
    EXPECT_EQ(backup_directory_access_text(*cancelled), "null");
    EXPECT_EQ(granted_name(), "Trips");

    // Reading asks only the receiver, not the settings.
    write_spaces({});
    EXPECT_EQ(granted_name(), "Trips");
}

TEST_F(BackupDirectoryAccessTest, RefusedFoldersLeaveTheGrantAsItWas) {
    fs::create_directories(scratch / "Elsewhere");
    fs::create_directories(space_folder / ".hidden" / "inside");
    fs::create_directories(scratch / "Family Photos Extra");
    fs::create_directory_symlink(scratch / "Elsewhere", space_folder / "Link");
    // A grant is in place before the refusals, so that one that cleared or replaced it would be
    // noticed.
    ASSERT_TRUE(grant(space_folder / "Trips"));

    struct Case {
        fs::path folder;
        std::string error;
    };
    // One hidden folder anywhere on the way is enough for a refusal, even when the last name is an
    // ordinary one. A folder inside the space that does not exist gets a different message from
    // one that is not allowed.
    const std::vector<Case> cases = {
        {scratch / "Elsewhere", std::string(INVALID_PATH)},
        {scratch / "Family Photos Extra", std::string(INVALID_PATH)},  // a prefix as text only
        {space_folder / "Link", std::string(INVALID_PATH)},            // leads outside
        {space_folder / ".hidden" / "inside", std::string(INVALID_PATH)},
        {space_folder / ".kestrova", std::string(INVALID_PATH)},
        {space_folder / "Missing", "Backup directory access is unavailable"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of(grant(c.folder)), c.error) << c.folder;
        // Checked after each refusal, so a lost grant is reported with the folder that caused it.
        EXPECT_EQ(granted_name(), "Trips") << c.folder;
    }
}

TEST_F(BackupDirectoryAccessTest, ASpaceChangedInTheSettingsWhileChoosingIsRefused) {
    const fs::path moved = scratch / "Moved";
    fs::create_directories(moved / "Trips");
    const std::vector<BackupSpace> changes = {
        space_at(SPACE_ID, moved),  // another folder
        [&] {                        // the same folder, now pinned to a volume
            BackupSpace pinned = space_at(SPACE_ID, space_folder);
            // Any value would do here, as it only has to differ from the unset one of the space
            // being granted.
            pinned.volume_uuid = backup_volume::VolumeUuid{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
            return pinned;
        }(),
    };
    for (const auto& changed : changes) {
        // The previous round's hook left its change in the settings, so the original space is
        // written back. Otherwise the command would start from the changed space and see no
        // difference after the picker closes.
        write_spaces({space_at(SPACE_ID, space_folder)});
        // Takes the place of the fixture's lock check. The change happens inside the call, after
        // the space was first looked up and before the chosen folder is used.
        picker.while_open = [&] { write_spaces({changed}); };
        EXPECT_EQ(error_of(grant(space_folder / "Trips")), "Backup space changed while choosing the folder")
            << changed.path;
        EXPECT_EQ(granted_name(), std::nullopt);
    }

    // Removed from the settings meanwhile.
    write_spaces({space_at(SPACE_ID, space_folder)});
    // A space that has vanished is reported as not configured, and not as changed.
    picker.while_open = [&] { write_spaces({}); };
    EXPECT_EQ(error_of(grant(space_folder / "Trips")), "backup space is not configured");
    EXPECT_EQ(granted_name(), std::nullopt);
}

TEST_F(BackupDirectoryAccessTest, APhonePairingAgainWhileChoosingIsRefused) {
    // The earlier grant is there to show below that pairing again removes it.
    ASSERT_TRUE(grant(space_folder / "Family"));
    const std::string first_token = phone.token;
    // The same device id pairs again under a new token, so an id that still matches is not enough
    // for the grant to go through. A failed ASSERT here leaves only the lambda.
    picker.while_open = [&] { ASSERT_TRUE(phone.pair(pairing_code(), PHONE_ID)); };
    EXPECT_EQ(error_of(grant(space_folder / "Trips")), PAIRING_CHANGED);
    ASSERT_NE(phone.token, first_token);
    // Pairing again dropped the device's earlier record, and with it the earlier grant.
    EXPECT_EQ(granted_name(), std::nullopt);
    // The phone holds its new token by now, so what it lacks is the folder and not the pairing.
    EXPECT_EQ(phone_lists().status, 403);

    // Without this the phone would pair again during the next grant too, and that would be refused
    // in the same way.
    picker.while_open = nullptr;
    ASSERT_TRUE(grant(space_folder / "Trips"));
    EXPECT_EQ(granted_name(), "Trips");
}

TEST_F(BackupDirectoryAccessTest, OnlyThePairedPhoneHasAFolder) {
    // The desktop's own id is refused like an unknown one, with or without padding, and so is an
    // empty id.
    for (const char* device : {"phone-2", "desktop-ui", " desktop-ui ", ""}) {
        picker.shown.clear();
        EXPECT_EQ(error_of(grant(space_folder / "Trips", device)), "Paired iPhone is unavailable") << device;
        // The device is checked before the picker opens, so the user is not asked to choose a
        // folder for nothing.
        EXPECT_TRUE(picker.shown.empty()) << "the picker opened for " << device;
        EXPECT_EQ(error_of(get_backup_directory_access(sessions, SPACE_ID, device)), "Paired iPhone is unavailable");
        EXPECT_EQ(error_of(revoke_backup_directory_access(sessions, SPACE_ID, device)),
                  "Paired iPhone is unavailable");
    }
    EXPECT_EQ(error_of(grant_backup_directory_access(sessions, picker, "space-2", PHONE_ID, std::nullopt)),
              "backup space is not configured");
    EXPECT_EQ(error_of(revoke_backup_directory_access(sessions, "space-2", PHONE_ID)),
              "backup space is not configured");
}

TEST_F(BackupDirectoryAccessTest, AFolderReplacedUnderTheSameNameIsNoLongerGranted) {
    ASSERT_TRUE(grant(space_folder / "Trips"));
    fs::rename(space_folder / "Trips", space_folder / "Trips (old)");
    // The new folder has the granted path but is a different folder, since the rename carried the
    // original away under another name. A matching path is therefore not enough to keep a grant.
    fs::create_directory(space_folder / "Trips");
    EXPECT_EQ(granted_name(), std::nullopt);
    EXPECT_EQ(phone_lists().status, 403);
}

TEST_F(BackupDirectoryAccessTest, WithoutAReceiverNothingIsReadOrChanged) {
    ASSERT_TRUE(grant(space_folder / "Trips"));
    const std::string not_running = "Backup receiver is not running";
    // Tries all three commands. The grant asks for Family while Trips is granted, so if one
    // slipped through, the last check of this test would find the wrong name.
    const auto expect_all_refused = [&](std::string_view when) {
        picker.shown.clear();
        EXPECT_EQ(error_of(grant(space_folder / "Family")), not_running) << when;
        EXPECT_TRUE(picker.shown.empty()) << when;
        EXPECT_EQ(error_of(get_backup_directory_access(sessions, SPACE_ID, PHONE_ID)), not_running) << when;
        EXPECT_EQ(error_of(revoke_backup_directory_access(sessions, SPACE_ID, PHONE_ID)), not_running) << when;
    };

    // Stopped, its entry still in the map.
    receiver->stop();
    expect_all_refused("stopped");
    // No entry at all.
    std::unique_ptr<NativeReceiverHandle> taken = std::move((*sessions.lock())->at(std::string(SPACE_ID)));
    (*sessions.lock())->erase(std::string(SPACE_ID));
    // The local variable owns the handle now, so it outlives its map entry and can be started
    // again below.
    expect_all_refused("no entry");

    // With the drive gone, the folder is reported first; the read needs no folder.
    fs::rename(space_folder, scratch / "Unplugged");
    const std::string unavailable(backup_volume::BACKUP_FOLDER_UNAVAILABLE_MESSAGE);
    // Neither a receiver nor the folder is there, so the message shows which is checked first.
    // Revoking and granting look at the folder before the receiver.
    EXPECT_EQ(error_of(revoke_backup_directory_access(sessions, SPACE_ID, PHONE_ID)), unavailable);
    EXPECT_EQ(error_of(grant(scratch / "Unplugged" / "Family")), unavailable);
    EXPECT_EQ(error_of(get_backup_directory_access(sessions, SPACE_ID, PHONE_ID)), not_running);

    // Back and started again, the grant made before is still there.
    fs::rename(scratch / "Unplugged", space_folder);
    ASSERT_TRUE(testing::start_test_receiver(*taken, space_folder, std::string(SPACE_ID), "Family Photos"));
    // Has to be read before the move on the next line, which leaves taken empty.
    receiver = taken.get();
    (*sessions.lock())->emplace(std::string(SPACE_ID), std::move(taken));
    // The phone did not pair again, so both its pairing and its grant outlasted the stop and the
    // new start.
    EXPECT_EQ(granted_name(), "Trips");
}

TEST_F(BackupDirectoryAccessTest, APoisonedSessionsLockFailsEveryCommand) {
    sessions.poison();
    EXPECT_EQ(error_of(grant(space_folder / "Trips")), "Receiver lock failed");
    // The lock is tried before the picker opens, so the user is not asked here either.
    EXPECT_TRUE(picker.shown.empty());
    EXPECT_EQ(error_of(get_backup_directory_access(sessions, SPACE_ID, PHONE_ID)), "Receiver lock failed");
    EXPECT_EQ(error_of(revoke_backup_directory_access(sessions, SPACE_ID, PHONE_ID)), "Receiver lock failed");
    // TearDown clears the map only if it can lock it, so the poison has to be removed first.
    sessions.mutex().clear_poison();
}

}  // namespace
}  // namespace kestrova::desktop
