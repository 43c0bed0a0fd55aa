/*
 * Checks how a batch of discovered media is merged into the receiver's core and its SQLite store.
 * The fixture builds resource records without any files behind them, hands them to the merge and
 * then compares three places: the resources and uploads in memory, the status ledger, and rows
 * read straight from the database. The tests cover which resources are accepted, how the shared
 * "legacy-import" upload is created or kept, and that a merge which fails leaves memory unchanged.
 */
#include "common/fault_injection.hpp"
#include "native_receiver/library/media_import_fixtures.hpp"
#include "native_receiver/library/media_merge.hpp"
#include "native_receiver/store/sqlite_fault_seam.hpp"

namespace kestrova::native_receiver::library {
namespace {

namespace fs = std::filesystem;
using testing::MediaImportTest;
using testing::run_store_sql;
using testing::store_rows;

class MediaMergeTest : public MediaImportTest {
protected:
    // What a merge touches of the ledger.
    void expect_ledger_counts(const NativeReceiverStatusLedger& before) {
        const auto& now = locked()->status_ledger;
        EXPECT_EQ(now.totals, before.totals);
        EXPECT_EQ(now.upload_totals, before.upload_totals);
        EXPECT_EQ(now.final_path_counts, before.final_path_counts);
        EXPECT_EQ(now.storage_path_counts, before.storage_path_counts);
    }

    // Builds a record that looks fully received and verified. The ids come from the relative path
    // and the size, so the same arguments give the same resource again, which is how tests produce
    // an already known one.
    NativeResource discovered(std::string_view relative, std::uint64_t size) {
        NativeResource resource;
        resource.resource_id = legacy_import_resource_id(relative, size);
        resource.upload_id = "legacy-import";
        resource.asset_id = legacy_import_asset_id(relative, size);
        resource.resource_type = "existing_photo";
        resource.filename = fs::path(relative).filename().string();
        resource.media_type = "image/jpeg";
        resource.size = size;
        resource.received_bytes = size;
        // A made-up digest: no file is written for these records, so the merge has to work from
        // the record alone.
        resource.sha256 = std::string(64, 'b');
        resource.status = "verified";
        resource.final_path = (root() / relative).string();
        resource.storage_relative_path = std::string(relative);
        resource.updated_at = "2024-05-05T00:00:00Z";
        return resource;
    }

    // The merge empties the vector it is given, whether it succeeds or fails. The batch is taken
    // by value, so a caller's own vector stays filled and can be reused.
    Result<MergedMedia> merge(std::vector<NativeResource> batch) {
        auto result = merge_discovered_media_batch(core, batch);
        EXPECT_TRUE(batch.empty());
        return result;
    }

