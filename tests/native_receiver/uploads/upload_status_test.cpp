// The upload status the phone resumes from, and the desktop's count of transfers under way read
// straight from a store.

#include <cmath>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "native_receiver/uploads/upload_fixtures.hpp"

namespace kestrova::native_receiver {
namespace {

using namespace testing;
using nlohmann::json;
namespace fs = std::filesystem;

using UploadStatus = UploadTest;

TEST_F(UploadStatus, ListsEveryResourceOfTheUploadWithItsProgress) {
    const std::string bytes = content(50);
    const Answer opened =
        send_manifest(manifest(json::array({entry("r-1", bytes), entry("r-2", content(70, 'k'), "clip.mov")})));
    const std::string upload_id = opened.body["upload_id"];
    ASSERT_EQ(send_chunk(upload_id, "r-1", 0, bytes).status, 200);
    ASSERT_EQ(finish(upload_id, "r-1").status, 200);
    // JSON has no way to write NaN, so this forces the case where the answer must carry null for
    // the rate, as the expected row below shows. The temporary lock lasts to the end of this
    // statement and is gone before the status request.
    locked()->resources.find_mutable("r-2")->bytes_per_second = NAN;

    const Answer answer = status(upload_id);
    ASSERT_EQ(answer.status, 200) << answer.text;
    EXPECT_EQ(answer.body["device_id"], "phone-1");
    EXPECT_EQ(answer.body["device_name"], "Alice's iPhone");
    EXPECT_EQ(answer.body["device_info"], nullptr);
    EXPECT_EQ(answer.body["storage_layout"], "backup_space_root_by_media_date");
    EXPECT_EQ(answer.body["storage_path_pattern"], "YYYY/MM");
    EXPECT_EQ(answer.body["upload_id"], upload_id);
    ASSERT_EQ(answer.body["resources"].size(), 2u);
    // Keyed by resource id, so the checks do not depend on the order in which the answer lists the
    // two resources.
    std::map<std::string, json> by_id;
    for (const auto& r : answer.body["resources"]) by_id[r["resource_id"]] = r;
    // The test does not choose the update time, so it is taken from the live record instead of
    // being written out as a fixed value.
    const NativeResource pending = record("r-2");
    // The whole object is compared, so a key added to or dropped from the answer fails the test as
    // surely as a wrong value. The year, month and storage fields are null here although
    // captured_at is known, while the finished r-1 already has its storage path.
    const json expected_pending = {{"asset_id", "asset-r-2"},
                                   {"bytes_per_second", nullptr},
                                   {"captured_at", "2023-07-14T09:00:00Z"},
                                   {"captured_month", nullptr},
                                   {"captured_year", nullptr},
                                   {"error", nullptr},
                                   {"filename", "clip.mov"},
                                   {"final_path", nullptr},
                                   {"received_bytes", 0},
                                   {"resource_id", "r-2"},
                                   {"resource_type", "photo"},
                                   {"size", 70},
                                   {"started_at", nullptr},
                                   {"status", "pending"},
                                   {"storage_date_source", nullptr},
                                   {"storage_relative_path", nullptr},
                                   {"updated_at", pending.updated_at}};
    EXPECT_EQ(by_id["r-2"], expected_pending);
    EXPECT_EQ(by_id["r-1"]["status"], "verified");
    EXPECT_EQ(by_id["r-1"]["received_bytes"], 50);
    EXPECT_EQ(by_id["r-1"]["storage_relative_path"], "2023/07/IMG_0001.HEIC");
    // The logged byte count covers the whole upload: 50 from r-1 plus 0 from r-2.
    EXPECT_NE(receiver_log().find(fmt::format("upload_status upload_id={} resources=2 received_bytes=50", upload_id)),
              std::string::npos);

    EXPECT_EQ(status(upload_id, OTHER_PHONE_TOKEN).error(), "upload does not belong to paired device");
    EXPECT_EQ(status("upload-none").error(), "upload not found");
    EXPECT_EQ(status(upload_id, std::nullopt).status, 401);
    // Segment patterns ignore a trailing slash.
    EXPECT_EQ(request("GET", fmt::format("/api/v1/uploads/{}/status/", upload_id)).status, 200);

    // The pattern follows the rule in force when the status is asked for, not the one in force
    // when the manifest was sent: the same upload answered YYYY/MM above and now answers a single
    // dot.
    locked()->archive_rule = "flat";
    EXPECT_EQ(status(upload_id).body["storage_path_pattern"], ".");
    locked()->archive_rule = "YYYY";
    EXPECT_EQ(status(upload_id).body["storage_path_pattern"], "YYYY");
}

// An upload can outlive its resources. The status must then still succeed with an empty array,
// which in JSON differs from both null and a missing key.
TEST_F(UploadStatus, UploadWithoutResourcesAnswersAnEmptyList) {
    const Answer opened = send_manifest(manifest(json::array({entry("r-1", "abc")})));
    const std::string upload_id = opened.body["upload_id"];
    {
        // The lock is held only inside this block. The status request works on the same core, so
        // it must come after the lock is released.
        auto held = locked();
        held->resources.erase("r-1");
        // The record was erased by hand, so the ledger is rebuilt from what is left to keep the
        // two in agreement.
        held->rebuild_status_ledger();
    }
    const Answer answer = status(upload_id);
    EXPECT_EQ(answer.body["resources"], json::array());
    EXPECT_NE(receiver_log().find(fmt::format("upload_status upload_id={} resources=0 received_bytes=0", upload_id)),
              std::string::npos);
}

// The count takes only a folder and a cutoff time, with no loaded core. A folder without a store
// counts as zero, not as an error, and asking must not create the store file.
TEST(ActiveUploadCount, CountsRowsStillMovingSinceTheGivenTime) {
    kestrova::testing::ScratchFolder scratch;
    auto none = uploads::count_recent_active_uploads(scratch.path(), "2025-01-01T00:00:00Z");
    ASSERT_TRUE(none) << none.error();
    EXPECT_FALSE(*none);
    EXPECT_FALSE(fs::exists(receiver_store_path(scratch.path())));

    NativeReceiverPersist document = phone_document();
    // Every row has a size of 100, so a received value of 100 means that all bytes are in. The id
    // is copied into the record first and moved only in the last statement, where it becomes the
    // key.
    const auto add = [&](std::string id, std::string status, std::uint64_t received, std::string updated_at) {
        NativeResource r = resource(id);
        r.status = std::move(status);
        r.size = 100;
        r.received_bytes = received;
        r.updated_at = std::move(updated_at);
        document.resources.emplace(std::move(id), std::move(r));
    };
    add("moving", "uploading", 50, "2025-06-01T00:00:00Z");
    add("all-bytes-in", "uploading", 100, "2025-06-01T00:00:00Z");
    add("committing", "committing", 100, "2025-06-01T00:00:00Z");
    // This stamp lies one second before the cutoff of 2025-01-01T00:00:00Z. Stamps in this fixed
    // form sort the same way as text and as times, while the empty stamp of the last row sorts
    // before them all.
    add("too-old", "verifying", 100, "2024-12-31T23:59:59Z");
    add("pending", "pending", 0, "2025-06-01T00:00:00Z");
    add("no-time", "uploading", 10, "");
    store_document(scratch.path(), document);
    auto count = uploads::count_recent_active_uploads(scratch.path(), "2025-01-01T00:00:00Z");
    ASSERT_TRUE(count) << count.error();
    EXPECT_EQ(*count, 2u);
}

}  // namespace
}  // namespace kestrova::native_receiver
