/*
 * Checks the status a receiver reports about itself, both as a struct and as JSON. A status is put
 * together from two parts: runtime facts held in the source, and a snapshot of figures taken from
 * the core. The tests fill the core's maps directly, rebuild its ledger where resource figures
 * matter, and then read either the snapshot alone or the full status. Times are passed in where
 * the exact second counts and given a margin where the real clock is used.
 */
#include "native_receiver/server/receiver_status.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "native_receiver/core/core_fixtures.hpp"
#include "native_receiver/server/status_fixtures.hpp"
#include "support/scratch_folder.hpp"

namespace kestrova::native_receiver {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Makes a resource whose other names follow from its id: "b" gets the asset "asset-b" and the file
// "b.heic". The start time is the same for all, so tests order resources by updated_at alone.
NativeResource resource(std::string id, std::string upload_id, std::string_view status, std::string updated_at,
                        std::uint64_t size = 100, std::uint64_t received = 0, double speed = 0.0) {
    NativeResource r;
    r.resource_id = std::move(id);
    r.upload_id = std::move(upload_id);
    // Reads the id from the resource, because the parameter has been moved from by now.
    r.asset_id = "asset-" + r.resource_id;
    r.resource_type = "photo";
    r.filename = r.resource_id + ".heic";
    r.media_type = "image/heic";
    r.size = size;
    r.sha256 = std::string(64, 'a');
    r.status = std::string(status);
    r.received_bytes = received;
    r.bytes_per_second = speed;
    r.started_at = "2025-02-01T00:00:00Z";
    r.updated_at = std::move(updated_at);
    return r;
}

// Holds a core loaded from a scratch folder and a source with known runtime values. Both parts are
// given the same desktop and space names, and each test adds the devices, uploads and resources it
// needs.
class ReceiverStatusTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto loaded = testing::load_core(scratch.path(), "Studio Mac", "Family Photos", "space-1");
        ASSERT_TRUE(loaded) << loaded.error();
        core = share_core(std::move(*loaded));
        source.base_url = "https://192.168.1.20:8765";
        source.port = 8765;
        source.tls_public_key_sha256 = std::string(64, 'c');
        // Set in the past so that the uptime is a known number well away from zero.
        source.started_at = std::chrono::steady_clock::now() - 75s;
        source.backup_root = scratch.path();
        source.desktop_name = "Studio Mac";
        source.backup_space_name = "Family Photos";
        source.backup_space_id = "space-1";
        source.control_url = "https://127.0.0.1:9123";
    }

    // The lock lasts only for the return expression, so the reference is used without it
    // afterwards. That works because each test here touches the core from one thread.
    NativeReceiverCore& held() { return **core->lock(); }
    // Writes to the map only. The ledger behind the resource figures does not see it until
    // rebuild_status_ledger() is called, so call that after the last add and before reading a
    // status.
    void add(NativeResource r) {
        auto& c = held();
        c.resources.insert_or_assign(r.resource_id, std::move(r));
    }
    void add_upload(std::string id, std::string created_at) {
        // Passes a copy of the id, which is needed again as the map key below.
        auto u = testing::upload(id);
        u.created_at = std::move(created_at);
        held().uploads.insert_or_assign(id, std::move(u));
    }

    kestrova::testing::ScratchFolder scratch;
    SharedCore core;
    NativeReceiverStatusSource source;
};