    // Returns "(no row)" without a base row and "(none)" without the upload. Otherwise the JSON is
    // parsed and dumped again, so two results can be compared as strings whatever the stored
    // spacing.
    std::string stored_upload() {
        if (store_rows(root(), "SELECT id FROM receiver_state WHERE id = 1").empty()) return "(no row)";
        const auto rows = store_rows(root(), "SELECT payload FROM upload_state WHERE upload_id = 'legacy-import'");
        return rows.empty() ? "(none)" : nlohmann::json::parse(rows[0]).dump();
    }
};

TEST_F(MediaMergeTest, CountsOnlyTheAcceptedResources) {
    std::vector<NativeResource> first;
    for (int i = 0; i < 5; ++i) first.push_back(discovered(fmt::format("{}.jpg", i), 10 + i));
    ASSERT_TRUE(merge(first));

    std::vector<NativeResource> batch = first;  // five already known
    std::uint64_t expected_bytes = 0;
    for (int i = 5; i < 32; ++i) {
        batch.push_back(discovered(fmt::format("{}.jpg", i), 100 + i));
        // Adds up only the 27 new sizes, 105 to 131, which makes 3186 bytes; the five known ones
        // must not count.
        expected_bytes += 100 + i;
    }
    const auto merged = merge(batch);
    ASSERT_TRUE(merged) << merged.error();
    EXPECT_EQ(*merged, (MergedMedia{27, expected_bytes}));
    EXPECT_EQ(resource_count(), 32u);
    EXPECT_EQ(store_rows(root(), "SELECT count(*) FROM resource_state"), std::vector<std::string>{"32"});
}

TEST_F(MediaMergeTest, NothingNewLeavesTheStoreAlone) {
    ASSERT_TRUE(merge({discovered("a.jpg", 5)}));
    const auto before = store_rows(root(), "SELECT payload, updated_at FROM receiver_state");
    NativeResource no_path = discovered("b.jpg", 6);
    // Without a final path a resource is not accepted, even though its id is new.
    no_path.final_path.reset();
    const auto merged = merge({discovered("a.jpg", 5), no_path});
    ASSERT_TRUE(merged);
    EXPECT_EQ(*merged, (MergedMedia{0, 0}));
    // updated_at is compared too, so even rewriting the same payload would show.
    EXPECT_EQ(store_rows(root(), "SELECT payload, updated_at FROM receiver_state"), before);
}

TEST_F(MediaMergeTest, ASecondResourceAtTheSamePathIsSkipped) {
    NativeResource twin = discovered("a.jpg", 7);
    // Another id and size but the same path, so only the path can give the twin away. The first
    // one in the batch wins.
    twin.resource_id = "legacy-other";
    const auto merged = merge({discovered("a.jpg", 5), twin});
    ASSERT_TRUE(merged);
    EXPECT_EQ(merged->resources, 1u);
    EXPECT_TRUE(locked()->resources.contains(legacy_import_resource_id("a.jpg", 5)));
}

TEST_F(MediaMergeTest, TheLegacyUploadIsCreatedOnceAndKept) {
    ASSERT_TRUE(merge({discovered("a.jpg", 5)}));
    const std::string created = locked()->uploads.at("legacy-import").created_at;
    const std::string stored = stored_upload();
    EXPECT_NE(stored.find("Existing Backup Files"), std::string::npos);
    EXPECT_NE(stored.find(created), std::string::npos);
    // Longer than a second, so that a timestamp written in whole seconds would differ if the
    // upload were created anew.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    ASSERT_TRUE(merge({discovered("b.jpg", 5)}));
    EXPECT_EQ(locked()->uploads.at("legacy-import").created_at, created);
    EXPECT_EQ(stored_upload(), stored);
}

TEST_F(MediaMergeTest, AStoredLegacyUploadStaysAsItIs) {
    // Puts an upload with the name "Old" into the base row behind the core's back. The merge has
    // to keep it instead of writing its own "Existing Backup Files" entry.
    run_store_sql(root(),
                  "UPDATE receiver_state SET payload = json_set(payload, '$.uploads.\"legacy-import\"', "
                  "json('{\"upload_id\":\"legacy-import\",\"device_id\":\"legacy-import\",\"device_name\":\"Old\","
                  "\"created_at\":\"2020-01-01T00:00:00Z\"}')) WHERE id = 1");
    ASSERT_TRUE(merge({discovered("a.jpg", 5)}));
    EXPECT_NE(stored_upload().find("\"Old\""), std::string::npos);
}

TEST_F(MediaMergeTest, AStoreWithoutBaseRowGetsOneFromTheCore) {
    // The core was loaded before and still knows its receiver_id, which the new base row must
    // repeat.
    run_store_sql(root(), "DELETE FROM receiver_state");
    ASSERT_TRUE(merge({discovered("a.jpg", 5)}));
    const auto rows = store_rows(root(), "SELECT payload FROM receiver_state WHERE id = 1");
    ASSERT_EQ(rows.size(), 1u);
    const auto document = nlohmann::json::parse(rows[0]);
    EXPECT_EQ(document["receiver_id"], locked()->receiver_id);
    EXPECT_NE(stored_upload(), "(none)");
}

TEST_F(MediaMergeTest, FailuresLeaveMemoryAsItWas) {
    const auto ledger_before = locked()->status_ledger;
    // An array where an object belongs makes the merge refuse the stored state. Neither the
    // resource row nor anything in memory may remain from the attempt.
    run_store_sql(root(), "UPDATE receiver_state SET payload = json_set(payload, '$.uploads', json('[]'))");
    const auto merged = merge({discovered("a.jpg", 5)});
    ASSERT_FALSE(merged);
    EXPECT_EQ(merged.error(), "media discovery uploads state must be an object");
    EXPECT_EQ(resource_count(), 0u);
    EXPECT_FALSE(locked()->uploads.contains("legacy-import"));
    expect_ledger_counts(ledger_before);
    EXPECT_EQ(store_rows(root(), "SELECT count(*) FROM resource_state"), std::vector<std::string>{"0"});
}

TEST_F(MediaMergeTest, AFailedCommitLeavesNothingInMemory) {
    // SQLite's own file access has to be sent through the seam first, or the fault below would not
    // reach it.
    sqlite::route_sqlite_io_through_fault_seam();
    const auto ledger_before = locked()->status_ledger;
    Result<MergedMedia> merged;
    {
        // From the first sync on, each one fails with EIO until the block ends, so the failure
        // comes when the transaction is made durable. Memory may take over the batch only after
        // that has worked.
        sys::FaultScope failing_sync(sys::Op::sync, 1, EIO, /*sticky=*/true);
        merged = merge({discovered("a.jpg", 5), discovered("b.jpg", 6)});
    }
    ASSERT_FALSE(merged);
    EXPECT_EQ(resource_count(), 0u);
    EXPECT_FALSE(locked()->uploads.contains("legacy-import"));
    expect_ledger_counts(ledger_before);
}

}  // namespace
}  // namespace kestrova::native_receiver::library
