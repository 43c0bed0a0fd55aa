/*
 * Checks, on an SQLite file in a scratch folder, that uploads and cleanup events are kept in rows
 * of their own while the base row holds only empty containers for them. Each test writes
 * full_document() through the store, reads it back with stored() and then looks at the tables with
 * plain SQL. Two tests rearrange the tables by hand in between. There the read itself moves the
 * parts into rows, so stored() has to run before the queries that check the result.
 */
#include "native_receiver/store/base_parts.hpp"

#include <gtest/gtest.h>

#include "native_receiver/store/receiver_database.hpp"
#include "native_receiver/store/receiver_document_store.hpp"
#include "native_receiver/store/store_fixtures.hpp"
#include "support/scratch_folder.hpp"

namespace kestrova::native_receiver {
namespace {

using namespace testing;
using kestrova::testing::ScratchFolder;

// Devices, two uploads (one with device information), three cleanup events in recording order
// and two resources.
std::string full_document() {
    // The ids are deliberately out of sorted order: events read back by id would come as c-1, c-2,
    // c-3 instead of c-2, c-1, c-3 and fail the comparisons.
    return R"({"cleanup_events":[{"cleanup_event_id":"c-2","resource_ids":["r1"]},)"
           R"({"cleanup_event_id":"c-1","resource_ids":[]},{"cleanup_event_id":"c-3","resource_ids":["r9"]}],)"
           R"("devices":{"phone-1":{"client_device_id":"phone-1","client_device_name":"Phone"}},)"
           R"("receiver_id":"receiver-1","resources":{"r1":)" +
           write_json(resource("r1")) + R"(,"r2":)" + write_json(resource("r2")) +
           R"(},"token_hashes":{"h":"phone-1"},)"
           R"("uploads":{"upload-b":{"created_at":"t2","device_id":"phone-1","device_name":"Phone","upload_id":"upload-b"},)"
           R"("upload-a":{"created_at":"t1","device_id":"phone-1","device_info":{"model":"x"},"device_name":"Phone","upload_id":"upload-a"}}})";
}

class BaseParts : public ::testing::Test {
protected:
    // Must stay declared before path, whose initializer uses it.
    ScratchFolder scratch;
    std::filesystem::path path = scratch / "space/.kestrova/index.sqlite3";

