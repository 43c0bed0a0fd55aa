// Disconnecting a backup space from its phone with the space's receiver running and stopped,
// with another receiver holding the folder, and the stored index's edit on hand-made indexes.

#include "desktop/library/backup_space_device_revocation.hpp"

#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "desktop/library/library_fixture.hpp"
#include "desktop/receivers/test_receiver.hpp"
#include "native_receiver/store/legacy_index.hpp"
#include "native_receiver/store/receiver_paths.hpp"
#include "support/scratch_folder.hpp"

namespace kestrova::desktop {
namespace {

namespace fs = std::filesystem;
using testing::error_of;
using testing::LibraryTest;

// Reading can fail or can find no index, and each is reported with its own text. The failure is
// non-fatal and a null document is returned, since a helper with a return value cannot use ASSERT.
nlohmann::json stored_index(const fs::path& folder) {
    auto text = native_receiver::read_receiver_index_json(folder);
    EXPECT_TRUE(text && *text) << (text ? "no index" : text.error());
    return text && *text ? nlohmann::json::parse(**text) : nlohmann::json();
}

// Anything that is not an object gives an empty set.
std::set<std::string> keys_of(const nlohmann::json& object) {
    std::set<std::string> keys;
    if (object.is_object()) {
        for (const auto& [key, value] : object.items()) keys.insert(key);
    }
    return keys;
}

// Turns the map from token hash to device id into the set of devices that still hold a token, so
// tests need not know the hashes.
std::set<std::string> token_owners(const nlohmann::json& index) {
    std::set<std::string> owners;
    for (const auto& [hash, owner] : index["token_hashes"].items()) owners.insert(owner.get<std::string>());
    return owners;
}

using BackupSpaceRevocationTest = LibraryTest;

TEST_F(BackupSpaceRevocationTest, RunningReceiverDropsThePhoneAtOnce) {
    // The padded id is accepted, and the answer carries it trimmed.
    auto revoked = revoke_backup_space_device(SPACE_ID, " phone-1 ", receivers);
    ASSERT_TRUE(revoked) << revoked.error();
    EXPECT_EQ(json::write(*revoked), R"({"space_id":"space-1","client_device_id":"phone-1","revoked":true})");
    // The phone still sends its old credentials and is refused on its next call, with no restart
    // in between.
    EXPECT_EQ(phone.call("GET", "/api/v1/devices").status, 401);
    // Saved by the receiver: no token of the phone is left in the store.
    EXPECT_FALSE(token_owners(stored_index(space_folder())).contains("phone-1"));

    auto again = revoke_backup_space_device(SPACE_ID, "phone-1", receivers);
    ASSERT_TRUE(again) << again.error();
    // Revoking a phone that is already gone succeeds and reports that nothing changed.
    EXPECT_FALSE(again->revoked);
}

TEST_F(BackupSpaceRevocationTest, StoppedReceiverHasItsStoredIndexEditedUnderTheFolderLock) {
    receiver->stop();
    // Shows that the token was stored to begin with, so its absence later is the work of the
    // revocation.
    ASSERT_TRUE(token_owners(stored_index(space_folder())).contains("phone-1"));

    auto revoked = revoke_backup_space_device(SPACE_ID, "phone-1", receivers);
    ASSERT_TRUE(revoked) << revoked.error();
    EXPECT_TRUE(revoked->revoked);
    const nlohmann::json index = stored_index(space_folder());
    EXPECT_FALSE(token_owners(index).contains("phone-1"));
    // The device entry has to go as well as the tokens.
    EXPECT_FALSE(keys_of(index["devices"]).contains("phone-1"));

    // The lock was given back: the receiver starts again, without the phone.
    ASSERT_TRUE(ensure_at(SPACE_ID));
    // The restarted receiver may listen on another port, so the phone is pointed at the new one
    // before it calls.
    phone.port = handle_of(SPACE_ID)->runtime()->port;
    EXPECT_EQ(phone.call("GET", "/api/v1/devices").status, 401);
    auto again = revoke_backup_space_device(SPACE_ID, "phone-1", receivers);
    ASSERT_TRUE(again) << again.error();
    EXPECT_FALSE(again->revoked);
}

TEST_F(BackupSpaceRevocationTest, AnotherReceiverOnTheFolderIsNeverEditedBeneath) {
    // The space's own receiver must release the folder before another one can take it.
    receiver->stop();
    // This handle is created by the test and not through receivers, so the command can notice it
    // only by the folder being in use.
    auto other = testing::new_test_handle();
    ASSERT_TRUE(testing::start_test_receiver(*other, space_folder(), std::string(SPACE_ID)));

    EXPECT_EQ(error_of(revoke_backup_space_device(SPACE_ID, "phone-1", receivers)),
              "another receiver is already using this backup folder");
    other->stop();
    // The refused command left the stored token in place.
    EXPECT_TRUE(token_owners(stored_index(space_folder())).contains("phone-1"));
}

TEST_F(BackupSpaceRevocationTest, RefusalsComeBeforeAnyLockOrFile) {
    // Poisoned before the first call, so a call that got as far as the session lock would report
    // that instead. The first two calls give their own texts, which shows that the id and the
    // space are checked earlier.
    receivers.poison();
    EXPECT_EQ(error_of(revoke_backup_space_device(SPACE_ID, "a/b", receivers)),
              "URL path segment contains unsupported characters");
    // The configured id is space-1, and the lookup is case-sensitive.
    EXPECT_EQ(error_of(revoke_backup_space_device("SPACE-1", "phone-1", receivers)), "backup space is not configured");
    EXPECT_EQ(error_of(revoke_backup_space_device(SPACE_ID, "phone-1", receivers)),
              "backup space receiver session lock failed");
    receivers.mutex().clear_poison();
    // The phone is still accepted, so none of the three refusals revoked it.
    EXPECT_EQ(phone.call("GET", "/api/v1/devices").status, 200);

    fs::rename(space_folder(), scratch / "moved");
    EXPECT_EQ(error_of(revoke_backup_space_device(SPACE_ID, "phone-1", receivers)),
              "The backup folder is unavailable. Connect the original drive or choose another folder.");
    // Moved back so that the folder is at its configured place again when the fixture is torn
    // down.
    fs::rename(scratch / "moved", space_folder());
}

// The edit itself, on indexes written as a receiver would store them.
TEST(BackupSpaceIndexRevocation, RemovesEveryPhoneAndKeepsTheDesktop) {
    // Makes an entry from its id alone; the key it is stored under is chosen separately, so the
    // two can disagree.
    auto device = [](std::string_view id) {
        return nlohmann::json{{"client_device_id", id}, {"client_device_name", "Phone"},
                              {"paired_at", "2024-01-01T00:00:00Z"}};
    };
    const struct {
        const char* name;
        // In the second row the key desktop-ui holds phone-9 and is removed, phone-2 holds
        // desktop-ui and stays, and phone-3 has a blank id and is removed.
        nlohmann::json devices;
        // A token goes when its owner is a removed id, as h-9 for phone-9, or a removed key, as
        // h-3 for phone-3. The exact owner desktop-ui is kept even where the entry under that key
        // was removed. A padded " desktop-ui " is kept too, unless that padded text was itself a
        // removed key.
        nlohmann::json tokens;
        std::set<std::string> devices_left;
        std::set<std::string> tokens_left;
        // False only where nothing was removed.
        bool revoked;
    } cases[] = {
        {"one phone",
         {{"desktop-ui", device("desktop-ui")}, {"phone-1", device("phone-1")}},
         {{"h-desk", "desktop-ui"}, {"h-phone", "phone-1"}},
         {"desktop-ui"},
         {"h-desk"},
         true},
        {"the entry's id decides, not its key",
         {{"desktop-ui", device("phone-9")}, {"phone-2", device("desktop-ui")}, {"phone-3", device("  ")}},
         {{"h-desk", "desktop-ui"}, {"h-9", "phone-9"}, {"h-3", "phone-3"}},
         {"phone-2"},
         {"h-desk"},
         true},
        {"a padded desktop token stays unless a removed key is that text",
         {{" desktop-ui ", device("phone-8")}},
         {{"h-pad", " desktop-ui "}, {"h-desk", "desktop-ui"}},
         {},
         {"h-desk"},
         true},
        {"a padded desktop token with no such key stays",
         {{"phone-8", device("phone-8")}},
         {{"h-pad", " desktop-ui "}},
         {},
         {"h-pad"},
         true},
        {"only the desktop", {{"desktop-ui", device("desktop-ui")}}, {{"h-desk", "desktop-ui"}}, {"desktop-ui"},
         {"h-desk"}, false},
    };
    for (const auto& c : cases) {
        // A new folder for each row, so no index carries over to the next.
        testing::ScratchFolder folder;
        const nlohmann::json document = {{"receiver_id", "receiver-1"}, {"devices", c.devices},
                                         {"token_hashes", c.tokens}};
        ASSERT_TRUE(native_receiver::write_receiver_index_json(folder.path(), document.dump())) << c.name;
        auto revoked = revoke_backup_space_ios_devices_from_index(folder.path());
        ASSERT_TRUE(revoked) << c.name << ": " << revoked.error();
        EXPECT_EQ(*revoked, c.revoked) << c.name;
        const nlohmann::json index = stored_index(folder.path());
        EXPECT_EQ(keys_of(index["devices"]), c.devices_left) << c.name;
        EXPECT_EQ(keys_of(index["token_hashes"]), c.tokens_left) << c.name;
        // Fields the edit has no business with must survive the rewrite.
        EXPECT_EQ(index["receiver_id"], "receiver-1") << c.name;
    }

    // No index at all, or one without devices and tokens: nothing to do, nothing written.
    testing::ScratchFolder empty;
    // Compares the value, so an error would fail here: a folder without an index is a success with
    // nothing revoked.
    EXPECT_EQ(revoke_backup_space_ios_devices_from_index(empty.path()), false);
    // Looking for an index must not create the metadata folder.
    EXPECT_FALSE(fs::exists(empty / native_receiver::metadata_folder_name));
    ASSERT_TRUE(native_receiver::write_receiver_index_json(empty.path(), R"({"receiver_id":"r"})"));
    EXPECT_EQ(revoke_backup_space_ios_devices_from_index(empty.path()), false);
}

}  // namespace
}  // namespace kestrova::desktop
