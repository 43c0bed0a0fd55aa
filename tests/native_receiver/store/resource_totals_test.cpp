/*
 * Compares the stored totals of resource_state with a recount made in C++ from the rows. The first
 * test runs a chain of writes, some through the store's functions and some through plain SQL, and
 * compares after each, so the totals must follow changes from either side. The others check that a
 * version 4 store is counted when it is opened, and that a sum too large for a 64-bit integer is
 * reported as absent while the row count stays usable.
 */
#include "native_receiver/store/resource_totals.hpp"

#include <functional>
#include <map>
#include <tuple>

#include <gtest/gtest.h>

#include "native_receiver/store/json_value.hpp"
#include "native_receiver/store/receiver_database.hpp"
#include "native_receiver/store/receiver_document_store.hpp"
#include "native_receiver/store/store_fixtures.hpp"
#include "support/scratch_folder.hpp"

namespace kestrova::native_receiver {
namespace {

using namespace testing;
using kestrova::testing::ScratchFolder;

// The totals as they should be, counted here from the rows themselves.
std::vector<ResourceTotalsRow> recounted(const std::filesystem::path& path) {
    using Key = std::tuple<std::string, bool, std::string, std::string, bool, bool, bool, bool>;
    // The map sorts groups by the whole tuple: device first, then legacy import, status and so on.
    // The vectors are later compared element by element, so read_resource_totals has to return its
    // rows in this same order.
    std::map<Key, ResourceTotalsRow> groups;
    // payload is selected last because it is free text that may itself contain the separating bar.
    // The eight columns before it are cut off first and the remainder is taken whole.
    for (const auto& line : query_rows(path, "SELECT device_id, upload_id, status, resource_kind, removed, stored, size, "
                                             "received_bytes, payload FROM resource_state")) {
        std::vector<std::string> cells;
        std::size_t start = 0;
        for (int i = 0; i < 8; ++i) {
            const auto bar = line.find('|', start);
            cells.push_back(line.substr(start, bar - start));
            start = bar + 1;
        }
        const std::string payload = line.substr(start);
        const auto value = store_json::parse(payload);
        // A payload that does not parse has no error text, so such a row never counts as an audit
        // failure. It is set apart by the last key field instead, which is true when parsing
        // failed.
        const auto error = value ? store_json::string_member(*value, "error") : std::nullopt;
        // Both conditions are needed: a row whose status is failed for another reason, or one that
        // carries an audit message under another status, stays out of the audit group.
        const bool audit = cells[2] == "failed" && error &&
                           (*error == "final file is missing" || *error == "resource audit failed" ||
                            *error == "backup space is unavailable" || *error == "resource is outside the backup space");
        // The upload id enters the key only as a yes or no for legacy-import, so rows from
        // different uploads of one device share a group when the other fields agree.
        const Key key{cells[0], cells[1] == "legacy-import", cells[2], cells[3], cells[4] == "1", cells[5] == "1", audit,
                      !value};
        auto& group = groups[key];
        // std::tie assigns by position, so this list has to keep the order of the fields in Key.
        std::tie(group.device_id, group.legacy_import, group.status, group.resource_kind, group.removed, group.stored,
                 group.audit_failed, group.damaged) = key;
        group.resources += 1;
        // A new group starts with no sum, and value_or(0) turns that into a start for adding.
        // Plain addition is enough as long as the sum fits in 64 bits, so the test with larger
        // sums states its expected values by hand.
        group.size_sum = group.size_sum.value_or(0) + std::stoll(cells[6]);
        group.received_sum = group.received_sum.value_or(0) + std::stoll(cells[7]);
    }
    std::vector<ResourceTotalsRow> rows;
    // Walking the map gives the groups in key order. Each group holds its own copy of the key
    // fields, so moving it out loses nothing.
    for (auto& [key, group] : groups) rows.push_back(std::move(group));
    return rows;
}

std::vector<ResourceTotalsRow> stored_totals(const std::filesystem::path& path) {
    // Opening comes before reading because it also brings an older store up to the current schema.
    // The upgrade test relies on this call to do so.
    auto connection = open_receiver_database(path);
    EXPECT_TRUE(connection) << connection.error();
    // EXPECT records the failure but goes on, so the function has to leave before the missing
    // connection is used.
    if (!connection) return {};
    auto rows = read_resource_totals(*connection);
    EXPECT_TRUE(rows) << rows.error();
    return rows ? *rows : std::vector<ResourceTotalsRow>{};
}

// The base holds one ordinary upload and the legacy-import one, so rows fall on both sides of the
// legacy flag. The cleanup event names r2, the resource the first test calls removed.
constexpr std::string_view base_with_uploads =
    R"("receiver_id":"receiver-1","uploads":{"upload-1":{"upload_id":"upload-1","device_id":"phone-1",)"
    R"("device_name":"Ann","created_at":""},"legacy-import":{"upload_id":"legacy-import","device_id":"legacy-import",)"
    R"("device_name":"Folder","created_at":""}},"cleanup_events":[{"resource_ids":["r2"]}],)";

std::string document(const std::vector<NativeResource>& resources) { return document_of(base_with_uploads, resources); }

TEST(ResourceTotals, FollowEveryWriteOfTheRows) {
    ScratchFolder scratch;
    const auto path = scratch / "index.sqlite3";
    auto verified = resource("r1");
    verified.status = "verified";
    verified.final_path = "/b/2025/01/IMG_r1.HEIC";
    auto removed = resource("r2");
    auto audited = resource("r3");
    audited.status = "failed";
    audited.error = "final file is missing";
    auto imported = resource("r4", "legacy-import");
    imported.media_type = "video/quicktime";
    imported.resource_type = "video";
    // The row write takes no document, so the upload that names the device is handed over beside
    // the rows.
    const std::unordered_map<std::string, NativeUpload> uploads = {
        {"upload-1", NativeUpload{.upload_id = "upload-1", .device_id = "phone-1", .device_name = "Ann"}}};

    // The lambdas hold the resources by reference and a later step sees what an earlier one
    // changed, so the order is part of the test. They return void because ASSERT leaves its
    // function with a bare return.
    const std::vector<std::pair<std::string, std::function<void()>>> steps = {
        {"full write", [&] { ASSERT_TRUE(write_receiver_database_payload(path, document({verified, removed, audited, imported}))); }},
        {"row updates and a new row",
         [&] {
             // Clearing the failure moves r3 from the audit group to the verified one: the old
             // group has to lose the row as the new one gains it.
             audited.status = "verified";
             audited.error.reset();
             auto added = resource("r5");
             // Nine thousand million does not fit in 32 bits, so a narrower sum anywhere on the
             // way would show.
             added.size = 9'000'000'000;
             const std::vector<const NativeResource*> rows = {&audited, &added};
             ASSERT_TRUE(write_receiver_resource_states(path, rows, uploads));
         }},
        {"removed flag", [&] { run_sql(path, "UPDATE resource_state SET removed = 1 WHERE resource_id = 'r4'"); }},
        {"damaged payload by another program", [&] { run_sql(path, "UPDATE resource_state SET payload = '{oops' WHERE resource_id = 'r1'"); }},
        {"rows deleted", [&] { run_sql(path, "DELETE FROM resource_state WHERE resource_id IN ('r2', 'r5')"); }},
        {"smaller full write", [&] { ASSERT_TRUE(write_receiver_database_payload(path, document({imported}))); }},
        {"every row gone", [&] { ASSERT_TRUE(write_receiver_database_payload(path, document({}))); }},
    };
    for (const auto& [name, step] : steps) {
        SCOPED_TRACE(name);
        step();
        // A failed ASSERT inside a step leaves only the lambda, so this comparison still runs, and
        // the trace tells which step it followed.
        EXPECT_EQ(stored_totals(path), recounted(path));
    }
}

TEST(ResourceTotals, VersionFourStoreIsCountedOnUpgradeAndKeepsEveryRow) {
    ScratchFolder scratch;
    const auto path = scratch / "index.sqlite3";
    auto failed = resource("r2");
    failed.status = "failed";
    failed.error = "resource audit failed";
    ASSERT_TRUE(write_receiver_database_payload(path, document({resource("r1"), failed, resource("r3", "legacy-import")})));
    // The same store as version 4 left it: no totals, no triggers, no index of the uploads.
    run_sql(path,
            "DROP TRIGGER resource_totals_insert; DROP TRIGGER resource_totals_delete; DROP TRIGGER "
            "resource_totals_update; DROP TABLE resource_totals; DROP INDEX resource_state_upload_idx; DROP INDEX resource_state_search_idx; "
            "PRAGMA user_version = 4;");
    const auto rows_before = query_rows(path, "SELECT * FROM resource_state ORDER BY resource_id");
    const auto base_before = query_rows(path, "SELECT payload FROM receiver_state");

    // This call performs the upgrade and has to come before the version check. The copies above
    // were taken while the store still had the old shape.
    const auto totals = stored_totals(path);
    EXPECT_EQ(query_one(path, "PRAGMA user_version"), std::to_string(receiver_schema_version));
    EXPECT_EQ(query_rows(path, "SELECT * FROM resource_state ORDER BY resource_id"), rows_before);
    EXPECT_EQ(query_rows(path, "SELECT payload FROM receiver_state"), base_before);
    EXPECT_EQ(totals, recounted(path));
    // The three rows form three groups: legacy-import, then phone-1 with failed, then phone-1 with
    // uploading. The device sorts before the status, which puts the failed row at position 1.
    ASSERT_EQ(totals.size(), 3u);
    EXPECT_TRUE(totals[1].audit_failed);  // phone-1 failed; the imported row sorts first
    EXPECT_EQ(query_one(path, "SELECT count(*) FROM sqlite_master WHERE name = 'resource_state_upload_idx'"), "1");
}

TEST(ResourceTotals, SumsBeyondTheIntegerRangeAreNotReportedAsNumbers) {
    ScratchFolder scratch;
    const auto path = scratch / "index.sqlite3";
    auto a = resource("r1");
    auto b = resource("r3");
    // Each size fits in a signed 64-bit integer, whose limit is about 9.22e18, but their sum of
    // 12e18 does not. The overflow therefore arises in the total and not in a row.
    a.size = b.size = 6'000'000'000'000'000'000;
    ASSERT_TRUE(write_receiver_database_payload(path, document({a, b})));
    const auto totals = stored_totals(path);
    ASSERT_EQ(totals.size(), 1u);
    EXPECT_EQ(totals[0].resources, 2);
    // The sum is absent, not wrapped or rounded, and the loss stays with this one field: the count
    // and the received bytes of the same group are still exact.
    EXPECT_EQ(totals[0].size_sum, std::nullopt);
    EXPECT_EQ(totals[0].received_sum, 2048);

    auto connection = open_receiver_database(path);
    ASSERT_TRUE(connection);
    // The condition is SQL over the columns of the totals, with values bound by number in list
    // order. The answer is the number of resources, 2, not the number of matching groups, which is
    // 1.
    const auto count = count_resource_totals(*connection, "device_id = ?1 AND status = ?2", {"phone-1", "uploading"});
    ASSERT_TRUE(count) << count.error();
    EXPECT_EQ(*count, 2);
}

}  // namespace
}  // namespace kestrova::native_receiver