TEST_F(ReceiverStatusTest, RuntimeFieldsAndAnIdleReceiverWithOnlyTheDesktopSession) {
    // The desktop session gets everything that would make a phone count as connected: a record, a
    // last-seen time and activity just now. The zero count and empty device fields below therefore
    // come from its id alone.
    held().devices.emplace("desktop-ui", testing::device("desktop-ui"));
    held().devices.at("desktop-ui").last_seen_at = "2025-03-01T00:00:00Z";
    held().device_activity["desktop-ui"] = std::chrono::steady_clock::now();

    const NativeReceiverStatus status = receiver_status(source, *core);
    EXPECT_EQ(status.receiver_url, "https://192.168.1.20:8765");
    EXPECT_EQ(status.port, 8765);
    EXPECT_EQ(status.protocol_version, 2);
    EXPECT_EQ(status.tls_public_key_sha256, std::string(64, 'c'));
    EXPECT_GE(status.uptime_seconds, 75u);
    // The clock runs on between SetUp and the call, so a few seconds of slack are allowed.
    EXPECT_LE(status.uptime_seconds, 80u);
    EXPECT_EQ(status.backup_root, scratch.path().string());
    EXPECT_EQ(status.backup_space_id, "space-1");
    EXPECT_TRUE(status.running);
    EXPECT_EQ(status.control_url, "https://127.0.0.1:9123");
    EXPECT_EQ(status.device_count, 0u);
    EXPECT_FALSE(status.device_connected);
    EXPECT_FALSE(status.device_id);
    EXPECT_FALSE(status.device_last_seen_at);
    EXPECT_TRUE(status.active_resources.empty());

    // Field order, nulls for absent values, and no control_url.
    const auto text = write_json(status);
    // In these format strings a doubled brace stands for one brace, and {} takes the key hash.
    EXPECT_TRUE(text.starts_with(fmt::format(
        R"({{"receiver_url":"https://192.168.1.20:8765","port":8765,"protocol_version":2,"tls_public_key_sha256":"{}",)",
        std::string(64, 'c'))))
        << text;
    EXPECT_NE(text.find(R"("running":true,"pid":null,"device_count":0,"device_connected":false,"device_id":null,)"),
              std::string::npos);
    EXPECT_NE(text.find(R"("device_folder_name":null,)"), std::string::npos);
    // A zero double may be written as 0.0 or as 0, and both are valid JSON for the same value.
    EXPECT_TRUE(text.ends_with(R"("active_upload_bytes_per_second":0.0,"latest_upload_at":null})") ||
                text.ends_with(R"("active_upload_bytes_per_second":0,"latest_upload_at":null})"))
        << text;
    EXPECT_EQ(text.find("control_url"), std::string::npos);
    // Pins the number of top-level keys, so a field added or dropped fails here even if none of
    // the text checks above touches it.
    EXPECT_EQ(json_value(status).size(), 47u);
}

// Every figure of the core's snapshot lands in the status, and the status is written with
// every key in its place.
TEST_F(ReceiverStatusTest, EveryFigureOfTheSnapshotIsWrittenInItsPlace) {
    const NativeReceiverStatusSnapshot snapshot = testing::snapshot_with_every_figure();
    source.started_at = std::chrono::steady_clock::now() - 75s;
    // Passing the start plus exactly 75 seconds as the current time takes the real clock out, so
    // the text below can hold a fixed uptime.
    const NativeReceiverStatus status = receiver_status(source, snapshot, source.started_at + 75s);
    // Each number in the snapshot is different, running from 1 to 25.5, so two fields swapped on
    // the way into the status or into the JSON change the text. Comparing the whole string also
    // fixes the order of the keys.
    EXPECT_EQ(
        write_json(status),
        fmt::format(
            R"({{"receiver_url":"https://192.168.1.20:8765","port":8765,"protocol_version":2,)"
            R"("tls_public_key_sha256":"{}","uptime_seconds":75,"backup_root":"{}","desktop_name":"Studio Mac",)"
            R"("backup_space_name":"Family Photos","backup_space_id":"space-1","running":true,"pid":null,)"
            R"("device_count":1,"device_connected":true,"device_id":"phone-1","device_name":"Alice's iPhone",)"
            R"("device_info":{{"model":"iPhone"}},"device_folder_name":null,)"
            R"("device_last_seen_at":"2025-03-01T00:00:00Z","resource_count":2,"verified_resource_count":3,)"
            R"("verified_bytes":4,"pending_resource_count":5,"uploading_resource_count":6,)"
            R"("failed_resource_count":7,"audit_failed_resource_count":8,"received_bytes":9,"total_bytes":10,)"
            R"("active_resource_name":"IMG_1.HEIC","active_resource_received_bytes":11,)"
            R"("active_resource_total_bytes":12,"active_resource_bytes_per_second":13.5,)"
            R"("active_resource_started_at":"2025-03-01T00:00:01Z",)"
            R"("active_resource_updated_at":"2025-03-01T00:00:02Z",)"
            R"("active_resources":[{{"resource_id":"r1","upload_id":"u1","filename":"IMG_1.HEIC",)"
            R"("media_type":"image/heic","status":"uploading","received_bytes":14,"size":15,)"
            R"("bytes_per_second":16.5,"updated_at":"2025-03-01T00:00:03Z"}}],"active_upload_id":"u1",)"
            R"("active_upload_started_at":"2025-03-01T00:00:04Z","active_upload_updated_at":"2025-03-01T00:00:05Z",)"
            R"("active_upload_resource_count":17,"active_upload_completed_resource_count":18,)"
            R"("active_upload_pending_resource_count":19,"active_upload_uploading_resource_count":20,)"
            R"("active_upload_failed_resource_count":21,"active_upload_audit_failed_resource_count":22,)"
            R"("active_upload_received_bytes":23,"active_upload_total_bytes":24,)"
            R"("active_upload_bytes_per_second":25.5,"latest_upload_at":"2025-03-01T00:00:06Z"}})",
            std::string(64, 'c'), scratch.path().string()));
    // The control address is in the struct although the text above leaves it out.
    EXPECT_EQ(status.control_url, "https://127.0.0.1:9123");
}

