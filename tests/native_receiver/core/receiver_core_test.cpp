// The receiver core: what loading makes of a document, the saves, the directory grant and the
// ledger as the core keeps it.

#include "native_receiver/core/receiver_core.hpp"

#include <functional>
#include <limits>
#include <tuple>
#include <regex>

#include <gtest/gtest.h>

#include "common/fault_injection.hpp"
#include "common/receiver_time.hpp"
#include "common/secure_random.hpp"
#include "common/text.hpp"
#include "native_receiver/folders/managed_directories.hpp"
#include "native_receiver/core/core_fixtures.hpp"
#include "native_receiver/core/device_indexes.hpp"
#include "native_receiver/store/sqlite_fault_seam.hpp"

namespace kestrova::native_receiver {
namespace {

using namespace testing;
using kestrova::testing::ScratchFolder;
namespace fs = std::filesystem;

// gtest's ASSERT macros need a function returning void, so a failed load is reported with EXPECT
// and then aborts, as there is no core to hand back.
NativeReceiverCore loaded(const fs::path& root) {
    auto core = load_core(root);
    EXPECT_TRUE(core) << core.error();
    if (!core) std::abort();
    return std::move(*core);
}

// Given names are trimmed, and blank ones fall back to the default names, while a blank space id
// becomes none. The rule is trimmed and lower-cased, and an unknown one such as "weekly" turns
// into "yyyy-mm".
TEST(ReceiverCoreLoad, NamesIdsAndRuleFollowTheGivenValues) {
    struct Case {
        std::string stored_id, desktop_name, space_name;
        std::optional<std::string> space_id;
        std::string rule;
        std::string expect_desktop, expect_space;
        std::optional<std::string> expect_space_id;
        std::string expect_rule;
    };
    const Case cases[] = {
        {"  ", "  ", " \t", std::string("  "), " FLAT ", "Kestrova Desktop", "Kestrova Backup Space", std::nullopt, "flat"},
        {" kept-id ", " Desk ", " Photos ", std::string(" space-1 "), "yyyy", "Desk", "Photos", "space-1", "yyyy"},
        {"", "Desk", "Photos", std::nullopt, "weekly", "Desk", "Photos", std::nullopt, "yyyy-mm"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored_id + "|" + c.rule);
        ScratchFolder scratch;
        auto document = phone_document();
        document.receiver_id = c.stored_id;
        store_document(scratch.path(), document);
        auto core = load_core(scratch.path(), c.desktop_name, c.space_name, c.space_id, c.rule);
        ASSERT_TRUE(core) << core.error();
        // A blank id is replaced by "receiver-" and 32 hex digits. Any other id is kept byte for
        // byte, so " kept-id " keeps its blanks although the names lose theirs.
        if (trim(c.stored_id).empty()) {
            EXPECT_TRUE(std::regex_match(core->receiver_id, std::regex("receiver-[0-9a-f]{32}"))) << core->receiver_id;
        } else {
            EXPECT_EQ(core->receiver_id, c.stored_id);  // untrimmed
        }
        EXPECT_EQ(core->receiver_name, c.expect_desktop);
        EXPECT_EQ(core->desktop_name, c.expect_desktop);
        EXPECT_EQ(core->backup_space_name, c.expect_space);
        EXPECT_EQ(core->backup_space_id, c.expect_space_id);
        EXPECT_EQ(core->archive_rule, c.expect_rule);
    }
}

TEST(ReceiverCoreLoad, StartsWithFreshPairingAndIdleWork) {
    ScratchFolder scratch;
    // The clock is read before and after loading, because a second may pass in between. The
    // expiry, 600 seconds after the code is made, has to lie between the two bounds.
    const auto before = now_secs();
    auto core = loaded(scratch.path());
    EXPECT_TRUE(std::regex_match(core.pairing_code, std::regex("[0-9]{6}")));
    EXPECT_GE(core.pairing_code_expires_at, before + 600);
    EXPECT_LE(core.pairing_code_expires_at, now_secs() + 600);
    EXPECT_FALSE(core.pairing_locked);
    EXPECT_FALSE(core.pairing_invitation_expires_at);
    EXPECT_EQ(core.pairing_digest_key.size(), 47u);
    EXPECT_EQ(core.media_import_status, NativeMediaImportStatus{});
    ASSERT_TRUE(core.media_import_signal);
    EXPECT_TRUE(core.media_import_signal->pending);
    EXPECT_FALSE(core.media_import_signal->cancel);
    EXPECT_FALSE(core.receiver_lock);
    EXPECT_EQ(core.database_path, scratch / ".kestrova/index.sqlite3");
    EXPECT_TRUE(fs::is_directory(scratch / ".kestrova/tmp"));
}

// The receiver id names the TLS key: a new one is stored at once, so every later load (and the
// key, and the fingerprint a pairing link pins) stays the same before anything is paired.
TEST(ReceiverCoreLoad, NewReceiverIdIsStoredAtOnce) {
    // Both ways to start without an id: nothing stored yet, and a document whose id is blank. The
    // second also shows that the rest of the document survives the repair.
    const struct {
        const char* folder;
        std::optional<std::string> stored_id;  // none: no store at all
    } cases[] = {
        {"brand-new folder", std::nullopt},
        {"stored document with a blank id", std::string(" \t ")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        ScratchFolder scratch;
        if (c.stored_id) {
            auto document = phone_document();
            document.receiver_id = *c.stored_id;
            store_document(scratch.path(), document);
        }
        // The core is a temporary and nothing calls save on it, so what is read back next can only
        // have been written by the load itself.
        const std::string id = loaded(scratch.path()).receiver_id;
        EXPECT_TRUE(std::regex_match(id, std::regex("receiver-[0-9a-f]{32}"))) << id;
        auto stored = read_native_receiver_persist(stored_document(scratch.path()));
        ASSERT_TRUE(stored) << stored.error();
        EXPECT_EQ(stored->receiver_id, id);
        // The one device comes from phone_document(), and a folder without a store has none.
        EXPECT_EQ(stored->devices.size(), c.stored_id ? 1u : 0u);
        EXPECT_EQ(loaded(scratch.path()).receiver_id, id);
    }
}

// When that first save fails, no store without a base row is left: the next start would refuse
// it ("refusing to create a new receiver") instead of starting afresh.
TEST(ReceiverCoreLoad, FailedFirstSaveLeavesNoStoreBehind) {
    // SQLite has to write through the seam before the load opens the database, or the fault set
    // below would not reach it.
    sqlite::route_sqlite_io_through_fault_seam();
    ScratchFolder scratch;
    {
        // ENOSPC is the error of a full disk. The load still succeeds: a first save that fails
        // costs the stored id, not the running receiver.
        sys::FaultScope full_disk(sys::Op::write, 1, ENOSPC, true);
        auto core = load_core(scratch.path());
        ASSERT_TRUE(core) << core.error();
    }
    EXPECT_FALSE(fs::exists(scratch / ".kestrova/index.sqlite3"));
    // With writes working again, the second load starts afresh and its id does reach the store, as
    // the next check shows.
    auto again = load_core(scratch.path());
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(read_native_receiver_persist(stored_document(scratch.path()))->receiver_id, again->receiver_id);
}

// Tokens of the desktop session are matched without regard to case, so "DESKTOP-UI" goes as well.
// The device record of the same name is no token and stays, in memory and in the store.
TEST(ReceiverCoreLoad, DropsDesktopSessionTokensInAnyCaseAndSavesWithoutThem) {
    ScratchFolder scratch;
    auto document = phone_document();
    document.token_hashes.emplace("hash-desk", "desktop-ui");
    document.token_hashes.emplace("hash-desk-2", "DESKTOP-UI");
    document.devices.emplace("desktop-ui", device("desktop-ui"));
    store_document(scratch.path(), document);

    auto core = loaded(scratch.path());
    const std::unordered_map<std::string, std::string> phone_only = {{"hash-1", "phone-1"}};
    EXPECT_EQ(core.token_hashes, phone_only);
    EXPECT_TRUE(core.devices.contains("desktop-ui"));
    // Reading the store without a save in between shows that the load wrote the shortened token
    // map itself.
    auto stored = read_native_receiver_persist(stored_document(scratch.path()));
    ASSERT_TRUE(stored) << stored.error();
    EXPECT_EQ(stored->token_hashes, phone_only);
    EXPECT_TRUE(stored->devices.contains("desktop-ui"));
}

TEST(ReceiverCoreLoad, LoadThatRepairsNothingWritesNoDocument) {
    ScratchFolder scratch;
    store_document(scratch.path(), phone_document());
    // The marker replaces the time of the last save. A load that stored the document would
    // overwrite it, so finding it afterwards means that the base row was left alone.
    run_sql(receiver_store_path(scratch.path()), "UPDATE receiver_state SET updated_at = 'marker'");
    (void)loaded(scratch.path());
    EXPECT_EQ(query_one(receiver_store_path(scratch.path()), "SELECT updated_at FROM receiver_state"), "marker");
    EXPECT_TRUE(fs::exists(scratch / ".kestrova/devices.json"));  // rewritten on every load
}

// One load makes several repairs: it drops the old folder name, normalizes the device info,
// removes info that is not an object, and moves staging paths from the former folder to the
// present one.
TEST(ReceiverCoreLoad, ReconcileRepairsLegacyFieldsOnceAndLogsOnce) {
    ScratchFolder scratch;
    auto document = phone_document();
    document.devices.at("phone-1").device_folder_name = "Alice";
    document.devices.at("phone-1").device_info = nlohmann::json{{"model", "  iPhone  "}, {"junk", 1}};
    document.uploads.at("upload-1").device_info = nlohmann::json::array();
    auto staged = resource("r1");
    // This path lies under the former staging folder of this backup folder, so its start is
    // exchanged: .kestrova_tmp/upload-1/r1 becomes .kestrova/tmp/upload-1/r1. The path of r2 lies
    // elsewhere and has to stay as it is.
    staged.temp_path = (scratch / ".kestrova_tmp/upload-1/r1").string();
    auto elsewhere = resource("r2");
    elsewhere.temp_path = "/elsewhere/tmp/upload-1/r2";
    document.resources.insert_or_assign("r1", staged);
    document.resources.insert_or_assign("r2", elsewhere);
    store_document(scratch.path(), document);

    auto core = loaded(scratch.path());
    const auto& phone = core.devices.at("phone-1");
    EXPECT_FALSE(phone.device_folder_name);
    EXPECT_EQ(phone.device_info, nlohmann::json({{"model", "iPhone"}}));
    EXPECT_FALSE(core.uploads.at("upload-1").device_info);
    EXPECT_EQ(core.resources.find("r1")->temp_path, (scratch / ".kestrova/tmp/upload-1/r1").string());
    EXPECT_EQ(core.resources.find("r2")->temp_path, "/elsewhere/tmp/upload-1/r2");

    const auto log_path = scratch / ".kestrova/logs/receiver.log";
    // Reads the log anew at each call and counts how often the event name occurs. Searching on
    // from at + 1 keeps the loop from finding the same place again.
    const auto count_events = [&] {
        const std::string log = file_bytes(log_path);
        std::size_t n = 0;
        for (auto at = log.find("reconcile_backup_space_metadata"); at != std::string::npos;
             at = log.find("reconcile_backup_space_metadata", at + 1)) {
            ++n;
        }
        return n;
    };
    // One entry covers the whole pass, although several records were repaired.
    EXPECT_EQ(count_events(), 1u);
    auto again = loaded(scratch.path());  // the repair was saved: nothing left to do
    EXPECT_EQ(again.resources.find("r1")->temp_path, core.resources.find("r1")->temp_path);
    EXPECT_EQ(count_events(), 1u);
}

TEST(ReceiverCoreLoad, DamagedResourceRowFailsTheLoad) {
    ScratchFolder scratch;
    store_document(scratch.path(), phone_document());
    // The row is well formed as far as its columns go, and only the payload cannot be parsed. The
    // load has to fail as a whole and name the row, since skipping it would lose a resource
    // silently.
    run_sql(receiver_store_path(scratch.path()),
            "INSERT INTO resource_state (resource_id, payload, status, received_bytes, size, updated_at) "
            "VALUES ('bad-1', '{not json', 'pending', 0, 0, '')");
    auto core = load_core(scratch.path());
    ASSERT_FALSE(core);
    EXPECT_TRUE(core.error().starts_with("receiver resource bad-1 is damaged: ")) << core.error();
}

// A pairing code is drawn four bytes at a time, so refusing just that size lets requests of other
// sizes succeed and puts the failure at the code.
bool fail_four_byte_draws(std::span<uint8_t> out) {
    if (out.size() == 4) return false;
    for (auto& byte : out) byte = 7;
    return true;
}

// The load hands the error on unchanged and returns no core, rather than one without a pairing
// code.
TEST(ReceiverCoreLoad, RandomSourceFailingForThePairingCodeFailsTheLoad) {
    ScratchFolder scratch;
    store_document(scratch.path(), phone_document());
    ScopedSecureRandomSource broken(fail_four_byte_draws);
    auto core = load_core(scratch.path());
    ASSERT_FALSE(core);
    EXPECT_EQ(core.error(), "system secure random source is unavailable");
}

// A save writes only rows that changed; the store must end exactly as after rewriting all.
TEST(ReceiverCoreSave, RowUpdatesGiveTheSameStoreAsAFullRewrite) {
    ScratchFolder scratch;
    auto document = phone_document();
    document.uploads.emplace("upload-2", upload("upload-2", "phone-2"));
    // r4 goes to a second upload, so the steps that rename and remove that upload have a resource
    // that depends on it.
    for (const char* id : {"r1", "r2", "r3", "r4"}) document.resources.insert_or_assign(id, resource(id));
    document.resources.at("r4").upload_id = "upload-2";
    store_document(scratch.path(), document);
    auto core = loaded(scratch.path());

    // The steps build on each other in one core, so their order counts. Removing upload-2 leaves
    // r4 pointing at no upload, the cleanup event names one known and one unknown resource, and
    // withdrawing it has to clear the mark on r3 again.
    const std::vector<std::pair<std::string, std::function<void(NativeReceiverCore&)>>> steps = {
        {"resource changed", [](auto& c) { c.resources.find_mutable("r1")->status = "verified"; }},
        {"resource added", [](auto& c) { c.resources.insert_or_assign("r5", resource("r5")); }},
        {"resource removed", [](auto& c) { c.resources.erase("r2"); }},
        {"upload renamed", [](auto& c) { c.uploads.at("upload-2").device_name = "Bob's iPad"; }},
        {"upload gone", [](auto& c) { c.uploads.erase("upload-2"); }},
        {"cleanup event",
         [](auto& c) {
             NativeCleanupEvent event;
             event.cleanup_event_id = "cleanup-1";
             event.resource_ids = {"r3", "r-unknown"};
             c.cleanup_events.push_back(event);
         }},
        {"cleanup event withdrawn", [](auto& c) { c.cleanup_events.clear(); }},
        {"nothing", [](auto&) {}},
    };
    for (const auto& [name, change] : steps) {
        SCOPED_TRACE(name);
        change(core);
        ASSERT_TRUE(core.save());
        // What the row-by-row save left is copied now, because the full rewrite below goes into
        // the same store.
        const auto rows = resource_rows(scratch.path());
        const auto parts = base_part_rows(scratch.path());
        const auto base = base_payload(scratch.path());
        // Without knowledge of the stored rows the next save has to write everything, which gives
        // the reference for the comparison.
        core.forget_persisted_rows();
        ASSERT_TRUE(core.save());
        EXPECT_EQ(rows, resource_rows(scratch.path()));
        EXPECT_EQ(parts, base_part_rows(scratch.path()));
        EXPECT_EQ(base, base_payload(scratch.path()));
        // The full rewrite also restores that knowledge, so the next step is again saved by
        // differences.
        EXPECT_TRUE(core.persisted_rows.known);
    }
}

// A save told what a change touched leaves the store a full rewrite would, also for records
// changed in memory alone (a resource being verified) and records gone, which the ledger's
// journal names; rows it cannot vouch for make it compare everything.
TEST(ReceiverCoreSave, SaveOfTheChangedResourcesGivesTheSameStoreAsAFullRewrite) {
    ScratchFolder scratch;
    auto document = phone_document();
    for (const char* id : {"r1", "r2", "r3"}) document.resources.insert_or_assign(id, resource(id));
    store_document(scratch.path(), document);
    auto core = loaded(scratch.path());
    const auto store = receiver_store_path(scratch.path());
    // Edits a record in place and tells the ledger. The copy has to be taken before the edit,
    // because the ledger needs the old values to take them out of its counts, and replace() is
    // also what puts the id in the journal.
    const auto change = [&core](const std::string& id, const std::function<void(NativeResource&)>& edit) {
        const NativeResource before = *core.resources.find(id);
        edit(*core.resources.find_mutable(id));
        const NativeResource after = *core.resources.find(id);
        core.status_ledger.replace(before, &after, core.uploads);
    };

    // Each step has a name, the ids passed to save_changes() and the change itself. Several lists
    // are incomplete on purpose: the second step changes r2 but names only r4, so r2 can reach the
    // store only through the ledger's journal.
    const std::vector<std::tuple<std::string, std::vector<std::string>, std::function<void()>>> steps = {
        {"resources added", {"r4", "r5"},
         [&] {
             for (const char* id : {"r4", "r5"}) {
                 core.resources.insert_or_assign(id, resource(id));
                 core.status_ledger.add(*core.resources.find(id), core.uploads);
             }
         }},
        {"another resource changed in memory only", {"r4"},
         [&] {
             change("r4", [](auto& r) { r.received_bytes = 7; });
             change("r2", [](auto& r) { r.status = "verifying"; });
         }},
        {"a resource gone", {},
         [&] {
             const NativeResource gone = *core.resources.find("r1");
             core.resources.erase("r1");
             core.status_ledger.replace(gone, nullptr, core.uploads);
         }},
        {"a cleanup event",
         {},
         [&] {
             NativeCleanupEvent event;
             event.resource_ids = {"r3"};
             core.cleanup_events.push_back(event);
             core.status_ledger.mark_removed(event.resource_ids, core.resources, core.uploads);
         }},
        {"an upload added", {"r5"},
         [&] {
             core.uploads.emplace("upload-3", upload("upload-3", "phone-1"));
             change("r5", [](auto& r) { r.upload_id = "upload-3"; });
         }},
        {"that upload gone again", {"r5"},
         [&] {
             change("r5", [](auto& r) { r.upload_id = "upload-1"; });
             core.uploads.erase("upload-3");
         }},
        // Upload records the receiver adds or drops tell the ledger, whose journal names them.
        {"an upload without resources added", {},
         [&] {
             core.uploads.emplace("upload-4", upload("upload-4", "phone-1"));
             core.status_ledger.add_upload(core.uploads.at("upload-4"));
         }},
        {"one upload without resources for another", {},
         [&] {
             core.uploads.emplace("upload-5", upload("upload-5", "phone-1"));
             core.status_ledger.add_upload(core.uploads.at("upload-5"));
             const NativeUpload gone = core.uploads.at("upload-4");
             core.uploads.erase("upload-4");
             core.status_ledger.remove_upload(gone, core.uploads);
         }},
        {"a row of another writer", {"r5"},
         [&] {
             run_sql(store, "INSERT INTO resource_state (resource_id, payload, status, received_bytes, size, updated_at) "
                            "VALUES ('foreign', '{}', 'pending', 0, 0, '')");
         }},
        {"rows the core cannot vouch for", {},
         [&] {
             core.forget_persisted_rows();
             run_sql(store, "UPDATE resource_state SET received_bytes = 99 WHERE resource_id = 'r2'");
         }},
    };
    for (const auto& [name, ids, step] : steps) {
        SCOPED_TRACE(name);
        step();
        // Succeeds for an empty list too, and still writes what the journal names. A deleted
        // resource such as r1 is saved that way.
        ASSERT_TRUE(core.save_changes(ids));
        const auto rows = resource_rows(scratch.path());
        const auto parts = base_part_rows(scratch.path());
        const auto base = base_payload(scratch.path());
        // After a successful save the record of stored rows matches memory and the journal is used
        // up, so the next step starts with neither left over from this one.
        EXPECT_TRUE(core.persisted_rows.in_step);
        EXPECT_TRUE(core.status_ledger.changes.ids.empty());
        // The same save is now repeated as a full rewrite, and the copies taken above must match
        // what it leaves.
        core.forget_persisted_rows();
        ASSERT_TRUE(core.save());
        EXPECT_EQ(rows, resource_rows(scratch.path()));
        EXPECT_EQ(parts, base_part_rows(scratch.path()));
        EXPECT_EQ(base, base_payload(scratch.path()));
    }
    // The status set in memory by the second step has lasted through the later steps, including
    // the one that altered the row of r2 directly in the store.
    EXPECT_EQ(query_one(store, "SELECT status FROM resource_state WHERE resource_id = 'r2'"), "verifying");
}

TEST(ReceiverCoreSave, RowsOfAnotherWriterAreReplacedAsByAFullRewrite) {
    ScratchFolder scratch;
    auto document = phone_document();
    document.resources.insert_or_assign("r1", resource("r1"));
    store_document(scratch.path(), document);
    auto core = loaded(scratch.path());
    const auto store = receiver_store_path(scratch.path());
    // The row is added behind the core's back while nothing in memory has changed. The save must
    // still notice it and not conclude that there is nothing to write.
    run_sql(store, "INSERT INTO resource_state (resource_id, payload, status, received_bytes, size, updated_at) "
                   "VALUES ('foreign', '{}', 'pending', 0, 0, '')");
    ASSERT_TRUE(core.save());
    // Memory decides what the store holds, so a row without a record in memory is deleted.
    EXPECT_EQ(query_rows(store, "SELECT resource_id FROM resource_state"), std::vector<std::string>{"r1"});

    // A removed flag set by another writer for an event memory no longer holds.
    run_sql(store, "UPDATE resource_state SET removed = 1");
    ASSERT_TRUE(core.save());
    EXPECT_EQ(query_one(store, "SELECT removed FROM resource_state"), "0");
}

TEST(ReceiverCoreSave, RefusedWhileTheBackupFolderIsUnavailable) {
    ScratchFolder scratch;
    const auto root = scratch / "space";
    fs::create_directories(root);
    auto core = loaded(root);
    // A change that is not saved yet, so the row count shows whether a refused save wrote
    // something.
    core.resources.insert_or_assign("r1", resource("r1"));

    core.backup_volume_uuid = backup_volume::VolumeUuid{1, 2, 3};  // not the folder's volume
    auto saved = core.save();
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "The backup folder is unavailable. Connect the original drive or choose another folder.");
    EXPECT_TRUE(resource_rows(root).empty());  // the store as loading left it

    // Without an expected volume the next refusal can come only from the missing folder, which the
    // rename brings about.
    core.backup_volume_uuid.reset();
    fs::rename(root, scratch / "moved");
    EXPECT_EQ(error_of(core.save()), backup_volume::BACKUP_FOLDER_UNAVAILABLE_MESSAGE);
    fs::rename(scratch / "moved", root);
    // A refusal does not last: once the folder is back, the same core saves, and r1, kept in
    // memory meanwhile, reaches the store.
    EXPECT_TRUE(core.save());
    EXPECT_EQ(resource_rows(root).size(), 1u);
}

TEST(ReceiverCoreSave, ResourceRowUpdates) {
    ScratchFolder scratch;
    auto document = phone_document();
    document.resources.insert_or_assign("r1", resource("r1"));
    document.resources.insert_or_assign("r2", resource("r2"));
    NativeCleanupEvent event;
    event.resource_ids = {"r2"};
    document.cleanup_events.push_back(event);
    store_document(scratch.path(), document);
    auto core = loaded(scratch.path());
    const auto store = receiver_store_path(scratch.path());

    // With the file gone, opening the store would create it again. That it stays away shows that
    // the unknown id is refused before the database is touched.
    fs::remove(store);
    auto missing = core.save_resource_state("nope");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "receiver resource nope no longer exists");
    EXPECT_FALSE(fs::exists(store));  // the store was not opened
    store_document(scratch.path(), document);