    std::string stored() {
        // Two layers: the outer result carries an error, the inner optional is empty when there is
        // no payload. Both end as "(none)", but only an error also fails the test.
        auto text = read_receiver_database_payload(path);
        EXPECT_TRUE(text) << text.error();
        return text && *text ? **text : "(none)";
    }
};

TEST_F(BaseParts, UploadsAndEventsLiveInRowsAndReadBackAsOneDocument) {
    ASSERT_TRUE(write_receiver_database_payload(path, full_document()));
    const std::string document = stored();
    // Comparing parsed values ignores the order of object keys but not the order of array
    // elements, so this also pins the event order.
    EXPECT_EQ(nlohmann::json::parse(document), nlohmann::json::parse(full_document()));
    // A missing key would make json_extract return NULL and the whole concatenation NULL, so
    // "{}[]" shows that both keys are present and empty.
    EXPECT_EQ(query_one(path, "SELECT json_extract(payload, '$.uploads') || json_extract(payload, '$.cleanup_events') "
                              "FROM receiver_state"),
              "{}[]");
    EXPECT_EQ(query_rows(path, "SELECT upload_id FROM upload_state ORDER BY upload_id"),
              (std::vector<std::string>{"upload-a", "upload-b"}));
    EXPECT_EQ(query_rows(path, "SELECT json_extract(payload, '$.cleanup_event_id') FROM cleanup_event_state "
                               "ORDER BY position"),
              (std::vector<std::string>{"c-2", "c-1", "c-3"}));

    // A document without them leaves no rows behind.
    ASSERT_TRUE(write_receiver_database_payload(path, R"({"receiver_id":"receiver-1"})"));
    // The read adds an empty "resources" object that was never written, but no "uploads" or
    // "cleanup_events".
    EXPECT_EQ(stored(), R"({"receiver_id":"receiver-1","resources":{}})");
    EXPECT_EQ(query_one(path, "SELECT (SELECT count(*) FROM upload_state) + (SELECT count(*) FROM cleanup_event_state)"),
              "0");
}

// A store of version 5 holds the uploads and events in its base row: opening moves them into
// their rows and stamps version 6, and the document read back is the same, byte for byte.
TEST_F(BaseParts, AStoreOfVersion5OpensUpgradedWithEveryRecordKept) {
    ASSERT_TRUE(write_receiver_database_payload(path, full_document()));
    const std::string document = stored();
    // Taken before the downgrade, to show later that the upgrade leaves the resource rows alone.
    const std::string resources_before = query_one(path, "SELECT group_concat(resource_id || payload || device_id) "
                                                         "FROM resource_state");
    // Rebuilds the version 5 layout. The UPDATE must run before the tables it reads are dropped;
    // json() embeds each payload as an object instead of a quoted string, and the inner ORDER BY
    // keeps the recording order.
    run_sql(path,
            "UPDATE receiver_state SET payload = json_set(payload, "
            "'$.uploads', (SELECT json_group_object(upload_id, json(payload)) FROM upload_state), "
            "'$.cleanup_events', (SELECT json_group_array(json(payload)) FROM "
            "(SELECT payload FROM cleanup_event_state ORDER BY position)));"
            "DROP TABLE upload_state; DROP TABLE cleanup_event_state; PRAGMA user_version = 5;");
    // Guards the setup: the three events really are in the base row before the store is opened
    // again.
    ASSERT_EQ(query_one(path, "SELECT json_array_length(payload, '$.cleanup_events') FROM receiver_state"), "3");

    // This read triggers the upgrade; the checks below depend on it.
    EXPECT_EQ(stored(), document);
    EXPECT_EQ(query_one(path, "PRAGMA user_version"), std::to_string(receiver_schema_version));
    EXPECT_EQ(query_one(path, "SELECT json_extract(payload, '$.uploads') || json_extract(payload, '$.cleanup_events') "
                              "FROM receiver_state"),
              "{}[]");
    EXPECT_EQ(query_one(path, "SELECT (SELECT count(*) FROM upload_state) || ',' || (SELECT count(*) FROM "
                              "cleanup_event_state)"),
              "2,3");
    EXPECT_EQ(query_one(path, "SELECT group_concat(resource_id || payload || device_id) FROM resource_state"),
              resources_before);
}

// An upload or event written into the base row itself (not through the store's writers) is
// part of the document, and the next opening moves it into the rows.
TEST_F(BaseParts, PartsEmbeddedInTheBaseRowAreReadAndMovedIntoRows) {
    ASSERT_TRUE(write_receiver_database_payload(path, full_document()));
    // The user_version stays as it is, so the move cannot depend on an upgrade. The base array is
    // empty at this point, so [#] puts c-4 at index 0 there, although its place in the document is
    // after the three events held in rows.
    run_sql(path,
            "UPDATE receiver_state SET payload = json_set(payload, "
            "'$.uploads.\"upload-a\"', json('{\"upload_id\":\"upload-a\",\"device_name\":\"Renamed\"}'), "
            "'$.cleanup_events[#]', json('{\"cleanup_event_id\":\"c-4\"}'))");
    auto expected = nlohmann::json::parse(full_document());
    // The embedded upload replaces the row's version as a whole: created_at, device_id and
    // device_info are gone, not merged in.
    expected["uploads"]["upload-a"] = {{"upload_id", "upload-a"}, {"device_name", "Renamed"}};
    expected["cleanup_events"].push_back({{"cleanup_event_id", "c-4"}});

    EXPECT_EQ(nlohmann::json::parse(stored()), expected);
    EXPECT_EQ(query_one(path, "SELECT json_extract(payload, '$.uploads') || json_extract(payload, '$.cleanup_events') "
                              "FROM receiver_state"),
              "{}[]");
    // c-2, c-1 and c-3 hold positions 0 to 2, so the moved event continues with 3.
    EXPECT_EQ(query_one(path, "SELECT json_extract(payload, '$.cleanup_event_id') FROM cleanup_event_state "
                              "WHERE position = 3"),
              "c-4");
    // Now read from rows alone: c-4 must appear once, not twice.
    EXPECT_EQ(nlohmann::json::parse(stored()), expected);
}

}  // namespace
}  // namespace kestrova::native_receiver
