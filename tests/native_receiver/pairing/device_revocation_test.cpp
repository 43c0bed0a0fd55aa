// The device list, detaching unfinished uploads with the staging cleanup, and both ways of
// revoking devices, with the rollback of a failed save.

#include <cerrno>
#include <set>

#include <gtest/gtest.h>

#include "common/fault_injection.hpp"
#include "common/identifiers.hpp"
#include "common/receiver_time.hpp"
#include "common/text.hpp"
#include "native_receiver/store/sqlite_fault_seam.hpp"
#include "pairing_fixtures.hpp"

namespace kestrova::native_receiver::testing {
namespace {

using namespace pairing;
namespace fs = std::filesystem;
using Ids = std::set<std::string, std::less<>>;

// The fixture adds uploads' resources straight to the core's memory, each with a staging path and,
// by default, a file there holding the word partial. Nothing here saves or updates the status
// ledger, so a test that compares either must call save or rebuild_status_ledger after its setup.
class Revocation : public PairingTest {
protected:
    // A resource of the upload in the given status with a staging file when one is named.
    void add_resource(std::string id, std::string upload_id, std::string_view status, bool staged = true,
                      std::uint64_t size = 2048) {
        auto r = resource(id, upload_id);
        r.status = std::string(status);
        r.size = size;
        // The path is set even when no file is written, so a record can name a staging file that
        // does not exist, as u-pending does below.
        r.temp_path = display_path(staging() / upload_id / id);
        if (staged) write_file(r.temp_path, "partial");
        // Adding the same id again replaces the record. The loop over failed saves relies on this
        // when it sets up the same resource in each pass.
        core->resources.insert_or_assign(id, std::move(r));
    }
    fs::path staging() const { return core->transfer_cache_directory; }