    // Marks the base row, so the last check can tell whether saving single resource rows also
    // rewrote the document.
    run_sql(store, "UPDATE receiver_state SET updated_at = 'marker'");
    core.resources.find_mutable("r1")->received_bytes = 2048;
    core.resources.find_mutable("r2")->received_bytes = 2000;
    core.resources.insert_or_assign("r3", resource("r3"));
    // "gone" has no record and is passed over here, while the call for a single id treats that as
    // an error. r1 has changed as well but is not named.
    const std::vector<std::string> ids = {"gone", "r2", "r3"};
    ASSERT_TRUE(core.save_resource_states(ids));
    // r1 keeps its old 1024 because it was not in the list, and r2 has its removed flag set
    // because the cleanup event names it. The flag is thus written along with the row.
    EXPECT_EQ(query_rows(store, "SELECT resource_id, received_bytes, removed FROM resource_state ORDER BY resource_id"),
              (std::vector<std::string>{"r1|1024|0", "r2|2000|1", "r3|1024|0"}));
    ASSERT_TRUE(core.save_resource_state("r1"));
    EXPECT_EQ(query_one(store, "SELECT received_bytes FROM resource_state WHERE resource_id = 'r1'"), "2048");
    // An empty list counts as success and writes nothing.
    ASSERT_TRUE(core.save_resource_states({}));
    EXPECT_EQ(query_one(store, "SELECT updated_at FROM receiver_state"), "marker");  // base row untouched

