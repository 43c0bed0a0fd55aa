// The local status of backup spaces, read from real folders: stores written row by row (so a
// payload can hold what no receiver would write), a store left by a real receiver, and the
// status of a running receiver merged in.

#include "desktop/status/backup_space_local_status.hpp"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/json_record.hpp"
#include "desktop/receivers/space_receiver_fixture.hpp"
#include "desktop/receivers/test_receiver.hpp"
#include "native_receiver/server/status_fixtures.hpp"
#include "native_receiver/store/receiver_database.hpp"
#include "native_receiver/store/receiver_document_store.hpp"
#include "native_receiver/store/receiver_paths.hpp"

namespace kestrova::desktop {
namespace {

using settings::BackupSpace;
using settings::DesktopSettings;
using settings::settings_file_path;

namespace fs = std::filesystem;
using native_receiver::NativeReceiverStatus;
using testing::error_of;

// Serves both as the volume of an absent drive and as the wrong volume for a folder that exists,
// so the test folder must not lie on a volume with this id.
constexpr backup_volume::VolumeUuid OTHER_VOLUME = {0xde, 0xad, 0xbe, 0xef, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

// A store written directly: the base row and one row per resource payload (raw text allowed).
class StoreFixture {
public:
    // The folder has to exist before the database can be opened in it. A constructor cannot use
    // ASSERT, which returns from the function, so a failed open is recorded with EXPECT and the
    // guard keeps the empty result from being dereferenced.
    explicit StoreFixture(fs::path folder) : folder_(std::move(folder)) {
        fs::create_directories(folder_);
        auto opened = native_receiver::open_receiver_database(native_receiver::receiver_store_path(folder_));
        EXPECT_TRUE(opened) << opened.error();
        if (opened) connection_ = std::move(*opened);
    }

    // The state lives in one row with id 1, and REPLACE lets a test write it again. A fixture on
    // which this is not called has its tables but no committed state, which
    // StoreErrorsFailTheSpaceAndEndTheCollection relies on.
    void base(const nlohmann::json& state) {
        run("INSERT OR REPLACE INTO receiver_state (id, payload, updated_at) VALUES (1, ?1, '2024-01-01T00:00:00Z')",
            {state.dump()});
    }

    // The payload serves twice, as the stored text and as the source of the query columns, so the
    // two agree. It must carry a text `resource_id`, otherwise the json library throws.
    void resource(const nlohmann::json& payload) { raw_resource(payload.at("resource_id").get<std::string>(), payload.dump(), payload); }

    // `columns` supplies status, upload_id and updated_at for the query columns.
    void raw_resource(const std::string& id, const std::string& payload, const nlohmann::json& columns) {
        // An absent key or a value that is not text becomes an empty column instead of an
        // exception, so a test can leave out a time or store an odd record.
        const auto text = [&](const char* key) {
            return columns.contains(key) && columns[key].is_string() ? columns[key].get<std::string>() : "";
        };
        // The byte columns are written as 0 whatever the payload says. Byte figures that a test
        // expects from these rows, such as a total of 1500, therefore have to come from the
        // payload.
        run("INSERT INTO resource_state (resource_id, payload, status, received_bytes, size, updated_at, upload_id) "
            "VALUES (?1, ?2, ?3, 0, 0, ?4, ?5)",
            {id, payload, text("status"), text("updated_at"), text("upload_id")});
    }

    const fs::path& folder() const { return folder_; }

private:
    // ASSERT leaves only this function, so after a failed statement the test is marked as failed
    // but its caller carries on. SQLite numbers its parameters from 1, hence the i + 1 when
    // binding.
    void run(const std::string& sql, const std::vector<std::string>& values) {
        auto statement = connection_.prepare(sql);
        ASSERT_TRUE(statement) << statement.error();
        for (std::size_t i = 0; i < values.size(); ++i) {
            ASSERT_TRUE(statement->bind_text(static_cast<int>(i + 1), values[i]));
        }
        auto done = statement->run();
        ASSERT_TRUE(done) << done.error();
    }

    // Members are destroyed in reverse order, so the connection closes before the folder path
    // goes.
    fs::path folder_;
    sqlite::Connection connection_;
};

// The file name is built from the id, so resource s1 is expected later as IMG_s1.HEIC. Unless a
// test says otherwise, none of 100 bytes have been received.
nlohmann::json resource(std::string id, std::string upload, std::string status, std::string updated_at,
                        std::uint64_t received = 0, std::uint64_t size = 100) {
    return {{"resource_id", id},           {"upload_id", upload},   {"status", status},
            {"updated_at", updated_at},    {"received_bytes", received}, {"size", size},
            {"filename", "IMG_" + id + ".HEIC"}, {"media_type", "image/heic"}};
}

// No volume id is set, so such a space is not checked against a particular drive; a test that
// wants the check assigns `volume_uuid` itself.
BackupSpace space_at(const fs::path& folder, std::string id = "space-1") {
    return BackupSpace{.id = std::move(id), .name = "Photos", .path = folder.string()};
}

class LocalStatusTest : public testing::SpaceReceiverTest {};

TEST_F(LocalStatusTest, NoSpacesOrBrokenSettingsGiveAnEmptyList) {
    auto none = collect_backup_space_local_statuses(DesktopSettings::defaults(), receivers);
    ASSERT_TRUE(none) << none.error();
    EXPECT_TRUE(none->empty());

    // Settings that cannot be parsed are expected to give a successful, empty list. A failure here
    // would be a different result from a store error, which does end the call.
    fs::create_directories(settings_file_path().parent_path());
    std::ofstream(settings_file_path()) << "{ not settings";
    auto broken = backup_space_local_statuses(receivers);
    ASSERT_TRUE(broken) << broken.error();
    EXPECT_EQ(json::write(*broken), "[]");
    EXPECT_EQ(backup_space_local_statuses_task_failure("task panicked"),
              "unable to read backup space statuses: task panicked");
}

TEST_F(LocalStatusTest, UnavailableFoldersAreReportedWithoutError) {
    fs::create_directories(scratch / "present");
    struct Case {
        std::string label;
        fs::path path;
        std::optional<backup_volume::VolumeUuid> uuid;
        bool exists, mismatch, unmounted;
    };
    // The flags separate three reasons for an unusable folder. A recorded volume with nothing at
    // the path means unmounted; a recorded volume that differs from the one at an existing path
    // means mismatch; a path that is gone with no volume recorded sets neither flag.
    const std::vector<Case> cases = {
        {"unplugged drive", "/media/kestrova-test-absent-drive/Photos", OTHER_VOLUME, false, false, true},
        {"another volume at the path", scratch / "present", OTHER_VOLUME, true, true, false},
        {"deleted folder", scratch / "gone", std::nullopt, false, false, false},
    };
    // A running receiver's figures must not leak into an unavailable space.
    NativeReceiverStatus live;
    // Each of these values differs from the empty status, for example 4 resources against an
    // expected 0, so a figure that leaked through would show up in the checks below.
    live.receiver_url = "https://127.0.0.1:8765";
    live.port = 8765;
    live.uptime_seconds = 30;
    live.running = true;
    live.device_connected = true;
    live.resource_count = 4;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        BackupSpace space = space_at(c.path);
        space.volume_uuid = c.uuid;
        auto status = backup_space_local_status(space, live);
        ASSERT_TRUE(status) << status.error();
        EXPECT_EQ(status->path_exists, c.exists);
        // False even for the folder that exists: on the wrong volume it is not accepted as the
        // space's directory, although `path_exists` stays true.
        EXPECT_FALSE(status->path_is_directory);
        EXPECT_EQ(status->backup_volume_mismatch, c.mismatch);
        EXPECT_EQ(status->backup_volume_unmounted, c.unmounted);
        EXPECT_EQ(status->resource_count, 0u);
        EXPECT_EQ(status->device_count, 0u);
        EXPECT_FALSE(status->device_connected);
        EXPECT_FALSE(status->receiver_url);
        EXPECT_FALSE(status->receiver_port);
        EXPECT_EQ(status->receiver_uptime_seconds, 0u);
        EXPECT_FALSE(status->receiver_running);
        EXPECT_FALSE(status->backup_volume_capacity_bytes);
        EXPECT_FALSE(status->backup_volume_available_bytes);
        EXPECT_TRUE(status->receiver_log_lines.empty());
        // The log path is derived from the space's path alone, so it is given even when there is
        // no folder to hold a log.
        EXPECT_EQ(status->receiver_log_path, (fs::path(c.path) / ".kestrova/logs/receiver.log").string());
    }
}

TEST_F(LocalStatusTest, WritesAllKeysInOrderWithNulls) {
    auto status = backup_space_local_status(space_at(scratch / "missing"), std::nullopt);
    ASSERT_TRUE(status) << status.error();
    // The ordered variant keeps keys as they appear in the text; the plain json type would sort
    // them and the positions checked below would mean nothing. An unavailable space without a
    // receiver is used because it leaves many optional fields null, and those must still be
    // written.
    const auto value = nlohmann::ordered_json::parse(json::write(*status));
    std::vector<std::string> keys;
    for (const auto& [key, _] : value.items()) keys.push_back(key);
    // Stops the test on a wrong count, as the next checks index into the list.
    ASSERT_EQ(keys.size(), 54u);
    EXPECT_EQ(keys.front(), "id");
    EXPECT_EQ(keys[20], "backup_volume_capacity_bytes");
    EXPECT_EQ(keys[34], "active_resources");
    EXPECT_EQ(keys.back(), "receiver_log_lines");
    EXPECT_TRUE(value["device_info"].is_null());
    EXPECT_TRUE(value["receiver_port"].is_null());
}

TEST_F(LocalStatusTest, ReadsUploadsDevicesAndResourcesFromTheStore) {
    StoreFixture store(scratch / "space");
    // The uploads test the choice of the latest one: u-a and u-b tie once blanks are trimmed and
    // u-c has no usable time. The desktop-ui device is left out of the count and of the choice;
    // otherwise its 2099 time would beat the phone's 09:00. The phone's blank `client_device_name`
    // forces the fall back to `current_device_name`.
    store.base({
        {"uploads",
         {{"u-a", {{"created_at", "2024-05-01T10:00:00Z"}}},
          {"u-b", {{"created_at", " 2024-05-01T10:00:00Z "}}},  // same time, later key: the latest
          {"u-c", {{"created_at", "  "}}},
          {"u-0", {{"created_at", "2024-04-01T10:00:00Z"}}}}},
        {"devices",
         {{"desktop-ui", {{"client_device_id", "desktop-ui"}, {"last_seen_at", "2099-01-01T00:00:00Z"}}},
          {"desktop-ui-2", {{"last_seen_at", "2024-05-01T08:00:00Z"}}},
          {"phone",
           {{"client_device_id", " phone-1 "},
            {"client_device_name", "  "},
            {"current_device_name", "Anna's phone"},
            {"last_seen_at", "2024-05-01T09:00:00Z"},
            {"device_info",
             {{"model", "iPhone"}, {"model_identifier", "iPhone15,2"}, {"system_name", "iOS"},
              {"system_version", "17.4"}}}}},
          {"zz-unseen", {{"client_device_name", "Old"}}}}},
    });
    // Thirteen rows of the latest upload in known states, plus rows of an older upload.
    const std::vector<std::pair<std::string, std::string>> latest_rows = {
        {"verified", "T01"}, {"pending", "T02"},   {"uploading", "T03"}, {"failed", "T04"},
        {"verifying", "T05"}, {"committing", "T06"}, {"uploading", "T07"}, {"pending", "T08"},
        {"verified", "T09"}, {"failed", "T10"},    {"verified", "T11"},  {"pending", "T12"},
        {"uploading", "T13"}};
    // Row i gets the id r00 to r12 and a time one second later than the row before, so T13 becomes
    // 10:00:13Z. The verifying row has all 100 bytes and the other twelve have 10 each.
    for (std::size_t i = 0; i < latest_rows.size(); ++i) {
        const auto& [state, time] = latest_rows[i];
        nlohmann::json row = resource(fmt::format("r{:02}", i), "u-b", state, "2024-05-01T10:00:" + time.substr(1) + "Z",
                                      state == "verifying" ? 100 : 10, 100);
        // The order matters: each uploading row first gets a valid speed, then rows 12 and 6 have
        // theirs replaced by a negative number and a text. Only r02 keeps 1000.5. Of the two
        // failed rows, the one whose final file is missing counts as an audit failure and the full
        // disk does not.
        if (state == "uploading") row["bytes_per_second"] = 1000.5;
        if (i == 3) row["error"] = "final file is missing";
        if (i == 9) row["error"] = "disk full";
        if (i == 12) row["bytes_per_second"] = -5;
        if (i == 6) row["bytes_per_second"] = "fast";
        store.resource(row);
    }
    // Belongs to the older upload on purpose: the active resource is chosen over the whole store,
    // not just within the latest upload. Its bytes are complete, yet a committing resource still
    // qualifies.
    nlohmann::json committing_done = resource("s1", "u-a", "committing", "2024-05-01T11:00:00Z", 100, 100);
    committing_done["started_at"] = " 2024-05-01T10:59:00Z ";
    store.resource(committing_done);
    // Newer, but a verifying resource with all its bytes is not being transferred.
    store.resource(resource("s2", "u-a", "verifying", "2024-05-01T12:00:00Z", 100, 100));
    // An unknown status, a negative size and a fractional byte count in one row: it must be
    // counted with safe defaults instead of failing the whole space.
    nlohmann::json odd = resource("s3", "u-a", "mystery", "2024-05-01T09:00:00Z");
    odd["size"] = -3;
    odd["received_bytes"] = 2.5;
    store.resource(odd);

    auto status = backup_space_local_status(space_at(store.folder()), std::nullopt);
    ASSERT_TRUE(status) << status.error();
    EXPECT_TRUE(status->path_exists);
    EXPECT_TRUE(status->path_is_directory);
    EXPECT_TRUE(status->backup_volume_capacity_bytes);
    EXPECT_TRUE(status->backup_volume_available_bytes);

    EXPECT_EQ(status->active_upload_id, "u-b");
    EXPECT_EQ(status->active_upload_started_at, "2024-05-01T10:00:00Z");
    EXPECT_EQ(status->latest_upload_at, "2024-05-01T10:00:00Z");
    // The newest row of u-b, r12. The rows of u-a at 11:00 and 12:00 are later but belong to
    // another upload and must not move this time.
    EXPECT_EQ(status->active_upload_updated_at, "2024-05-01T10:00:13Z");

    EXPECT_EQ(status->device_count, 3u);  // desktop-ui-2 counts like any other device
    EXPECT_EQ(status->device_id, "phone-1");
    EXPECT_EQ(status->device_name, "Anna's phone");
    EXPECT_EQ(status->device_model, "iPhone");
    EXPECT_EQ(status->device_model_identifier, "iPhone15,2");
    EXPECT_EQ(status->device_system_label, "iOS 17.4");
    EXPECT_EQ(status->device_last_seen_at, "2024-05-01T09:00:00Z");
    EXPECT_FALSE(status->device_folder_name);

    // Thirteen rows of u-b and the three of u-a.
    EXPECT_EQ(status->resource_count, 16u);
    EXPECT_EQ(status->verified_resource_count, 3u);
    // Three verified rows at their size of 100. Their received bytes are only 10 each, so a sum of
    // those would give 30.
    EXPECT_EQ(status->verified_bytes, 300u);
    EXPECT_EQ(status->failed_resource_count, 2u);
    EXPECT_EQ(status->audit_failed_resource_count, 1u);
    // Verifying and committing are counted together with uploading: r02, r06 and r12, then r04 and
    // r05, then s1 and s2 from the older upload.
    EXPECT_EQ(status->uploading_resource_count, 7u);
    EXPECT_EQ(status->pending_resource_count, 4u);  // three pending and the unknown status
    // Fifteen rows of 100 bytes, with s3 adding nothing.
    EXPECT_EQ(status->total_bytes, 1500u);          // a negative size counts as 0
    // Of the three uploading rows only the one with a valid speed counts.
    EXPECT_DOUBLE_EQ(status->active_resource_bytes_per_second, 1000.5);
    EXPECT_DOUBLE_EQ(status->active_upload_bytes_per_second, 1000.5);

    // The four groups below add up to this: 3 completed, 2 failed, 5 uploading and 3 pending make
    // 13.
    EXPECT_EQ(status->active_upload_resource_count, 13u);
    EXPECT_EQ(status->active_upload_completed_resource_count, 3u);
    EXPECT_EQ(status->active_upload_failed_resource_count, 2u);
    EXPECT_EQ(status->active_upload_audit_failed_resource_count, 1u);
    EXPECT_EQ(status->active_upload_uploading_resource_count, 5u);
    EXPECT_EQ(status->active_upload_pending_resource_count, 3u);
    EXPECT_EQ(status->active_upload_total_bytes, 1300u);
    EXPECT_EQ(status->active_upload_received_bytes, 12u * 10u + 100u);

    // s1 at 11:00 is the newest candidate: s2 is an hour later but excluded, and the newest row of
    // the latest upload is from 10:00:13.
    EXPECT_EQ(status->active_resource_name, "IMG_s1.HEIC");
    EXPECT_EQ(status->active_resource_received_bytes, 100u);
    EXPECT_EQ(status->active_resource_total_bytes, 100u);
    EXPECT_EQ(status->active_resource_started_at, "2024-05-01T10:59:00Z");
    EXPECT_EQ(status->active_resource_updated_at, "2024-05-01T11:00:00Z");

    // Joining status and id checks both sort levels at once: groups by status, and within a group
    // the newest first, so r12 stands before r06 and r02. Thirteen rows are sorted and twelve
    // kept, which drops the verifying row r04.
    std::vector<std::string> order;
    for (const auto& row : status->active_resources) order.push_back(row.status + "@" + row.resource_id);
    EXPECT_EQ(order, (std::vector<std::string>{"uploading@r12", "uploading@r06", "uploading@r02", "pending@r11",
                                               "pending@r07", "pending@r01", "failed@r09", "failed@r03",
                                               "verified@r10", "verified@r08", "verified@r00", "committing@r05"}));
    // The stored speed of -5 is shown as 0.
    EXPECT_EQ(status->active_resources.front().bytes_per_second, 0.0);
    EXPECT_EQ(status->active_resources.front().media_type, "image/heic");
}

// A store's figures come from its running totals and the few rows they cannot stand for; a
// legacy document of the same records is counted resource by resource: both give the same.
TEST_F(LocalStatusTest, FiguresFromTheStoreTotalsEqualACountOfEveryResource) {
    native_receiver::NativeReceiverPersist document;
    document.receiver_id = "receiver-1";
    for (const char* id : {"u-old", "u-new"}) {
        native_receiver::NativeUpload upload;
        upload.upload_id = id;
        upload.device_id = "phone-1";
        // The conversion to std::string makes this a comparison of text; two const char pointers
        // would be compared by address.
        upload.created_at = std::string(id) == "u-new" ? "2024-06-01T00:00:00Z" : "2024-05-01T00:00:00Z";
        document.uploads.emplace(id, upload);
    }
    const std::string_view statuses[] = {"pending", "uploading", "verifying", "committing", "verified", "failed"};
    const char* errors[] = {"final file is missing", "disk full", "resource audit failed"};
    for (int i = 0; i < 60; ++i) {
        native_receiver::NativeResource r;
        // 37 and 60 have no common factor, so this visits each of the 60 ids once in a scattered
        // order: r00, r37, r14 and so on. A repeated id would be ignored by `emplace` and lower
        // the count of 60.
        r.resource_id = fmt::format("r{:02}", (i * 37) % 60);
        // Multiples of three go to the older upload, 20 in all, and the other 40 to the latest.
        // Since the statuses repeat every six, the older upload holds the pending and committing
        // rows.
        r.upload_id = i % 3 == 0 ? "u-old" : "u-new";
        r.filename = fmt::format("IMG_{}.HEIC", i);
        r.media_type = i % 4 == 0 ? "video/quicktime" : "image/heic";
        r.size = 1000 + static_cast<std::uint64_t>(i) * 10;
        // Mixes complete and partial transfers: i = 5 has its full 1050 bytes, i = 1 has 1010 / 2
        // = 505 and i = 2 has 1020 / 3 = 340.
        r.received_bytes = i % 5 == 0 ? r.size : r.size / (1 + i % 3);
        r.status = std::string(statuses[i % 6]);
        if (r.status == "failed") r.error = errors[i % 3];
        // Every seventh speed is invalid. Many of the others are not exact in binary, such as 1000
        // / 3, so both ways of counting must also agree on how they add them up.
        r.bytes_per_second = i % 7 == 0 ? -1.0 : 1000.0 / (1 + i % 9);
        // Sixty rows share thirteen times, so rows 0, 13, 26 and so on are tied. The two sources
        // have to break such ties alike to pick the same active resource and the same list of
        // rows.
        r.updated_at = fmt::format("2024-06-01T00:00:{:02}Z", i % 13);
        if (i % 8 == 0) r.started_at = "2024-05-31T23:00:00Z";
        document.resources.emplace(r.resource_id, r);
    }
    const auto text = native_receiver::write_json(document);
    ASSERT_TRUE(text);
    StoreFixture store(scratch / "stored");
    ASSERT_TRUE(native_receiver::write_receiver_database_payload(native_receiver::receiver_store_path(store.folder()), *text));
    const fs::path legacy = scratch / "legacy";
    fs::create_directories(legacy / ".kestrova");
    // The same text as in the store, so a difference in the figures can only come from how they
    // are read. The temporary stream closes here, before the folder is read.
    std::ofstream(legacy / ".kestrova" / "receiver-index.json") << *text;

    auto from_store = backup_space_local_status(space_at(store.folder()), std::nullopt);
    auto from_legacy = backup_space_local_status(space_at(legacy), std::nullopt);
    ASSERT_TRUE(from_store) << from_store.error();
    ASSERT_TRUE(from_legacy) << from_legacy.error();
    EXPECT_EQ(from_store->resource_count, 60u);
    EXPECT_EQ(from_store->active_resources.size(), LOCAL_STATUS_ACTIVE_RESOURCE_ROWS);
    // Only the transfer figures are compared, because the paths of the two spaces differ by
    // design.
    EXPECT_TRUE(static_cast<const native_receiver::TransferFigures&>(*from_store) ==
                static_cast<const native_receiver::TransferFigures&>(*from_legacy));
    // Compares the same figures as text, since a failure then prints both sides and shows which
    // field differs, where the check above would only report false.
    EXPECT_EQ(json::write(static_cast<const native_receiver::TransferFigures&>(*from_store)),
              json::write(static_cast<const native_receiver::TransferFigures&>(*from_legacy)));
}

TEST_F(LocalStatusTest, LatestUploadTransferRowsFillMissingFields) {
    StoreFixture store(scratch / "space");
    store.base({{"uploads", {{"u1", {{"created_at", "2024-05-01T10:00:00Z"}}}}}});
    // The row has the id r1 in its column but none in its payload. The expected empty id below
    // shows that the transfer row is filled from the payload.
    store.raw_resource("r1", R"({"upload_id":"u1","status":"pending"})",
                       {{"upload_id", "u1"}, {"status", "pending"}});
    auto status = backup_space_local_status(space_at(store.folder()), std::nullopt);
    ASSERT_TRUE(status) << status.error();
    ASSERT_EQ(status->active_resources.size(), 1u);
    const auto& row = status->active_resources.front();
    EXPECT_EQ(row.resource_id, "");
    EXPECT_EQ(row.filename, "Unknown resource");
    EXPECT_EQ(row.media_type, "unknown");
    EXPECT_EQ(row.updated_at, "");
    EXPECT_FALSE(status->active_resource_name);  // no update time: not an active candidate
}

TEST_F(LocalStatusTest, StoreErrorsFailTheSpaceAndEndTheCollection) {
    configure({"good", "broken", "later"});
    // The good space comes first in the settings, so the failure of this one must also discard a
    // status that could already be gathered.
    StoreFixture broken(folder_of("broken"));  // tables, but no base row
    std::ofstream(folder_of("later") / "DeviceInfos.md") << "legacy";

    // The same message is expected from the single-space call and from the collection, so the
    // error is passed up unchanged.
    auto direct = backup_space_local_status(space_at(folder_of("broken")), std::nullopt);
    EXPECT_EQ(error_of(direct), "receiver index database has no committed state; refusing to treat it as empty");

    auto all = backup_space_local_statuses(receivers);
    EXPECT_EQ(error_of(all), "receiver index database has no committed state; refusing to treat it as empty");
    // The space after the failing one was not touched: its legacy report was not moved.
    EXPECT_TRUE(fs::exists(folder_of("later") / "DeviceInfos.md"));
    EXPECT_FALSE(fs::exists(folder_of("later") / ".kestrova" / "DeviceInfos.md"));
}

TEST_F(LocalStatusTest, PoisonedSessionLockFails) {
    // The settings hold no spaces, yet the call must fail: the lock is checked even when there is
    // no receiver to look up.
    receivers.poison();
    auto result = collect_backup_space_local_statuses(DesktopSettings::defaults(), receivers);
    EXPECT_EQ(error_of(result), "backup space receiver session lock failed");
}

// A running receiver whose upload is as recent as the store's: its figures are used and the
// resource rows are not read (a damaged row proves it). When it lags, the rows are read.
TEST(LocalStatusRecord, WritesEveryFieldInItsPlace) {
    BackupSpaceLocalStatus status;
    // Assigns only the snapshot part of the record through its base class. The fields set below
    // belong to the local status itself and are not touched by it.
    static_cast<native_receiver::NativeReceiverStatusSnapshot&>(status) =
        native_receiver::testing::snapshot_with_every_figure();
    status.id = "space-1";
    status.name = "Photos";
    status.path = "/b";
    status.path_exists = true;
    status.path_is_directory = true;
    status.backup_volume_mismatch = true;
    status.backup_volume_unmounted = true;
    status.device_model = "iPhone 15";
    status.device_model_identifier = "iPhone15,2";
    status.device_system_label = "iOS 17.4";
    status.device_folder_name = "folder";
    status.backup_volume_capacity_bytes = 100;
    status.backup_volume_available_bytes = 50;
    status.receiver_url = "https://127.0.0.1:8765";
    status.receiver_port = 8765;
    status.receiver_uptime_seconds = 26;
    status.receiver_running = true;
    status.receiver_log_path = "/b/.kestrova/logs/receiver.log";
    status.receiver_log_lines = {"one", "two"};
    // The figures run from 1 for the device count to 26 for the uptime without repeating, so two
    // swapped fields would change the text. Comparing the whole text also fixes the order of the
    // keys.
    EXPECT_EQ(json::write(status),
              R"({"id":"space-1","name":"Photos","path":"/b","path_exists":true,"path_is_directory":true,)"
              R"("backup_volume_mismatch":true,"backup_volume_unmounted":true,"device_count":1,)"
              R"("device_connected":true,"device_id":"phone-1","device_name":"Alice's iPhone",)"
              R"("device_info":{"model":"iPhone"},)"
              R"("device_model":"iPhone 15","device_model_identifier":"iPhone15,2","device_system_label":"iOS 17.4",)"
              R"("device_folder_name":"folder","device_last_seen_at":"2025-03-01T00:00:00Z","resource_count":2,)"
              R"("verified_resource_count":3,"verified_bytes":4,"backup_volume_capacity_bytes":100,)"
              R"("backup_volume_available_bytes":50,"pending_resource_count":5,"uploading_resource_count":6,)"
              R"("failed_resource_count":7,"audit_failed_resource_count":8,"received_bytes":9,"total_bytes":10,)"
              R"("active_resource_name":"IMG_1.HEIC","active_resource_received_bytes":11,)"
              R"("active_resource_total_bytes":12,"active_resource_bytes_per_second":13.5,)"
              R"("active_resource_started_at":"2025-03-01T00:00:01Z","active_resource_updated_at":"2025-03-01T00:00:02Z",)"
              R"("active_resources":[{"resource_id":"r1","upload_id":"u1","filename":"IMG_1.HEIC",)"
              R"("media_type":"image/heic","status":"uploading","received_bytes":14,"size":15,)"
              R"("bytes_per_second":16.5,"updated_at":"2025-03-01T00:00:03Z"}],)"
              R"("active_upload_id":"u1","active_upload_started_at":"2025-03-01T00:00:04Z",)"
              R"("active_upload_updated_at":"2025-03-01T00:00:05Z","active_upload_resource_count":17,)"
              R"("active_upload_completed_resource_count":18,"active_upload_pending_resource_count":19,)"
              R"("active_upload_uploading_resource_count":20,"active_upload_failed_resource_count":21,)"
              R"("active_upload_audit_failed_resource_count":22,"active_upload_received_bytes":23,)"
              R"("active_upload_total_bytes":24,"active_upload_bytes_per_second":25.5,)"
              R"("latest_upload_at":"2025-03-01T00:00:06Z","receiver_url":"https://127.0.0.1:8765",)"
              R"("receiver_port":8765,"receiver_uptime_seconds":26,"receiver_running":true,)"
              R"("receiver_log_path":"/b/.kestrova/logs/receiver.log","receiver_log_lines":["one","two"]})");
}

// A running receiver whose upload is current gives every transfer figure and the phone it
// reports; a latest upload time it does not have keeps the folder's.
TEST_F(LocalStatusTest, ACurrentLiveStatusGivesEveryFigure) {
    StoreFixture store(scratch / "space");
    // The folder's upload is from 2024 and the live figures are from 2025, so the receiver is
    // ahead of the store and its figures must win.
    store.base({{"uploads", {{"u0", {{"created_at", "2024-05-01T10:00:00Z"}}}}}});

    NativeReceiverStatus live;
    static_cast<native_receiver::NativeReceiverStatusSnapshot&>(live) =
        native_receiver::testing::snapshot_with_every_figure();

    // Removes the keys that exist in only one of the two records or describe the space and the
    // process rather than the transfer. Erasing a key that is not there does nothing, so one list
    // serves both records.
    const auto figures_of = [](const nlohmann::json& value) {
        nlohmann::json figures = value;
        for (const char* key : {"id", "name", "path", "path_exists", "path_is_directory", "backup_volume_mismatch",
                                "backup_volume_unmounted", "device_model", "device_model_identifier",
                                "device_system_label", "device_folder_name", "backup_volume_capacity_bytes",
                                "backup_volume_available_bytes", "receiver_url", "receiver_port",
                                "receiver_uptime_seconds", "receiver_running", "receiver_log_path",
                                "receiver_log_lines", "port", "protocol_version", "tls_public_key_sha256",
                                "uptime_seconds", "backup_root", "desktop_name", "backup_space_name",
                                "backup_space_id", "running", "pid"}) {
            figures.erase(key);
        }
        return figures;
    };
    auto status = backup_space_local_status(space_at(store.folder()), live);
    ASSERT_TRUE(status) << status.error();
    const auto expected = figures_of(json::to_value(live));
    // 54 keys of a local status less the 19 of them that are erased leave 35. The check also keeps
    // the comparison below from passing on two nearly empty objects.
    EXPECT_EQ(expected.size(), 35u);
    EXPECT_EQ(figures_of(json::to_value(*status)), expected);

    // With this one time absent the folder's own is kept, while the active upload still comes from
    // the receiver: the fallback applies to the field and not to the whole status.
    live.latest_upload_at.reset();
    status = backup_space_local_status(space_at(store.folder()), live);
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(status->latest_upload_at, "2024-05-01T10:00:00Z");
    EXPECT_EQ(status->active_upload_id, "u1");
}

TEST_F(LocalStatusTest, CurrentLiveUploadStandsInForTheResourceRows) {
    StoreFixture store(scratch / "space");
    store.base({{"uploads", {{"u1", {{"created_at", "2024-05-01T10:00:00Z"}}}}},
                {"devices", {{"phone", {{"client_device_name", "Folder phone"}}}}}});
    // The columns are valid and only the payload is broken, so the newest time of the upload can
    // be found by a query without decoding the row. Any attempt to decode it ends in an error.
    store.raw_resource("r1", "{not json", {{"upload_id", "u1"}, {"status", "uploading"},
                                           {"updated_at", "2024-05-01T10:05:00Z"}});

    NativeReceiverStatus live;
    live.receiver_url = "https://192.168.1.20:8766";
    live.port = 8766;
    live.uptime_seconds = 42;
    live.running = true;
    live.device_connected = true;
    live.device_count = 1;
    live.device_id = "live-phone";
    // With no name of its own, the device is expected to take the display name from its info, with
    // the blanks trimmed, and not the folder's device name.
    live.device_name = std::nullopt;
    live.device_info = nlohmann::json{{"display_name", " Live name "}};
    live.resource_count = 9;
    live.total_bytes = 900;
    live.verified_resource_count = 7;
    live.active_upload_id = "u1";
    // Equal to the time in the row's column, which is the boundary: a receiver exactly as recent
    // as the store counts as current.
    live.active_upload_updated_at = "2024-05-01T10:05:00Z";
    live.active_upload_resource_count = 2;
    // Verified is placed before uploading, the reverse of the order used for rows read from a
    // store, so a second sort would be noticed.
    live.active_resources = {native_receiver::NativeReceiverTransferResource{.resource_id = "x", .status = "verified"},
                             native_receiver::NativeReceiverTransferResource{.resource_id = "y", .status = "uploading"}};

    auto status = backup_space_local_status(space_at(store.folder()), live);
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(status->resource_count, 9u);
    EXPECT_EQ(status->total_bytes, 900u);
    EXPECT_EQ(status->verified_resource_count, 7u);
    EXPECT_EQ(status->active_upload_resource_count, 2u);
    ASSERT_EQ(status->active_resources.size(), 2u);
    EXPECT_EQ(status->active_resources[0].resource_id, "x");  // the receiver's order, not re-sorted
    EXPECT_EQ(status->active_upload_id, "u1");
    EXPECT_EQ(status->active_upload_updated_at, "2024-05-01T10:05:00Z");
    EXPECT_FALSE(status->active_upload_started_at);  // a live null replaces the folder's time
    EXPECT_EQ(status->latest_upload_at, "2024-05-01T10:00:00Z");
    EXPECT_EQ(status->device_id, "live-phone");
    EXPECT_EQ(status->device_name, "Live name");
    EXPECT_TRUE(status->device_connected);
    EXPECT_EQ(status->receiver_url, "https://192.168.1.20:8766");
    EXPECT_EQ(status->receiver_port, 8766);
    EXPECT_EQ(status->receiver_uptime_seconds, 42u);
    EXPECT_TRUE(status->receiver_running);

    // One second behind the row's 10:05:00. The receiver now lags, the row is decoded and its
    // damage surfaces as the error.
    live.active_upload_updated_at = "2024-05-01T10:04:59Z";
    auto lagging = backup_space_local_status(space_at(store.folder()), live);
    EXPECT_TRUE(error_of(lagging).starts_with("receiver resource r1 is damaged: ")) << error_of(lagging);
}

// Reading a folder whose receiver has stopped, then the same folder with its receiver running
// and kept in the sessions map under the space's id.
TEST_F(LocalStatusTest, RealReceiverStoreWithAndWithoutTheReceiver) {
    configure({"space-1", "space-2"});
    {
        // A real receiver is started and stopped only to leave its store and log behind. The
        // handle is not put into the sessions map, so the read below finds no receiver for the
        // space.
        auto handle = testing::new_test_handle();
        auto started = testing::start_test_receiver(*handle, folder_of("space-1"), "space-1");
        ASSERT_TRUE(started) << started.error();
        handle->stop();
    }
    auto stopped = backup_space_local_statuses(receivers);
    ASSERT_TRUE(stopped) << stopped.error();
    ASSERT_EQ(stopped->size(), 2u);
    EXPECT_EQ((*stopped)[0].id, "space-1");
    // The second space has had no receiver yet and still gets an entry, in the order of the
    // settings.
    EXPECT_EQ((*stopped)[1].id, "space-2");
    EXPECT_TRUE((*stopped)[0].path_is_directory);
    EXPECT_EQ((*stopped)[0].device_count, 0u);  // only the desktop session is paired
    EXPECT_FALSE((*stopped)[0].receiver_running);
    EXPECT_FALSE((*stopped)[0].receiver_url);
    // The receiver logged its start; the panel shows it, with the folder masked.
    ASSERT_FALSE((*stopped)[0].receiver_log_lines.empty());
    // The flag is needed because the path check runs only on the start line; without it the test
    // would pass if that line were not there.
    bool saw_start = false;
    for (const auto& line : (*stopped)[0].receiver_log_lines) {
        if (line.find("receiver started") != std::string::npos) {
            saw_start = true;
            EXPECT_EQ(line.find(folder_of("space-1").string()), std::string::npos) << line;
        }
    }
    EXPECT_TRUE(saw_start);

    {
        auto handle = testing::new_test_handle();
        auto started = testing::start_test_receiver(*handle, folder_of("space-2"), "space-2");
        ASSERT_TRUE(started) << started.error();
        // The lock is held until the end of this block. It has to be released before the statuses
        // are collected, as that takes the same session lock.
        auto held = receivers.lock();
        ASSERT_TRUE(held);
        (**held)["space-2"] = std::move(handle);
    }
    auto running = backup_space_local_statuses(receivers);
    ASSERT_TRUE(running) << running.error();
    ASSERT_EQ(running->size(), 2u);
    EXPECT_FALSE((*running)[0].receiver_running);
    const BackupSpaceLocalStatus& live = (*running)[1];
    EXPECT_TRUE(live.receiver_running);
    ASSERT_TRUE(live.receiver_url);
    EXPECT_TRUE(live.receiver_url->starts_with("https://127.0.0.1:"));
    ASSERT_TRUE(live.receiver_port);
    // The address and the port are separate fields and must describe the same listener.
    EXPECT_EQ(*live.receiver_url, fmt::format("https://127.0.0.1:{}", *live.receiver_port));

    // A receiver whose accept loop has ended is stopped on the way and reported as not running.
    ASSERT_NE(handle_of("space-2"), nullptr);
    // Ends only the loop and leaves the handle in the map, so it is the next collection that has
    // to notice it.
    end_accept_loop(*handle_of("space-2"));
    auto ended = backup_space_local_statuses(receivers);
    ASSERT_TRUE(ended) << ended.error();
    EXPECT_FALSE((*ended)[1].receiver_running);
    EXPECT_FALSE((*ended)[1].receiver_url);
    // The runtime is gone although the test did not call `stop`: collecting the statuses did so.
    EXPECT_EQ(handle_of("space-2")->runtime(), nullptr);
}

TEST_F(LocalStatusTest, RecentLogLinesAreFilteredCutAndRedacted) {
    StoreFixture store(scratch / "space");
    // An empty state is enough to make the store count as committed. Without this row the status
    // would fail before the log is read.
    store.base(nlohmann::json::object());
    fs::create_directories(store.folder() / ".kestrova/logs");
    std::ofstream log(store.folder() / ".kestrova/logs/receiver.log");
    // Ten lines, n=0 to n=9, are more than fit in the result together with the later ones, so the
    // oldest must drop out.
    for (int i = 0; i < 10; ++i) log << fmt::format("[2024-05-01T10:00:{:02}Z] event n={}\n", i, i);
    log << "[2024-05-01T10:01:00Z] http_request peer=127.0.0.1:5000 target=/api/v1/status\n";
    // The device name contains a blank, so redaction has to cover the rest of the value and not
    // stop at the first word.
    log << "[2024-05-01T10:01:01Z] pairing accepted token=abc123 device_name=Anna Phone\n";
    // Buffered lines reach the file only on a flush, and `log` lives to the end of the test, so it
    // is closed before the status is read.
    log.close();
    // Its time lies between n=9 and the pairing line, so its place in the result shows that lines
    // of both files are merged by time and not appended file by file.
    std::ofstream(store.folder() / ".kestrova/logs/receiver-migrated-1.log")
        << "[2024-05-01T10:00:30Z] migrated line\n";

    auto status = backup_space_local_status(space_at(store.folder()), std::nullopt);
    ASSERT_TRUE(status) << status.error();
    // Of 13 lines the http_request one is filtered out and the last 8 of the remaining 12 are
    // kept: n=4 to n=9, the migrated line and the pairing line. Filtering comes before the cut;
    // the other way round n=4 would be lost.
    EXPECT_EQ(status->receiver_log_lines,
              (std::vector<std::string>{"[2024-05-01T10:00:04Z] event n=4", "[2024-05-01T10:00:05Z] event n=5",
                                        "[2024-05-01T10:00:06Z] event n=6", "[2024-05-01T10:00:07Z] event n=7",
                                        "[2024-05-01T10:00:08Z] event n=8", "[2024-05-01T10:00:09Z] event n=9",
                                        "[2024-05-01T10:00:30Z] migrated line",
                                        "[2024-05-01T10:01:01Z] pairing accepted token=[redacted] "
                                        "device_name=[redacted]"}));
}

}  // namespace
}  // namespace kestrova::desktop
