/*
 * Exercises opening and upgrading the SQLite index of the receiver, and the functions that derive
 * its query columns from resource JSON. Most opening tests build a store of a given age with raw
 * SQL, open it through open_receiver_database, and then read the schema, version and rows back
 * from the file. What an upgrade can compute depends on both tables: the resource payloads give
 * status, sizes and kind, while the base document gives upload, device and cleanup data. The later
 * tests check those derivations directly, then compare batched and single-row writing on two
 * stores filled with the same data.
 */
#include "native_receiver/store/receiver_database.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <latch>
#include <optional>
#include <thread>

#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "native_receiver/store/receiver_document_store.hpp"
#include "native_receiver/store/resource_search.hpp"
#include "native_receiver/store/resource_state_writer.hpp"
#include "native_receiver/store/store_fixtures.hpp"
#include "support/file_mode.hpp"
#include "support/scratch_folder.hpp"

namespace kestrova::native_receiver {
namespace {

using namespace testing;
using kestrova::testing::ScratchFolder;
namespace fs = std::filesystem;

// Ordering by cid keeps the physical column order, which lets the tests tell a freshly created
// table from one that grew by added columns.
const std::string resource_columns_query = "SELECT name FROM pragma_table_info('resource_state') ORDER BY cid";
// The index SQLite makes for the text primary key has a name starting with sqlite_autoindex, so
// this pattern leaves it out and lists the explicitly created ones.
const std::string index_query =
    "SELECT name FROM sqlite_master WHERE type = 'index' AND name LIKE 'resource_state_%' ORDER BY name";

// This is the order in a newly created table. An upgraded table holds the same names in another
// order, as the version 3 test spells out.
std::vector<std::string> all_columns() {
    return {"resource_id", "payload", "status", "received_bytes", "size", "updated_at", "upload_id",
            "device_id", "resource_kind", "captured_sort", "search_text", "device_name", "stored", "removed"};
}

// Five fixed names plus four filters times three orders make 17. The final sort is needed because
// the query returns names in byte order, while the loops append them grouped by filter.
std::vector<std::string> all_indexes() {
    std::vector<std::string> names = {"resource_state_date_idx", "resource_state_received_idx",
                                      "resource_state_search_idx", "resource_state_size_idx",
                                      "resource_state_upload_idx"};
    for (const char* filter : {"device", "kind", "removed", "status"}) {
        for (const char* order : {"date", "received", "size"}) {
            names.push_back(fmt::format("resource_state_{}_{}_idx", filter, order));
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The tables as the earliest stores had them: resources with only id, payload and time.
constexpr std::string_view old_tables =
    "CREATE TABLE receiver_state (id INTEGER PRIMARY KEY CHECK (id = 1), payload TEXT NOT NULL, "
    "updated_at TEXT NOT NULL);"
    "CREATE TABLE resource_state (resource_id TEXT PRIMARY KEY, payload TEXT NOT NULL, updated_at TEXT NOT NULL);";

// The cleanup event names r2, so an upgrade must mark r2 as removed, and the number 7 beside it
// must be skipped. The apostrophe in the device name makes quoting through sql_text necessary
// wherever this document goes into SQL.
constexpr std::string_view base_with_upload =
    R"({"receiver_id":"receiver-1","uploads":{"upload-1":{"upload_id":"upload-1","device_id":"phone-1",)"
    R"("device_name":"Ann's iPhone","created_at":""}},"resources":{},)"
    R"("cleanup_events":[{"resource_ids":["r2",7]}]})";

TEST(OpenReceiverDatabase, CreatesFolderAndCurrentSchema) {
    ScratchFolder scratch;
    const auto path = scratch / "space/.kestrova/index.sqlite3";
    auto connection = open_receiver_database(path);
    ASSERT_TRUE(connection) << connection.error();
    connection->close();

    EXPECT_EQ(query_one(path, "PRAGMA user_version"), std::to_string(receiver_schema_version));
    // WAL mode is recorded in the database file, so it is still reported after the connection that
    // set it has closed.
    EXPECT_EQ(query_one(path, "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(query_rows(path, resource_columns_query), all_columns());
    EXPECT_EQ(query_rows(path, index_query), all_indexes());
    EXPECT_EQ(query_one(path, "SELECT count(*) FROM receiver_state"), "0");
}

// A store the receiver makes, and the folder it makes for it, are the owner's alone; SQLite
// gives the write-ahead log and its index the store's mode. What was there before keeps its mode.
TEST(OpenReceiverDatabase, NewStoreAndItsFolderAreForTheOwnerAlone) {
    // The expected modes of plainly created files and folders depend on the process umask, so it
    // is fixed for the length of the test.
    const kestrova::testing::UsualUmask mask;
    const struct {
        const char* what;
        std::optional<mode_t> existing_folder, existing_store;
        const char* folder_mode;
        const char* store_mode;
    } cases[] = {
        {"nothing there", std::nullopt, std::nullopt, "700", "600"},
        {"a folder there", 0755, std::nullopt, "755", "600"},
        {"an older store there", 0755, 0644, "755", "644"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchFolder scratch;
        const auto folder = scratch / "space/.kestrova";
        const auto path = folder / "index.sqlite3";
        if (c.existing_folder) {
            fs::create_directories(folder);
            ::chmod(folder.c_str(), *c.existing_folder);
        }
        // The existing store has an unrelated table and no version stamp. Opening must add the
        // receiver's tables to it, or the insert below would fail, and still leave the file's mode
        // alone.
        if (c.existing_store) {
            run_sql(path, "CREATE TABLE other (x TEXT)");
            ::chmod(path.c_str(), *c.existing_store);
        }
        auto connection = open_receiver_database(path);
        ASSERT_TRUE(connection) << connection.error();
        // The write brings the -wal and -shm files into being. They must be examined while this
        // connection is open, because SQLite normally removes both when the last connection
        // closes.
        ASSERT_TRUE(connection->exec("INSERT INTO receiver_state VALUES (1, '{}', '')"));
        EXPECT_EQ(kestrova::testing::mode_of(folder), c.folder_mode);
        for (const char* suffix : {"", "-wal", "-shm"}) {
            EXPECT_EQ(kestrova::testing::mode_of(fs::path(path).concat(suffix)), c.store_mode) << suffix;
        }
        EXPECT_EQ(kestrova::testing::mode_of(scratch / "space"), "755");  // the backup folder itself
    }
}

TEST(OpenReceiverDatabase, RefusesUnknownVersionsWithoutTouchingTheFiles) {
    // One version too new and one negative: neither is a version the receiver can upgrade from,
    // and a negative number must not be taken for an old store.
    for (const int version : {static_cast<int>(receiver_schema_version) + 1, -1}) {
        SCOPED_TRACE(version);
        ScratchFolder scratch;
        const auto path = scratch / "index.sqlite3";
        // A newer program's store whose last transaction still sits in the write-ahead log.
        {
            auto connection = sqlite::Connection::open(path);
            ASSERT_TRUE(connection);
            ASSERT_TRUE(connection->exec("PRAGMA journal_mode = WAL; CREATE TABLE future (x TEXT);"));
            ASSERT_TRUE(connection->exec(fmt::format("PRAGMA user_version = {}", version)));
            // Closing the last connection would otherwise move the log into the database and
            // delete it, leaving nothing to protect in the check below.
            ASSERT_TRUE(connection->set_checkpoint_on_close(false));
            ASSERT_TRUE(connection->exec("INSERT INTO future VALUES ('kept in the log')"));
        }
        auto wal = path;
        wal += "-wal";
        const auto database_before = file_bytes(path);
        const auto wal_before = file_bytes(wal);
        // Guards the comparison at the end: an empty log would compare equal even if the opening
        // had dropped pending data.
        ASSERT_FALSE(wal_before.empty());

        auto opened = open_receiver_database(path);
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error(),
                  fmt::format("receiver index schema {} is not supported by this Kestrova version", version));
        // Refusing the version is not enough. Even a plain open and close could checkpoint the log
        // into the database, so both files are compared byte for byte.
        EXPECT_EQ(file_bytes(path), database_before);
        EXPECT_EQ(file_bytes(wal), wal_before);
    }
}

TEST(OpenReceiverDatabase, UpToDateStoreIsOpenedWithoutWriting) {
    ScratchFolder scratch;
    const auto path = scratch / "index.sqlite3";
    const std::string document = R"({"receiver_id":"r","resources":{"r1":)" + write_json(resource("r1")) + "}}";
    ASSERT_TRUE(write_receiver_database_payload(path, document));
    const auto before = file_bytes(path);
    // Each connection closes at the end of its round, when any write it made would be checkpointed
    // into the main file and change the bytes compared below.
    for (int i = 0; i < 3; ++i) {
        auto connection = open_receiver_database(path);
        ASSERT_TRUE(connection) << connection.error();
    }
    EXPECT_EQ(file_bytes(path), before);
}

TEST(OpenReceiverDatabase, VersionFourAddsMissingColumnWithoutRecomputing) {
    ScratchFolder scratch;
    const auto path = scratch / "index.sqlite3";
    // Only search_text is absent from this table. The stored columns deliberately disagree with
    // the payload: the row says sizes 1 and 2 and kind other, whereas the fixture resource is a
    // photo of 2048 bytes.
    run_sql(path,
            "CREATE TABLE resource_state (resource_id TEXT PRIMARY KEY, payload TEXT NOT NULL, "
            "status TEXT NOT NULL, received_bytes INTEGER NOT NULL, size INTEGER NOT NULL, "
            "updated_at TEXT NOT NULL, upload_id TEXT NOT NULL DEFAULT '', device_id TEXT NOT NULL DEFAULT '', "
            "resource_kind TEXT NOT NULL DEFAULT 'other', captured_sort TEXT NOT NULL DEFAULT '', "
            "device_name TEXT NOT NULL DEFAULT '', stored INTEGER NOT NULL DEFAULT 0, "
            "removed INTEGER NOT NULL DEFAULT 0);"
            "INSERT INTO resource_state (resource_id, payload, status, received_bytes, size, updated_at) "
            "VALUES ('r1', " + sql_text(write_json(resource("r1"))) + ", 'uploading', 1, 2, '');"
            "PRAGMA user_version = 4;");
    auto connection = open_receiver_database(path);
    ASSERT_TRUE(connection) << connection.error();
    connection->close();
    EXPECT_EQ(query_rows(path, resource_columns_query).back(), "search_text");
    // Recomputing from the payload would have given photo and a filled search text. The empty
    // default and the untouched kind show that from version 4 on the missing column is added and
    // the row left as it is.
    EXPECT_EQ(query_one(path, "SELECT search_text, resource_kind FROM resource_state"), "|other");
    EXPECT_EQ(query_rows(path, index_query), all_indexes());
}

TEST(OpenReceiverDatabase, VersionThreeGetsEveryColumnAndRowsRecomputedFromPayload) {
    ScratchFolder scratch;
    const auto path = scratch / "index.sqlite3";
    // The two rows differ in each derived column that matters: r1 is a stored photo that no
    // cleanup names, r2 an unstored video with its own capture time that the base document lists
    // as cleaned up.
    auto r1 = resource("r1");
    r1.status = "verified";
    r1.received_bytes = 2048;
    r1.final_path = "/b/2025/01/IMG_r1.HEIC";
    auto r2 = resource("r2");
    r2.media_type = "video/quicktime";
    r2.resource_type = "existing_video";
    r2.captured_at = "2024-12-31T23:59:59Z";
    run_sql(path, std::string(old_tables) +
                      "INSERT INTO receiver_state VALUES (1, " + sql_text(base_with_upload) + ", '');"
                      "INSERT INTO resource_state VALUES ('r1', " + sql_text(write_json(r1)) + ", ''),"
                      "('r2', " + sql_text(write_json(r2)) + ", '');"
                      "PRAGMA user_version = 3;");

    auto connection = open_receiver_database(path);
    ASSERT_TRUE(connection) << connection.error();
    connection->close();

    EXPECT_EQ(query_one(path, "PRAGMA user_version"), std::to_string(receiver_schema_version));
    // The added columns come after the original three, in the order they are added.
    EXPECT_EQ(query_rows(path, resource_columns_query),
              (std::vector<std::string>{"resource_id", "payload", "updated_at", "status", "received_bytes", "size",
                                        "upload_id", "device_id", "resource_kind", "captured_sort", "search_text",
                                        "device_name", "stored", "removed"}));
    const auto rows = query_rows(path,
                                 "SELECT resource_id, status, received_bytes, size, upload_id, device_id, device_name, "
                                 "resource_kind, captured_sort, stored, removed FROM resource_state ORDER BY resource_id");
    // The last two columns are stored and removed. r1 has a final path, giving 1 and 0; r2 has
    // none and appears in the cleanup event, giving 0 and 1. Device id and name come from the
    // upload in the base document, not from the resource.
    EXPECT_EQ(rows, (std::vector<std::string>{
                        "r1|verified|2048|2048|upload-1|phone-1|Ann's iPhone|photo|2025-01-02T03:04:05Z|1|0",
                        "r2|uploading|1024|2048|upload-1|phone-1|Ann's iPhone|video|2024-12-31T23:59:59Z|0|1"}));
    // The search text is a newline-separated list in fixed order, lowercased throughout, including
    // the path. Its last two lines come from the upload, so it cannot be built from the resource
    // payload alone.
    EXPECT_EQ(query_one(path, "SELECT search_text FROM resource_state WHERE resource_id = 'r1'"),
              "img_r1.heic\nasset-r1\nr1\nupload-1\n" + std::string(64, 'a') +
                  "\nphoto\nimage/heic\n/b/2025/01/img_r1.heic\nphone-1\nann's iphone");
}

TEST(OpenReceiverDatabase, VersionZeroStoreWithEmbeddedResourcesIsMigratedAndStamped) {
    ScratchFolder scratch;
    const auto path = scratch / "index.sqlite3";
    const std::string base =
        R"({"receiver_id":"receiver-1","resources":{"r1":)" + write_json(resource("r1")) + "}}";
    // No version is set, so SQLite reports 0. The resource table starts out empty because r1
    // exists solely inside the base document.
    run_sql(path, std::string(old_tables) + "INSERT INTO receiver_state VALUES (1, " + sql_text(base) +
                      ", '2000-01-01T00:00:00Z');");

    auto connection = open_receiver_database(path);
    ASSERT_TRUE(connection) << connection.error();
    connection->close();

    EXPECT_EQ(query_one(path, "PRAGMA user_version"), std::to_string(receiver_schema_version));
    // The resource moves to its own row, and the base keeps an empty resources object instead of
    // losing the key. That object is also what marks the base as needing no further move at the
    // next opening.
    EXPECT_EQ(query_one(path, "SELECT payload FROM receiver_state"), R"({"receiver_id":"receiver-1","resources":{}})");
    // Moving resources out rewrites the base row, so its time must change as well.
    EXPECT_NE(query_one(path, "SELECT updated_at FROM receiver_state"), "2000-01-01T00:00:00Z");
    EXPECT_EQ(query_one(path, "SELECT resource_id, status, size, resource_kind FROM resource_state"),
              "r1|uploading|2048|photo");
}

TEST(OpenReceiverDatabase, EmptyEmbeddedResourcesLeaveTheBaseRowAlone) {
    ScratchFolder scratch;
    const auto path = scratch / "index.sqlite3";
    // The returned connection is a temporary that closes at the end of this statement, before the
    // SQL below opens the file again.
    ASSERT_TRUE(open_receiver_database(path));
    // Key order and spacing that no writer of ours produces: any rewrite would show.
    run_sql(path, R"(INSERT INTO receiver_state VALUES (1, '{ "resources": {}, "a": 1 }', 'then');)");
    ASSERT_TRUE(open_receiver_database(path));
    EXPECT_EQ(query_one(path, "SELECT payload, updated_at FROM receiver_state"), R"({ "resources": {}, "a": 1 }|then)");

    // A row found clean once is looked at again as soon as its bytes change.
    run_sql(path, R"(UPDATE receiver_state SET payload = '{"resources":{"r1":{"status":"pending"}},"a":1}')");
    ASSERT_TRUE(open_receiver_database(path));
    // The rewritten document has its keys in sorted order, a before resources, because
    // nlohmann::json keeps object keys sorted by default. This is why the oddly spaced payload
    // above reveals any rewrite.
    EXPECT_EQ(query_one(path, "SELECT payload FROM receiver_state"), R"({"a":1,"resources":{}})");
    EXPECT_EQ(query_one(path, "SELECT resource_id, status FROM resource_state"), "r1|pending");
}

TEST(OpenReceiverDatabase, DamagedBasePayloadsFailTheOpening) {
    // The third payload lacks its closing brace. Its message ends with the JSON parser's own text,
    // which may vary, so the errors are compared by their beginning.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"[1,2]", "receiver index database base payload is not an object"},
        {R"({"resources":[]})", "receiver index database resources payload is not an object"},
        {R"({"resources":{})", "receiver index database contains a damaged base payload: "},
    };
    for (const auto& [payload, error] : cases) {
        SCOPED_TRACE(payload);
        ScratchFolder scratch;
        const auto path = scratch / "index.sqlite3";
        // The schema is made current first, so the failure has to come from checking the base
        // payload and not from an upgrade step.
        ASSERT_TRUE(open_receiver_database(path));
        run_sql(path, "INSERT INTO receiver_state VALUES (1, " + sql_text(payload) + ", '')");
        auto opened = open_receiver_database(path);
        ASSERT_FALSE(opened);
        EXPECT_TRUE(opened.error().starts_with(error)) << opened.error();
    }
}

TEST(OpenReceiverDatabase, FailedBackfillKeepsEveryRowAndTheOldVersion) {
    ScratchFolder scratch;
    const auto path = scratch / "index.sqlite3";
    // r1 is valid and r2 is not, so an upgrade that kept finished rows would leave r1 recomputed
    // and r2 old.
    run_sql(path, std::string(old_tables) +
                      "INSERT INTO receiver_state VALUES (1, " + sql_text(base_with_upload) + ", '');"
                      "INSERT INTO resource_state VALUES ('r1', " + sql_text(write_json(resource("r1"))) + ", ''),"
                      "('r2', '{not json', '');"
                      "PRAGMA user_version = 2;");
    auto opened = open_receiver_database(path);
    ASSERT_FALSE(opened);
    EXPECT_TRUE(opened.error().starts_with("receiver resource r2 is damaged during schema upgrade: ")) << opened.error();
    // The version is the record of unfinished work. Had it moved on, the next opening would take
    // the half-filled columns for complete ones.
    EXPECT_EQ(query_one(path, "PRAGMA user_version"), "2");
    // The columns were added (each by itself) but no row was recomputed.
    EXPECT_EQ(query_one(path, "SELECT status, upload_id, resource_kind FROM resource_state WHERE resource_id = 'r1'"),
              "pending||other");

    // Once the damaged payload is replaced, the next opening must finish the job. It finds the
    // columns from the failed attempt already present and has to accept them, then recompute both
    // rows.
    run_sql(path, "UPDATE resource_state SET payload = " + sql_text(write_json(resource("r2"))) + " WHERE resource_id = 'r2'");
    ASSERT_TRUE(open_receiver_database(path));
    EXPECT_EQ(query_one(path, "PRAGMA user_version"), std::to_string(receiver_schema_version));
    EXPECT_EQ(query_one(path, "SELECT status, upload_id, removed FROM resource_state WHERE resource_id = 'r2'"),
              "uploading|upload-1|1");
}

TEST(OpenReceiverDatabase, ResourceBeyondIntegerRangeFailsTheUpgrade) {
    ScratchFolder scratch;
    const auto path = scratch / "index.sqlite3";
    // The size is 2 to the power of 64 minus 1. It is a valid JSON number and fits an unsigned
    // 64-bit integer, but SQLite integers end at 2 to the power of 63 minus 1, so the upgrade
    // refuses it instead of storing a wrapped or clamped value.
    run_sql(path, std::string(old_tables) +
                      "INSERT INTO receiver_state VALUES (1, '{}', '');"
                      R"(INSERT INTO resource_state VALUES ('r1', '{"size":18446744073709551615}', '');)"
                      "PRAGMA user_version = 3;");
    auto opened = open_receiver_database(path);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), "receiver resource size exceeds SQLite INTEGER range");
    // As with a damaged payload, the old version stays, so the store is not taken for an upgraded
    // one.
    EXPECT_EQ(query_one(path, "PRAGMA user_version"), "3");
}

// The desktop's status reader and the receiver may open an old store at the same moment;
// each of them upgrades, and none fails because the other got there first, also while another
// connection holds a lock on the store. Leaving the rollback journal for
// WAL takes the write lock from inside a read, an upgrade for which SQLite calls no busy
// handler: that lock must be waited for like any other, not fail the opening at once.
// A store of version 8 had a single-column index per filter and an index of its own only for the
// date order; opening it gives every filter its index in each order and keeps every row.
TEST(OpenReceiverDatabase, VersionEightGetsTheListingIndexesAndKeepsEveryRow) {
    ScratchFolder scratch;
    const auto path = scratch / "index.sqlite3";
    std::vector<NativeResource> rows;
    // The small divisors give repeated sizes from 0 to 400 and a mix of states, kinds and uploads,
    // so the indexes being rebuilt hold many equal keys. For example, rows 0 and 5 share size 0
    // but differ in kind and status.
    for (int i = 0; i < 30; ++i) {
        NativeResource r = resource(fmt::format("r{:02}", i), i % 4 == 0 ? "legacy-import" : "upload-1");
        r.size = 100 * static_cast<std::uint64_t>(i % 5);
        r.status = i % 3 == 0 ? "failed" : "verified";
        if (i % 2 == 0) r.media_type = "video/quicktime";
        rows.push_back(std::move(r));
    }
    ASSERT_TRUE(write_receiver_database_payload(path, document_of(R"("receiver_id":"receiver-1",)", rows)));
    // Turns a current store back into the older shape: eight combined indexes go, the four date
    // ones stay, and single-column indexes take the place of the dropped ones.
    std::string downgrade;
    for (const char* filter : {"device", "kind", "removed", "status"}) {
        for (const char* order : {"size", "received"}) downgrade += fmt::format("DROP INDEX resource_state_{}_{}_idx; ", filter, order);
    }
    run_sql(path, downgrade +
                      "CREATE INDEX resource_state_status_idx ON resource_state (status); "
                      "CREATE INDEX resource_state_device_idx ON resource_state (device_id); "
                      "CREATE INDEX resource_state_kind_idx ON resource_state (resource_kind); "
                      "CREATE INDEX resource_state_removed_idx ON resource_state (removed); "
                      "PRAGMA user_version = 8;");
    // Reads the derived tables as well as the resource rows: totals, search documents and marks
    // could be rebuilt wrongly while the rows themselves stay intact. The sorted queries make two
    // readings comparable.
    const auto contents = [&path] {
        std::vector<std::vector<std::string>> tables;
        for (const char* sql : {"SELECT * FROM resource_state ORDER BY resource_id", "SELECT * FROM receiver_state",
                                "SELECT * FROM upload_state ORDER BY upload_id", "SELECT * FROM resource_totals",
                                "SELECT * FROM resource_search_docs ORDER BY doc", "SELECT * FROM resource_marks ORDER BY mark",
                                "SELECT * FROM resource_mark_counts ORDER BY 1, 2, 3, 4, 5, 6"}) {
            tables.push_back(query_rows(path, sql));
        }
        return tables;
    };
    const auto before = contents();
    // Makes sure there is data to preserve; two empty readings would be equal too.
    ASSERT_EQ(before.front().size(), 30u);

    ASSERT_TRUE(open_receiver_database(path));
    EXPECT_EQ(query_one(path, "PRAGMA user_version"), std::to_string(receiver_schema_version));
    // Equality also requires the four single-column indexes to be gone, since their names match
    // the query but are not in the expected list.
    EXPECT_EQ(query_rows(path, index_query), all_indexes());
    EXPECT_EQ(contents(), before);
    // Equal rows do not prove that the new indexes agree with them; the integrity check compares
    // index entries with the table.
    EXPECT_EQ(query_one(path, "PRAGMA integrity_check"), "ok");
}

TEST(OpenReceiverDatabase, ConcurrentOpeningsOfAnOldStoreAllSucceed) {
    // The two lock holders block differently. BEGIN IMMEDIATE takes the write lock at once, while
    // a plain BEGIN takes none until the SELECT, which then keeps a read lock for as long as the
    // transaction is open.
    const struct {
        const char* holder;
        std::optional<std::string_view> sql;
    } cases[] = {
        {"openers only", std::nullopt},
        {"while a writer holds its lock", "BEGIN IMMEDIATE"},
        {"while a reader holds its lock", "BEGIN; SELECT count(*) FROM resource_state"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.holder);
        ScratchFolder scratch;
        const auto path = scratch / "index.sqlite3";
        // One transaction around all the inserts spares a commit per row. No version and no
        // journal mode are set, so the openers find a version 0 store that still uses a rollback
        // journal.
        std::string sql = "BEGIN;" + std::string(old_tables) + "INSERT INTO receiver_state VALUES (1, " +
                          sql_text(base_with_upload) + ", '');";
        for (int i = 0; i < 200; ++i) {
            const auto id = fmt::format("r{:03}", i);
            sql += "INSERT INTO resource_state VALUES ('" + id + "', " + sql_text(write_json(resource(id))) + ", '');";
        }
        run_sql(path, sql + "COMMIT;");
        // Stays empty in the first case, and an empty connection tests false below, which skips
        // the waiting and the rollback.
        sqlite::Connection holder;
        if (c.sql) {
            auto opened = sqlite::Connection::open(path);
            ASSERT_TRUE(opened) << opened.error();
            holder = std::move(*opened);
            ASSERT_TRUE(holder.exec(*c.sql));
        }

        // The latch releases the six threads together, so they compete for the upgrade instead of
        // running one after another.
        std::latch start(6);
        // Each thread writes to its own slot, so the strings need no lock; the join before they
        // are read makes the writes visible here.
        std::vector<std::string> errors(6);
        std::atomic<int> opened = 0;
        std::vector<std::thread> openers;
        for (int t = 0; t < 6; ++t) {
            openers.emplace_back([&, t] {
                start.arrive_and_wait();
                if (auto connection = open_receiver_database(path); !connection) errors[t] = connection.error();
                // Counted after the call returns, whether it worked or failed. A count of 0 while
                // the lock is held therefore also rules out an opener that gave up early with an
                // error.
                ++opened;
            });
        }
        if (holder) {
            // Long enough for the openers to reach the journal switch; far within their busy timeout.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            EXPECT_EQ(opened, 0);  // none got past the held lock
            ASSERT_TRUE(holder.exec("ROLLBACK"));
        }
        for (auto& opener : openers) opener.join();
        EXPECT_EQ(errors, std::vector<std::string>(6));
        EXPECT_EQ(query_one(path, "PRAGMA journal_mode"), "wal");
        EXPECT_EQ(query_one(path, "PRAGMA user_version"), std::to_string(receiver_schema_version));
        // All 200 rows must carry values taken from their payloads, whichever thread did the work.
        // Before the upgrade the table had neither of these two columns.
        EXPECT_EQ(query_one(path, "SELECT count(*) FROM resource_state WHERE upload_id = 'upload-1' AND size = 2048"),
                  "200");
    }
}

TEST(ResourceKind, FirstMatchingRuleWins) {
    // The two quicktime rows show the order of the rules: with the same media type, LiveVideo
    // counts as photo and existing_video as video, so the resource type is consulted before the
    // media type decides. With a generic media type, the resource type alone settles it. Case is
    // ignored, and nothing usable gives other.
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"IMAGE/HEIC", "", "photo"},
        {"video/quicktime", "existing_video", "video"},
        {"video/quicktime", "LiveVideo", "photo"},
        {"application/octet-stream", "pairedVideo", "video"},
        {"application/octet-stream", "fullSizePhoto", "photo"},
        {"", "", "other"},
    };
    for (const auto& [media, type, kind] : cases) {
        EXPECT_EQ(normalized_resource_kind(media, type), kind) << media << " " << type;
    }
}

TEST(ResourceSearchText, DropsBlankTextsAndLowersOnlyAscii) {
    EXPECT_EQ(normalized_resource_search_text({"IMG_0001.HEIC", "   ", "", "", "", "", "", "", "", "", ""}),
              "img_0001.heic");
    // Blanks around a kept text stay, and so does a non-ASCII capital.
    EXPECT_EQ(normalized_resource_search_text({" ÄBC.JPG ", "\u3000", "Two", "", "", "", "", "", "", "", ""}),
              " Äbc.jpg \ntwo");
    EXPECT_EQ(normalized_resource_search_text({}), "");
}

TEST(ResourceQueryFields, FollowTheResourceAndItsUpload) {
    const auto base = nlohmann::json::parse(base_with_upload);
    auto json = nlohmann::json::parse(write_json(resource("r1")));
    // An empty capture time counts as absent, so the sort value falls back to the resource's
    // updated_at.
    json["captured_at"] = "";
    auto fields = resource_query_fields(json, base["uploads"], true);
    EXPECT_EQ(fields.upload_id, "upload-1");
    EXPECT_EQ(fields.device_id, "phone-1");
    EXPECT_EQ(fields.device_name, "Ann's iPhone");
    EXPECT_EQ(fields.captured_sort, "2025-01-02T03:04:05Z");
    EXPECT_FALSE(fields.stored);
    EXPECT_TRUE(fields.removed);

    json.erase("captured_at");
    json.erase("updated_at");
    // With an upload the base does not know, the id is still kept and searchable, but the device
    // fields stay empty and the search text ends without device lines. With both times erased
    // there is nothing left to sort by.
    json["upload_id"] = "missing";
    fields = resource_query_fields(json, base["uploads"], false);
    EXPECT_EQ(fields.captured_sort, "");
    EXPECT_EQ(fields.device_id, "");
    EXPECT_EQ(fields.search_text, "img_r1.heic\nasset-r1\nr1\nmissing\n" + std::string(64, 'a') + "\nphoto\nimage/heic");

    // The typed form gives the same columns, never `removed`.
    auto typed = resource("r1");
    typed.final_path = "/b/x.heic";
    // Must repeat the upload in base_with_upload value for value, because the typed result is
    // compared with one computed from that JSON.
    NativeUpload upload{"upload-1", "phone-1", "Ann's iPhone", std::nullopt, std::nullopt, ""};
    const auto typed_fields = native_resource_query_fields(typed, &upload);
    auto expected = resource_query_fields(nlohmann::json::parse(write_json(typed)), base["uploads"], false);
    EXPECT_EQ(typed_fields, expected);
    // A final path is enough to count as stored; the status was not changed to verified here.
    EXPECT_TRUE(typed_fields.stored);
}

TEST(CleanupResourceIds, OnlyStringElementsCount) {
    const auto event = nlohmann::json::parse(R"({"resource_ids":["r1",7,null,"r2"]})");
    // The list form keeps the order of the event, while the document form below merges all events
    // into a set, so r1 named twice appears once. Events without ids and elements that are not
    // objects are passed over without an error.
    EXPECT_EQ(cleanup_resource_ids_from_value(event), (std::vector<std::string>{"r1", "r2"}));
    EXPECT_TRUE(cleanup_resource_ids_from_value(nlohmann::json::parse(R"({"resource_ids":"r1"})")).empty());
    EXPECT_TRUE(cleanup_resource_ids_from_value(nlohmann::json::parse("{}")).empty());

    const auto document = nlohmann::json::parse(
        R"({"cleanup_events":[{"resource_ids":["r1"]},{"no_ids":true},{"resource_ids":["r3","r1"]},5]})");
    EXPECT_EQ(cleanup_resource_ids_from_document(document), (std::unordered_set<std::string>{"r1", "r3"}));
    EXPECT_TRUE(cleanup_resource_ids_from_document(nlohmann::json::parse(R"({"cleanup_events":{}})")).empty());
}

TEST(SqliteInteger, RefusesValuesAboveTheSignedRange) {
    // Both sides of the limit: 2 to the power of 63 minus 1 passes unchanged, and one more is
    // refused, where a plain cast would give a negative number.
    EXPECT_EQ(*sqlite_integer_from_u64(9223372036854775807ULL, "size"), 9223372036854775807LL);
    EXPECT_EQ(error_of(sqlite_integer_from_u64(9223372036854775808ULL, "size")),
              "receiver resource size exceeds SQLite INTEGER range");
}

TEST(UpsertReceiverResourceValues, CountersOutsideTheirRange) {
    ScratchFolder scratch;
    const auto path = scratch / "index.sqlite3";
    auto connection = open_receiver_database(path);
    ASSERT_TRUE(connection);
    {
        auto transaction = sqlite::ImmediateTransaction::begin(*connection);
        ASSERT_TRUE(transaction);
        // Entry a is odd but acceptable and b is out of range. One such entry fails the whole
        // call, and the transaction that ends with this block discards whatever had been written
        // for a.
        const auto resources = nlohmann::json::parse(
            R"({"a":{"size":1.5,"received_bytes":-3,"status":5},"b":{"size":18446744073709551615}})");
        EXPECT_EQ(error_of(upsert_receiver_resource_values(*connection, resources, nlohmann::json::object())),
                  "receiver resource size exceeds SQLite INTEGER range");
        // The caller rolls back: nothing of the call stays.
    }
    EXPECT_EQ(query_one(path, "SELECT count(*) FROM resource_state"), "0");

    // The same connection must be usable again after the failed call; this works because the first
    // transaction has ended, as SQLite does not nest them.
    auto transaction = sqlite::ImmediateTransaction::begin(*connection);
    ASSERT_TRUE(transaction);
    // The null base stands for no uploads and no cleanup events, and is accepted like an empty
    // object.
    ASSERT_TRUE(upsert_receiver_resource_values(
        *connection, nlohmann::json::parse(R"({"a":{"size":1.5,"received_bytes":-3,"status":5}})"), nullptr));
    ASSERT_TRUE(transaction->commit());
    // Wrongly typed values become neutral ones instead of errors: the fraction 1.5 and the
    // negative -3 both give 0, the numeric status gives an empty text, and the missing time is
    // empty too.
    EXPECT_EQ(query_one(path, "SELECT status, size, received_bytes, updated_at FROM resource_state"), "|0|0|");
}

// Rows written a batch per statement are the rows written one per statement: every column, the
// totals and the search index, across batch boundaries, for new rows and rows already held.
TEST(ResourceStateWriter, BatchedRowsAreTheRowsWrittenOneByOne) {
    ScratchFolder scratch;
    // upload-2 is used below but missing here, so every fifth row is written without device data.
    // The two cleanup ids lie far apart in the key range.
    const auto base = nlohmann::json::parse(
        R"({"uploads":{"upload-1":{"device_id":"phone-1","device_name":"Phone"}},)"
        R"("cleanup_events":[{"resource_ids":["r0007","r0200"]}]})");
    // Two full batches and three rows over, so that the short last batch is covered as well as the
    // full ones.
    const int count = static_cast<int>(2 * ResourceStateWriter::batch_rows + 3);
    std::vector<std::string> keys;
    for (int i = 0; i < count; ++i) keys.push_back(fmt::format("r{:04}", i));
    // Round 1 inserts and round 2 updates the same keys with changed values. Row 1 goes from
    // uploading to verified and row 2 the other way, so totals kept by status must drop the old
    // contribution as well as add the new one.
    const auto values_of_round = [&](int round) {
        std::vector<nlohmann::json> values;
        for (int i = 0; i < count; ++i) {
            auto r = resource(keys[i], i % 5 == 0 ? "upload-2" : "upload-1");
            r.size = 1000 + static_cast<std::uint64_t>(i);
            r.received_bytes = static_cast<std::uint64_t>(i * round);
            r.status = (i + round) % 3 == 0 ? "verified" : "uploading";
            // The second round stores some files: their search text changes.
            if (round == 2 && i % 2 == 0) r.final_path = fmt::format("/b/2025/01/IMG_{}.HEIC", keys[i]);
            values.push_back(nlohmann::json::parse(write_json(r)));
        }
        return values;
    };
    const auto write_rounds = [&](const fs::path& path, bool batched) {
        auto connection = open_receiver_database(path);
        ASSERT_TRUE(connection) << connection.error();
        for (int round = 1; round <= 2; ++round) {
            const auto values = values_of_round(round);
            auto transaction = sqlite::ImmediateTransaction::begin(*connection);
            ASSERT_TRUE(transaction);
            // Prepared anew in each round, inside the transaction that its writes belong to.
            auto writer = ResourceStateWriter::prepare(*connection, base);
            ASSERT_TRUE(writer) << writer.error();
            if (batched) {
                std::vector<ResourceStateWriter::Row> rows;
                // A row holds pointers to its key and value, so both vectors must stay alive and
                // unchanged until write_rows returns. The removed mark is supplied by the caller
                // here, whereas write below is given just key and value.
                for (int i = 0; i < count; ++i) rows.push_back({&keys[i], &values[i], writer->listed_as_removed(keys[i])});
                // Comparing the error text, with "(no error)" for success, makes a failure show
                // its message.
                ASSERT_EQ(error_of(writer->write_rows(rows)), "(no error)");
            } else {
                for (int i = 0; i < count; ++i) ASSERT_EQ(error_of(writer->write(keys[i], values[i])), "(no error)");
            }
            ASSERT_TRUE(transaction->commit());
        }
    };
    const auto batched = scratch / "batched.sqlite3";
    const auto one_by_one = scratch / "one_by_one.sqlite3";
    write_rounds(batched, true);
    write_rounds(one_by_one, false);

    const auto search = [](std::string_view needle) {
        std::string match;
        // A full-text query needs all its terms to match, so they are joined with AND, and no AND
        // goes before the first.
        for (const auto& term : resource_search_terms(needle)) match += (match.empty() ? "" : " AND ") + term;
        return "SELECT rowid FROM resource_search WHERE resource_search MATCH " + sql_text(match) + " ORDER BY rowid";
    };
    // Row ids are part of the comparison, so batching must also insert in the same order. The last
    // search can match only through the final paths set for even rows in round 2, which shows that
    // updated rows are indexed again.
    for (const std::string& query : {
             std::string("SELECT rowid, * FROM resource_state ORDER BY rowid"),
             std::string("SELECT * FROM resource_totals ORDER BY 1, 2, 3, 4, 5, 6, 7, 8"),
             std::string("SELECT doc, resource_id FROM resource_search_docs ORDER BY doc"),
             search("img_r02"),
             search("2025/01/img_r01"),
         }) {
        SCOPED_TRACE(query);
        const auto rows = query_rows(batched, query);
        // Two stores that both find nothing would agree as well, so each query must return
        // something.
        EXPECT_FALSE(rows.empty());
        EXPECT_EQ(rows, query_rows(one_by_one, query));
    }
    // Both rounds together leave one row per key, which shows that the second round updated rows
    // and did not add any.
    EXPECT_EQ(query_one(batched, "SELECT count(*) FROM resource_state"), std::to_string(count));
    EXPECT_EQ(query_one(batched, "SELECT group_concat(resource_id) FROM resource_state WHERE removed = 1"), "r0007,r0200");
}

}  // namespace
}  // namespace kestrova::native_receiver