    // The rows just written are known: a full save after them matches a full rewrite.
    ASSERT_TRUE(core.save());
    const auto rows = resource_rows(scratch.path());
    core.forget_persisted_rows();
    ASSERT_TRUE(core.save());
    EXPECT_EQ(rows, resource_rows(scratch.path()));
}

TEST(ReceiverCoreSave, TransferStateRewritesDeviceFilesWhenTheUploadHasFinished) {
    ScratchFolder scratch;
    auto document = phone_document();
    document.resources.insert_or_assign("r1", resource("r1"));
    document.resources.insert_or_assign("r2", resource("r2"));
    // r1 is finished and r2 is not, so the upload as a whole is still running at the first save.
    document.resources.at("r1").status = "verified";
    store_document(scratch.path(), document);
    auto core = loaded(scratch.path());
    const auto devices_json = scratch / ".kestrova/devices.json";

    // Deletes the file that loading wrote, so a rewrite shows by its return.
    fs::remove(devices_json);
    ASSERT_TRUE(core.save_transfer_state("upload-1", "r1"));
    EXPECT_FALSE(fs::exists(devices_json));  // r2 is still uploading

    // The old record is copied before find_mutable() changes it in place, since the ledger has to
    // be given the values it counted before. "failed" ends a transfer just as "verified" does, so
    // the upload is now finished.
    const auto previous = *core.resources.find("r2");
    core.resources.find_mutable("r2")->status = "failed";
    core.replace_status_resource(previous);
    ASSERT_TRUE(core.save_transfer_state("upload-1", "r2"));
    EXPECT_TRUE(fs::exists(devices_json));
    EXPECT_TRUE(fs::exists(scratch / ".kestrova/DeviceInfos.md"));
}

TEST(ReceiverCoreSave, PersistedDocumentNeverHoldsTheDesktopSessionToken) {
    ScratchFolder scratch;
    auto core = loaded(scratch.path());
    // The second entry differs in case and is dropped as well. The last has a leading blank and
    // stays, so the comparison ignores case but does not trim.
    core.token_hashes = {{"a", "desktop-ui"}, {"b", "Desktop-UI"}, {"c", "phone-1"}, {"d", " desktop-ui"}};
    // The resources of the document are those passed in: the core holds none here, yet the
    // document has one.
    const auto document = core.persisted_state_with_resources({{"r1", resource("r1")}});
    EXPECT_EQ(document.token_hashes, (std::unordered_map<std::string, std::string>{{"c", "phone-1"}, {"d", " desktop-ui"}}));
    EXPECT_EQ(document.resources.size(), 1u);
    // The base state leaves resources out, as they are stored in rows of their own.
    EXPECT_TRUE(core.persisted_base_state().resources.empty());
}

// A new code lifts the lock and clears both failure counts and the permission to pair a known
// device again. The invitation has its own expiry, which has to stay at 42.
TEST(ReceiverCorePairing, NewCodeResetsTheCountersButNotTheInvitation) {
    ScratchFolder scratch;
    auto core = loaded(scratch.path());
    core.pairing_locked = true;
    core.pairing_failure_count = 9;
    core.pairing_failures_by_source = {{"10.0.0.2", 3}};
    core.rebind_authorized_device_id = "phone-1";
    core.pairing_invitation_expires_at = 42;
    core.set_new_pairing_code("123456");
    EXPECT_EQ(core.pairing_code, "123456");
    EXPECT_FALSE(core.pairing_locked);
    EXPECT_EQ(core.pairing_failure_count, 0);
    EXPECT_TRUE(core.pairing_failures_by_source.empty());
    EXPECT_FALSE(core.rebind_authorized_device_id);
    EXPECT_EQ(core.pairing_invitation_expires_at, 42u);
    // The clock may move on between setting the code and this check, hence the tolerance of two
    // seconds.
    EXPECT_NEAR(static_cast<double>(core.pairing_code_expires_at), static_cast<double>(now_secs() + 600), 2.0);
    EXPECT_EQ(core.storage_path_pattern(), "YYYY/MM");
}

// Sets up a store with three devices that differ in their pairing: phone-1 with a token,
// phone-revoked without one, and desktop-ui, which has a token but is no phone. The tests start
// from a loaded core and a grant for the Photos folder that no device holds yet.
class DirectoryGrantTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(scratch / "Photos");
        auto document = phone_document();
        document.devices.emplace("phone-revoked", device("phone-revoked"));
        document.devices.emplace("desktop-ui", device("desktop-ui"));
        document.token_hashes.emplace("hash-desk", "desktop-ui");
        store_document(scratch.path(), document);
        core.emplace(loaded(scratch.path()));
        // Loading drops the desktop token from the document, so it is put back in memory.
        // Otherwise desktop-ui would be refused merely for lacking a token, and its own rule would
        // go untested.
        core->token_hashes.emplace("hash-desk", "desktop-ui");  // the session of this run
        auto made = folders::new_directory_grant(scratch.path(), scratch / "Photos");
        ASSERT_TRUE(made);
        grant = *made;
    }

    // Declared before the core, so it is destroyed after it, and the folder outlasts the object
    // that works in it.
    ScratchFolder scratch;
    // Optional because the core can be loaded only after SetUp() has written the store.
    std::optional<NativeReceiverCore> core;
    DirectoryGrant grant;
};