TEST_F(ReceiverStatusTest, APoisonedCoreStillReportsTheRuntime) {
    // A device and a counted resource are put in before the poisoning, so the zeros expected below
    // cannot come from an empty core.
    held().devices.emplace("phone-1", testing::device("phone-1"));
    add(resource("r1", "upload-1", resource_status::uploading, "2025-02-01T00:00:01Z", 100, 10, 5.0));
    held().rebuild_status_ledger();
    core->poison();

    const NativeReceiverStatus status = receiver_status(source, *core);
    // What is expected is the runtime part combined with an empty snapshot.
    NativeReceiverStatus expected = receiver_status(source, NativeReceiverStatusSnapshot{}, std::chrono::steady_clock::now());
    // The two calls read the clock at different moments, so the uptime is copied over before the
    // structs are compared as a whole.
    expected.uptime_seconds = status.uptime_seconds;
    EXPECT_EQ(status, expected);
    EXPECT_EQ(status.receiver_url, source.base_url);
    EXPECT_EQ(status.backup_space_name, "Family Photos");
    EXPECT_TRUE(status.running);
    EXPECT_EQ(status.device_count, 0u);
    EXPECT_EQ(status.resource_count, 0u);
}

TEST_F(ReceiverStatusTest, ReportsThePhoneSeenLastAndItsConnection) {
    auto& c = held();
    c.devices.emplace("desktop-ui", testing::device("desktop-ui"));
    c.devices.emplace("never", testing::device("never"));
    auto snapshot = status_snapshot(c);
    // Two devices are held but only one counts, since the desktop session is left out.
    EXPECT_EQ(snapshot.device_count, 1u);
    EXPECT_EQ(snapshot.device_id, "never");  // no phone seen yet
    EXPECT_FALSE(snapshot.device_last_seen_at);

    auto early = testing::device("early");
    early.last_seen_at = "2025-03-01T10:00:00Z";
    auto late = testing::device("late");
    late.last_seen_at = "2025-03-02T09:00:00Z";
    late.client_device_name = "Bob's iPhone";
    late.device_info = nlohmann::json{{"model", "iPhone"}};
    c.devices.emplace("early", early);
    c.devices.emplace("late", late);

    const auto seen = std::chrono::steady_clock::now();
    // The activity order is the reverse of the last-seen order: "early" was active 10 seconds
    // after "late". Which phone is reported follows last_seen_at, so "late" is still expected.
    c.device_activity["late"] = seen;
    c.device_activity["early"] = seen + 10s;

    snapshot = status_snapshot(c, seen + 120s);
    EXPECT_EQ(snapshot.device_count, 3u);
    EXPECT_EQ(snapshot.device_id, "late");
    EXPECT_EQ(snapshot.device_name, "Bob's iPhone");
    EXPECT_EQ(snapshot.device_info, (nlohmann::json{{"model", "iPhone"}}));
    EXPECT_EQ(snapshot.device_last_seen_at, "2025-03-02T09:00:00Z");
    EXPECT_TRUE(snapshot.device_connected);  // exactly 120 s
    // At 121 seconds "late" is just over the limit, while the activity of "early" is only 111
    // seconds old. The answer is still no, because only the reported phone's own activity decides.
    EXPECT_FALSE(status_snapshot(c, seen + 121s).device_connected);

    // A blank id in the record is reported by its key.
    c.devices.at("late").client_device_id = " ";
    EXPECT_EQ(status_snapshot(c, seen).device_id, "late");
}