    // The member is passed as a pointer, so one helper serves both resources and uploads, and the
    // set makes the comparison independent of their order.
    std::set<std::string> ids(const auto& records, auto member) {
        std::set<std::string> out;
        for (const auto& record : records) out.insert(record.*member);
        return out;
    }
};

TEST_F(Revocation, TheDeviceListCountsTheResourcesOfEachDevicesUploads) {
    EXPECT_EQ(devices_payload(*core), nlohmann::json::parse(R"({"devices": []})"));

    const std::string token = pair_phone("phone-1");
    core->uploads.emplace("u1", upload("u1", "phone-1"));
    core->uploads.emplace("u2", upload("u2", "phone-1"));
    core->uploads.emplace("u3", upload("u3", "Phone-1"));  // another device: ids are compared exactly
    add_resource("r1", "u1", "verified", false, 1000);
    add_resource("r2", "u2", "verified", false, 24);
    // The five unfinished resources bring the resource count from 2 to 7. The verified count stays
    // at 2 and the verified bytes at 1000 + 24 = 1024.
    for (const auto* status : {"pending", "uploading", "verifying", "committing", "failed"}) {
        add_resource(std::string("r-") + status, "u2", status, false);
    }
    // If ids were compared without regard to case, this one would count too, giving 3 uploads, 8
    // resources and 1024 + 2048 = 3072 verified bytes.
    add_resource("r-other", "u3", "verified", false);
    // Authorizing the desktop creates its own device record, which is the second entry of the
    // list.
    ASSERT_TRUE(authorize_desktop_session(*core));
    core->archive_rule = "flat";
    ASSERT_TRUE(authorize(token));  // stamps the caller's last-seen time before the list is built

    const auto payload = devices_payload(*core);
    ASSERT_EQ(payload.at("devices").size(), 2u);
    // Entries are picked by id because the order of the list is not part of what is checked.
    nlohmann::json phone, desktop;
    for (const auto& entry : payload.at("devices"))
        (entry.at("client_device_id") == "phone-1" ? phone : desktop) = entry;
    EXPECT_EQ(phone.at("upload_count"), 2);
    EXPECT_EQ(phone.at("resource_count"), 7);
    EXPECT_EQ(phone.at("verified_resource_count"), 2);
    EXPECT_EQ(phone.at("verified_bytes"), 1024);
    EXPECT_EQ(phone.at("storage_path_pattern"), ".");
    EXPECT_EQ(phone.at("storage_layout"), "backup_space_root_by_media_date");
    EXPECT_EQ(phone.at("last_seen_at"), *core->devices.at("phone-1").last_seen_at);
    EXPECT_EQ(phone.at("device_info").at("model_identifier"), "iPhone16,2");
    // The count of keys catches a field that was added or dropped without a check of its own here.
    EXPECT_EQ(phone.size(), 11u);

    EXPECT_EQ(desktop.at("client_device_id"), "desktop-ui");
    EXPECT_EQ(desktop.at("device_info"), nullptr);
    EXPECT_EQ(desktop.at("upload_count"), 0);
    EXPECT_EQ(desktop.at("verified_bytes"), 0);
}

TEST_F(Revocation, DetachingTakesOutUnfinishedResourcesAndEmptiedUploads) {
    // "mixed" must stay because of its verified resource, "unfinished" goes because it loses both
    // of its resources, and "empty" goes although it never had one. The uploads of phone-2 must
    // stay, even the one without resources.
    core->uploads.emplace("mixed", upload("mixed", "phone-1"));
    core->uploads.emplace("unfinished", upload("unfinished", "phone-1"));
    core->uploads.emplace("empty", upload("empty", "phone-1"));
    core->uploads.emplace("other-empty", upload("other-empty", "phone-2"));
    core->uploads.emplace("other", upload("other", "phone-2"));
    add_resource("kept", "mixed", "verified");
    add_resource("m-up", "mixed", "uploading");
    add_resource("u-failed", "unfinished", "failed");
    add_resource("u-pending", "unfinished", "pending", /*staged=*/false);
    add_resource("o-up", "other", "uploading");
    // The records went into the maps directly, so the ledger has to be counted once before
    // detaching. Otherwise the comparison further down would fail for a reason that has nothing to
    // do with detaching.
    core->rebuild_status_ledger();

    // An empty set of ids selects no device; it does not stand for all of them.
    EXPECT_TRUE(detach_unfinished_resources_for_devices(*core, {}).resources.empty());
    const auto detached = detach_unfinished_resources_for_devices(*core, Ids{"phone-1"});
    EXPECT_EQ(ids(detached.resources, &NativeResource::resource_id),
              (std::set<std::string>{"m-up", "u-failed", "u-pending"}));
    EXPECT_EQ(ids(detached.uploads, &NativeUpload::upload_id), (std::set<std::string>{"unfinished", "empty"}));
    EXPECT_TRUE(core->uploads.contains("mixed"));
    EXPECT_TRUE(core->uploads.contains("other-empty"));
    EXPECT_TRUE(core->resources.contains("kept"));
    EXPECT_TRUE(core->resources.contains("o-up"));
    // The ledger kept step with the records.
    const auto incremental = core->status_ledger;
    // The copy holds the ledger as detaching left it. Counting again from the remaining records
    // must give the same totals, or a count was missed or taken off twice.
    core->rebuild_status_ledger();
    EXPECT_EQ(incremental.totals, core->status_ledger.totals);
    EXPECT_EQ(incremental.upload_totals, core->status_ledger.upload_totals);

    // Nothing was deleted yet; the cleanup removes the files and the emptied folder only.
    EXPECT_TRUE(fs::exists(staging() / "unfinished" / "u-failed"));
    // The stray file belongs to no record, so it must survive and keep its folder from being
    // removed. That failed removal is only logged as a warning.
    write_file(staging() / "mixed" / "stray", "x");
    remove_detached_staging_files(*core, detached.resources);
    EXPECT_FALSE(fs::exists(staging() / "mixed" / "m-up"));
    // The folder goes although u-pending never had a file in it, so a missing staging file does
    // not stop the cleanup.
    EXPECT_FALSE(fs::exists(staging() / "unfinished"));
    EXPECT_TRUE(fs::exists(staging() / "mixed" / "stray"));
    EXPECT_TRUE(fs::exists(staging() / "other" / "o-up"));
    EXPECT_NE(file_bytes(metadata() / "logs" / "receiver.log")
                  .find("staging_cleanup_warning operation=remove_upload_directory error_kind=DirectoryNotEmpty"),
              std::string::npos);
}

TEST_F(Revocation, TheStagingCleanupTouchesNothingOutsideTheStagingFolder) {
    write_file(root() / "keep.jpg", "photo");
    write_file(metadata() / "devices-keep", "x");
    std::vector<NativeResource> removed;
    // The second and the last path begin with the staging folder and then climb out of it through
    // "..", so comparing only the beginning of the text would let them pass. The third is the
    // staging folder itself.
    for (const auto& path : {root() / "keep.jpg", staging() / ".." / "devices-keep", staging(),
                             staging() / "u" / ".." / ".." / ".." / "keep.jpg"}) {
        auto r = resource("r", "u");
        r.temp_path = path.string();
        removed.push_back(r);
    }
    // This file lies directly in the staging folder and must be deleted, which shows that the
    // cleanup did run. Its parent is the staging folder, which has to stay even when this empties
    // it.
    write_file(staging() / "loose", "x");
    auto loose = resource("loose", "u");
    loose.temp_path = (staging() / "loose").string();
    removed.push_back(loose);
    remove_detached_staging_files(*core, removed);
    EXPECT_TRUE(fs::exists(root() / "keep.jpg"));
    EXPECT_TRUE(fs::exists(metadata() / "devices-keep"));
    EXPECT_FALSE(fs::exists(staging() / "loose"));
    EXPECT_TRUE(fs::is_directory(staging())) << "the staging folder itself stays";
}

TEST_F(Revocation, APhoneRevokesItselfAndLosesItsTokenAndUnfinishedUploads) {
    const std::string token = pair_phone("phone-1");
    core->uploads.emplace("u1", upload("u1", "phone-1"));
    add_resource("done", "u1", "verified");
    add_resource("partial", "u1", "uploading");
    // Both resources are in the store before the revocation, so the single row found afterwards
    // shows that the row of the unfinished one was removed.
    ASSERT_TRUE(core->save());

    // The device to revoke comes first and the caller second; here they are the same phone.
    auto answer = revoke_device(*core, "phone-1", "phone-1");
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(*answer, nlohmann::json::parse(R"({"client_device_id": "phone-1", "revoked": true})"));
    EXPECT_EQ(authorize(token), std::nullopt);
    EXPECT_FALSE(core->devices.contains("phone-1"));
    EXPECT_FALSE(core->recent_pairings.contains("phone-1"));
    EXPECT_FALSE(core->device_activity.contains("phone-1"));
    EXPECT_TRUE(core->resources.contains("done"));
    EXPECT_TRUE(core->uploads.contains("u1"));
    EXPECT_FALSE(core->resources.contains("partial"));
    EXPECT_FALSE(fs::exists(staging() / "u1" / "partial"));
    // The remaining checks read the disk, because a revocation held only in memory would be undone
    // by a restart. The id is looked for in the device index only, since the kept upload still
    // names phone-1.
    const auto state = persisted_state(root());
    EXPECT_EQ(state.base_payload.find(token_hash(token)), std::string::npos);
    EXPECT_EQ(state.devices_json->find("phone-1"), std::string::npos);
    EXPECT_EQ(state.resource_rows.size(), 1u);

    // The space is open for a phone again.
    EXPECT_TRUE(pair(pairing_body("phone-2", core->pairing_code)));
}

TEST_F(Revocation, OnlyTheDesktopRevokesOtherDevices) {
    pair_phone("phone-1");
    // The second phone is put into memory by hand, because pairing it would be refused while
    // phone-1 is paired. It is not saved, so a refused call that saved anyway would add it to the
    // files and break the comparison below.
    core->devices.emplace("phone-2", device("phone-2"));
    const auto before = persisted_state(root());
    auto refused = revoke_device(*core, "phone-2", "phone-1");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), HttpError::forbidden("only the local Desktop session can revoke another device"));
    EXPECT_TRUE(core->devices.contains("phone-2"));
    EXPECT_EQ(persisted_state(root()), before);