// The four ids fail for different reasons: the desktop session, the same with blanks around it, a
// device that is not known, and one whose token is gone. The caller gets one message for them all.
TEST_F(DirectoryGrantTest, DevicesWithoutALivePairingAreRefusedWithoutTouchingTheStore) {
    const auto before = base_payload(scratch.path());
    for (const char* id : {"desktop-ui", " desktop-ui ", "unknown", "phone-revoked"}) {
        SCOPED_TRACE(id);
        auto stored = core->store_directory_grant(id, grant);
        ASSERT_FALSE(stored);
        EXPECT_EQ(stored.error(), "Paired iPhone is unavailable");
    }
    EXPECT_EQ(base_payload(scratch.path()), before);
}

// The device is paired in memory, but no save has put it in the store. The grant has to reach the
// stored document first, so when the device is not found there, memory must not claim a grant that
// a restart would lose.
TEST_F(DirectoryGrantTest, DeviceMissingFromTheStoredDocumentKeepsMemoryUnchanged) {
    core->devices.emplace("phone-new", device("phone-new"));
    core->token_hashes.emplace("hash-new", "phone-new");
    auto stored = core->store_directory_grant("phone-new", grant);
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error(), "Unable to save directory access");
    EXPECT_FALSE(core->devices.at("phone-new").directory_grant);
}