TEST_F(ReceiverStatusTest, TheCurrentUploadShowsTwelveRowsInTransferFirst) {
    // The upload created last is the current one. The older upload has a single finished resource,
    // which shows up in the receiver-wide figures and must stay out of the upload's own.
    add_upload("upload-old", "2025-01-01T00:00:00Z");
    add_upload("upload-new", "2025-02-01T00:00:00Z");
    add(resource("old-1", "upload-old", resource_status::verified, "2025-01-01T00:00:05Z", 500, 500));
    // Twenty moving resources are more than the twelve rows shown, and their update times run from
    // second 00 to 19, so the order among them is known.
    for (int i = 0; i < 20; ++i) {
        add(resource(fmt::format("move-{:02}", i), "upload-new", resource_status::uploading,
                     fmt::format("2025-02-01T00:00:{:02}Z", i), 100, 40, 10.0));
    }
    add(resource("done", "upload-new", resource_status::verified, "2025-02-01T00:01:00Z", 100, 100));
    // Received more than declared: counted in full receiver-wide, capped for the upload.
    add(resource("over", "upload-new", resource_status::failed, "2025-02-01T00:01:01Z", 100, 150));
    held().rebuild_status_ledger();

    const auto status = receiver_status(source, *core);
    // One old resource, twenty moving, one done and one failed.
    EXPECT_EQ(status.resource_count, 23u);
    EXPECT_EQ(status.verified_resource_count, 2u);
    // Both verified resources count, 500 from the old upload and 100 from the new one.
    EXPECT_EQ(status.verified_bytes, 600u);
    EXPECT_EQ(status.uploading_resource_count, 20u);
    EXPECT_EQ(status.failed_resource_count, 1u);
    // That is 500 + 800 + 100 + 150 = 1550, with the 150 of "over" left uncapped.
    EXPECT_EQ(status.received_bytes, 500u + 20 * 40 + 100 + 150);
    EXPECT_EQ(status.total_bytes, 500u + 22 * 100);
    // The sum over the twenty moving resources at 10.0 each, not the speed of the single resource
    // named as active.
    EXPECT_DOUBLE_EQ(status.active_resource_bytes_per_second, 200.0);

    EXPECT_EQ(status.active_upload_id, "upload-new");
    // The 23 resources less the one in the old upload.
    EXPECT_EQ(status.active_upload_resource_count, 22u);
    EXPECT_EQ(status.active_upload_completed_resource_count, 1u);
    EXPECT_EQ(status.active_upload_uploading_resource_count, 20u);
    EXPECT_EQ(status.active_upload_failed_resource_count, 1u);
    // That is 800 + 100 + 100 = 1000: "over" adds only its declared 100 here, so an upload's
    // received bytes cannot pass its total through one resource.
    EXPECT_EQ(status.active_upload_received_bytes, 20u * 40 + 100 + 100);
    EXPECT_EQ(status.active_upload_total_bytes, 2200u);
    EXPECT_DOUBLE_EQ(status.active_upload_bytes_per_second, 200.0);
    // The time of "over", the last change of any kind in the upload, even though that resource has
    // failed and is not in transfer.
    EXPECT_EQ(status.active_upload_updated_at, "2025-02-01T00:01:01Z");

    ASSERT_EQ(status.active_resources.size(), 12u);
    // "done" and "over" were updated later than any moving resource, so sorting by time alone
    // would have put them in these rows.
    for (const auto& row : status.active_resources) EXPECT_EQ(row.status, "uploading") << row.resource_id;
    EXPECT_EQ(status.active_resources.front().resource_id, "move-19");  // most recently updated first
    EXPECT_EQ(status.active_resources.front().received_bytes, 40u);

    // The active resource: the most recently updated unfinished one.
    EXPECT_EQ(status.active_resource_name, "move-19.heic");
    EXPECT_EQ(status.active_resource_received_bytes, 40u);
    EXPECT_EQ(status.active_resource_total_bytes, 100u);
    EXPECT_EQ(status.active_resource_updated_at, "2025-02-01T00:00:19Z");
    EXPECT_EQ(status.active_resource_started_at, "2025-02-01T00:00:00Z");
}

TEST_F(ReceiverStatusTest, RowsOfResourcesNoLongerHeldAreSkipped) {
    add_upload("upload-1", "2025-02-01T00:00:00Z");
    add(resource("a", "upload-1", resource_status::uploading, "2025-02-01T00:00:02Z"));
    add(resource("b", "upload-1", resource_status::pending, "2025-02-01T00:00:01Z"));
    held().rebuild_status_ledger();
    held().resources.erase("a");  // gone from memory, still in the ledger

    const auto snapshot = status_snapshot(held());
    // The ledger still lists "a", whose later update time and uploading status would put it first.
    // With its resource gone the row is left out, and "b" becomes the active resource as well.
    ASSERT_EQ(snapshot.active_resources.size(), 1u);
    EXPECT_EQ(snapshot.active_resources[0].resource_id, "b");
    EXPECT_EQ(snapshot.active_resource_name, "b.heic");
}

}  // namespace
}  // namespace kestrova::native_receiver