    // An unknown id: nothing revoked, saved all the same.
    auto session = authorize_desktop_session(*core);
    ASSERT_TRUE(session);
    // With the index file deleted, its return is the proof that the call saved although it revoked
    // nothing.
    fs::remove(metadata() / "DeviceInfos.md");
    // The id comes back exactly as it was given, with the percent sequence not decoded.
    auto unknown = revoke_device(*core, "nobody%20here", "desktop-ui");
    ASSERT_TRUE(unknown);
    EXPECT_EQ(*unknown, nlohmann::json::parse(R"({"client_device_id": "nobody%20here", "revoked": false})"));
    EXPECT_TRUE(fs::exists(metadata() / "DeviceInfos.md"));

    // The desktop may end its own session.
    auto own = revoke_device(*core, "desktop-ui", "desktop-ui");
    ASSERT_TRUE(own);
    EXPECT_EQ(own->at("revoked"), true);
    EXPECT_EQ(authorize(session->token), std::nullopt);
}

TEST_F(Revocation, TheDesktopsRevocationOfEveryPhoneKeepsItsOwnSession) {
    auto session = authorize_desktop_session(*core);
    ASSERT_TRUE(session);
    EXPECT_EQ(revoke_ios_devices(*core), false) << "nothing to revoke";

    const std::string token = pair_phone("phone-1");
    // An id that is the desktop's apart from blanks or case counts as the desktop, so this record
    // and the replay record of "DESKTOP-UI" must both survive.
    core->devices.emplace(" desktop-ui ", device(" desktop-ui "));
    // phone-gone has no device record, only a token hash, a replay record and an upload. Going by
    // the device list alone would leave these behind.
    core->token_hashes.emplace("orphan-hash", "phone-gone");
    core->recent_pairings["phone-gone"].expires_at = now_secs() + 60;
    core->recent_pairings["DESKTOP-UI"].expires_at = now_secs() + 60;
    core->uploads.emplace("u1", upload("u1", "phone-gone"));
    add_resource("partial", "u1", "pending");

    EXPECT_EQ(revoke_ios_devices(*core), true);
    EXPECT_EQ(authorize(token), std::nullopt);
    EXPECT_EQ(authorize(session->token), "desktop-ui");
    EXPECT_TRUE(core->devices.contains("desktop-ui"));
    EXPECT_TRUE(core->devices.contains(" desktop-ui "));
    EXPECT_FALSE(core->token_hashes.contains("orphan-hash"));
    EXPECT_FALSE(core->recent_pairings.contains("phone-gone"));
    EXPECT_TRUE(core->recent_pairings.contains("DESKTOP-UI"));
    EXPECT_TRUE(core->uploads.empty());
    EXPECT_FALSE(fs::exists(staging() / "u1"));

    // Only a stray token hash left: still a revocation.
    core->token_hashes.emplace("orphan-2", "phone-3");
    EXPECT_EQ(revoke_ios_devices(*core), true);
}