TEST_F(DirectoryGrantTest, GrantIsStoredThenWithdrawnWithItsStagingFolders) {
    folders::CreateDirectory request{{}, "Trips", "0b2c5d1e-7f3a-4b6c-8d9e-0f1a2b3c4d5e"};
    // Preparing the request already creates the staging folder on disk, before the grant is
    // stored.
    auto creation = folders::prepare(grant, request, "test");
    ASSERT_TRUE(creation);
    const auto staging = scratch / "Photos" / creation->staging;
    ASSERT_TRUE(fs::is_directory(staging));
    // The grant records the creation under its request id. Through this entry a later withdrawal
    // can find the staging folder.
    grant.creations.emplace(request.request_id, *creation);

    ASSERT_TRUE(core->store_directory_grant("phone-1", grant));
    EXPECT_EQ(core->devices.at("phone-1").directory_grant, grant);
    // Read from the store itself, so the grant is known to survive a restart and not just to sit
    // in memory.
    auto stored = read_native_receiver_persist(stored_document(scratch.path()));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->devices.at("phone-1").directory_grant, grant);

    auto without_creations = grant;
    without_creations.creations.clear();
    auto with_creations = grant;
    ASSERT_TRUE(core->store_directory_grant("phone-1", with_creations));
    EXPECT_TRUE(fs::is_directory(staging));  // a new grant with creations keeps them

    // Passing no grant withdraws the present one: it leaves memory and the store, and the staging
    // folders recorded in it are deleted from disk.
    ASSERT_TRUE(core->store_directory_grant("phone-1", std::nullopt));
    EXPECT_FALSE(core->devices.at("phone-1").directory_grant);
    EXPECT_FALSE(fs::exists(staging));
    stored = read_native_receiver_persist(stored_document(scratch.path()));
    ASSERT_TRUE(stored);
    EXPECT_FALSE(stored->devices.at("phone-1").directory_grant);
    // The field has to be gone from the stored text altogether, not written as null.
    EXPECT_EQ(base_payload(scratch.path()).find("directory_grant"), std::string::npos);
}