// Each write, sync, rename and open of a revocation failed in turn: either it is done, or
// memory, the store, both index files and the staging files are as before.
TEST_F(Revocation, AFailedSaveLeavesEverythingAsItWas) {
    // SQLite does its own file access, so it has to be routed through the seam before the loop for
    // the faults to reach the store as well.
    sqlite::route_sqlite_io_through_fault_seam();
    int failures = 0;
    for (const auto op : {sys::Op::write, sys::Op::sync, sys::Op::rename, sys::Op::open}) {
        // The loop has no fixed end. If an operation happens three times in a revocation, calls 1
        // to 3 fail in turn, the fourth fault never fires, and the success without a fault ends
        // the loop.
        for (std::uint64_t nth = 1;; ++nth) {
            SCOPED_TRACE(::testing::Message() << "op " << static_cast<int>(op) << " call " << nth);
            // A pass that succeeded has removed the phone, while a failed one must have left it
            // paired, so pairing again is needed only after a success.
            if (!core->devices.contains("phone-1")) pair_phone("phone-1");
            core->uploads.insert_or_assign("u1", upload("u1", "phone-1"));
            add_resource("partial", "u1", "uploading");
            core->rebuild_status_ledger();
            // Memory and disk must agree before the two snapshots are taken, so that each of them
            // is a complete state to return to.
            ASSERT_TRUE(core->save());
            const auto disk_before = persisted_state(root());
            const auto memory_before = core_memory(*core);
            HttpResult<nlohmann::json> result;
            bool fired = false;
            {
                // The scope covers the revocation alone. A fault during the setup or the checks
                // would fail the test for the wrong reason.
                sys::FaultScope fault(op, nth, EIO);
                result = revoke_device(*core, "phone-1", "phone-1");
                fired = fault.fired();
            }
            if (result) {
                EXPECT_FALSE(core->devices.contains("phone-1"));
                // A fault may fire and the revocation still succeed; then the next call is tried.
                // Only a success without a fault shows that no calls are left.
                if (!fired) break;
                continue;
            }
            ++failures;
            EXPECT_EQ(result.error().status, 500);
            EXPECT_EQ(core_memory(*core), memory_before);
            EXPECT_EQ(persisted_state(root()), disk_before);
            // The staging file may go only once the save has succeeded, or the restored record
            // would point to a file that is gone.
            EXPECT_TRUE(fs::exists(staging() / "u1" / "partial"));
        }
    }
    // Without a minimum the test would also pass if no fault ever reached the save.
    EXPECT_GT(failures, 3);
}

}  // namespace
}  // namespace kestrova::native_receiver::testing