// The ledger as the core keeps it in step, change by change, against a recount of the records.
TEST(ReceiverCoreLedger, IncrementalChangesMatchARecount) {
    ScratchFolder scratch;
    auto core = loaded(scratch.path());
    core.uploads.emplace("upload-1", upload("upload-1"));
    core.uploads.emplace(std::string(LEGACY_IMPORT_UPLOAD_ID), upload(std::string(LEGACY_IMPORT_UPLOAD_ID), "legacy-import"));
    core.rebuild_status_ledger();  // the latest upload follows the uploads only through a rebuild
    // Ten below the largest value, so two such sizes, or one and a few ordinary resources, exceed
    // 64 bits.
    constexpr auto huge = std::numeric_limits<std::uint64_t>::max() - 10;

    // Adds the record when the id is new, and otherwise edits a copy that replaces the old one. An
    // edit that returns false deletes the record; for a new id the result is ignored.
    const auto change = [&](const std::string& id, auto&& edit) {
        const auto found = core.resources.find(id);
        if (!found) {
            auto added = resource(id);
            edit(added);
            core.resources.insert_or_assign(id, added);
            core.status_ledger.add(*core.resources.find(id), core.uploads);
            return;
        }
        const NativeResource& previous = *found;
        NativeResource changed = previous;
        if (edit(changed)) {
            core.resources.insert_or_assign(id, std::move(changed));
        } else {
            core.resources.erase(id);
        }
        // Comes after the records have changed: the call is given only the previous record, so the
        // present one, or its absence, has to be found in the core.
        core.replace_status_resource(previous);
    };
    // Wraps an edit that returns nothing, so that change() keeps the record.
    const auto keep = [](auto&& f) { return [f](NativeResource& r) { f(r); return true; }; };
    // The steps build on each other. The cleanup event names r5 before it exists, so the ledger
    // has to remember the id and count the resource as removed when it arrives.
    const std::vector<std::pair<std::string, std::function<void()>>> steps = {
        {"add uploading", [&] { change("r1", keep([](auto&) {})); }},
        {"add huge", [&] { change("r2", keep([&](auto& r) { r.size = huge; r.received_bytes = huge; })); }},
        {"add huge again (saturates)", [&] { change("r3", keep([&](auto& r) { r.size = huge; r.status = "verified"; })); }},
        {"legacy import verified",
         [&] {
             change("r4", keep([](auto& r) { r.upload_id = std::string(LEGACY_IMPORT_UPLOAD_ID); r.status = "verified"; }));
         }},
        {"cleanup names r3, r4 and the future r5",
         [&] {
             NativeCleanupEvent event;
             event.resource_ids = {"r3", "r4", "r5"};
             core.cleanup_events.push_back(event);
             core.status_ledger.mark_removed(event.resource_ids, core.resources, core.uploads);
         }},
        {"r1 verified", [&] { change("r1", keep([](auto& r) { r.status = "verified"; r.received_bytes = r.size; })); }},
        {"r2 failed by audit", [&] { change("r2", keep([](auto& r) { r.status = "failed"; r.error = "resource audit failed"; })); }},
        {"huge r3 removed from the records", [&] { change("r3", [](auto&) { return false; }); }},
        {"r5 arrives after its cleanup event", [&] { change("r5", keep([](auto& r) { r.status = "pending"; })); }},
    };
    for (const auto& [name, step] : steps) {
        // The comparison runs after each step, so a difference is reported at the change that
        // caused it and cannot be cancelled out by a later one.
        SCOPED_TRACE(name);
        step();
        // Incremental removals leave empty candidate sets behind; a recount makes none.
        auto incremental = core.status_ledger;
        std::erase_if(incremental.upload_candidates, [](const auto& entry) { return entry.second.empty(); });
        std::erase_if(incremental.active_upload_candidates, [](const auto& entry) { return entry.second.empty(); });
        EXPECT_TRUE(incremental == rebuild_status_ledger(core.resources, core.uploads, core.cleanup_events));
    }
    const auto& totals = core.status_ledger.totals;
    // r1, r2, r4 and r5: a cleanup event leaves its resources in the records, and only r3 was
    // deleted.
    EXPECT_EQ(totals.resource_count, 4u);
    // Shows that removal works after an overflow. A sum that was simply clamped would have dropped
    // to 10 when r3 was taken out, yet r2 and the rest still exceed the limit together.
    EXPECT_EQ(totals.total_bytes.value(), std::numeric_limits<std::uint64_t>::max());  // 3 * 2048 + huge
    // r4 still counts as verified in its upload, although the cleanup event names it.
    EXPECT_EQ(core.status_ledger.upload_aggregate(LEGACY_IMPORT_UPLOAD_ID)->verified_resource_count, 1u);
    EXPECT_EQ(core.status_ledger.removed_resource_count, 1u);  // r5; r3 is gone, r4 is legacy-import
    EXPECT_EQ(core.status_ledger.verified_on_device_resources, 1u);  // r1
    EXPECT_EQ(totals.audit_failed_resource_count, 1u);

    // The core's own rebuild gives the same recount.
    const auto incremental = core.status_ledger;
    core.rebuild_status_ledger();
    EXPECT_EQ(core.status_ledger.totals, incremental.totals);
}

}  // namespace
}  // namespace kestrova::native_receiver
