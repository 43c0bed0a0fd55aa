/*
 * Exercises a SQLite store that keeps one JSON document as a base row in receiver_state plus one
 * row per resource in resource_state. Full writes replace the whole document, delta writes touch
 * just the resource rows they are given, and grant writes edit the base row. Reads join both parts
 * again, or fill typed records straight from the rows. Tests write through the store, then look at
 * the tables with plain SQL, which is also how they plant damaged rows. Disk faults are injected
 * by count, and the store is read back once the fault is lifted.
 */
#include "native_receiver/store/receiver_document_store.hpp"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "common/fault_injection.hpp"
#include "native_receiver/store/receiver_database.hpp"
#include "native_receiver/store/sqlite_fault_seam.hpp"
#include "native_receiver/store/store_fixtures.hpp"
#include "support/scratch_folder.hpp"

namespace kestrova::native_receiver {
namespace {

using namespace testing;
using kestrova::testing::ScratchFolder;

// Assembles the JSON text by hand, so the ids stay in the order given and `extra` goes in verbatim
// ahead of "resources". A non-empty `extra` therefore has to end with its own comma, as in
// "devices":{}, and ids must need no JSON escaping. An empty id list gives "resources":{}.
std::string document_with(const std::vector<std::string>& ids, std::string_view extra = "") {
    std::string out = R"({"receiver_id":"receiver-1",)";
    out += extra;
    out += R"("resources":{)";
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i > 0) out += ',';
        out += '"' + ids[i] + "\":" + write_json(resource(ids[i]));
    }
    return out + "}}";
}

// Sorted by id, so the result can be compared with a literal list whatever order the rows were
// written in.
std::vector<std::string> row_ids(const std::filesystem::path& path) {
    return query_rows(path, "SELECT resource_id FROM resource_state ORDER BY resource_id");
}

// Gives every test its own scratch folder and a database path inside it. Members are initialised
// in declaration order, so `scratch` has to stay above `path`, which is built from it.
class DocumentStore : public ::testing::Test {
protected:
    ScratchFolder scratch;
    // The two folders above the file don't exist at the start of a test: the first write has to
    // create them, and the test of refused documents checks that they are still absent.
    std::filesystem::path path = scratch / "space/.kestrova/index.sqlite3";
};

// The second write has no r3 or r4 and brings r2, so the result {r1, r2} shows that a full write
// replaces the rows and doesn't merge into them.
TEST_F(DocumentStore, FullWriteReplacesEveryResourceRow) {
    ASSERT_TRUE(write_receiver_database_payload(path, document_with({"r1", "r3", "r4"})));
    ASSERT_TRUE(write_receiver_database_payload(path, document_with({"r1", "r2"})));
    EXPECT_EQ(row_ids(path), (std::vector<std::string>{"r1", "r2"}));

    // A document with no "resources" key counts as one with no resources: the rows go, and the
    // base row is stored with an empty "resources" object added.
    ASSERT_TRUE(write_receiver_database_payload(path, R"({"receiver_id":"receiver-1"})"));
    EXPECT_TRUE(row_ids(path).empty());
    EXPECT_EQ(query_one(path, "SELECT payload FROM receiver_state"), R"({"receiver_id":"receiver-1","resources":{}})");
}

TEST_F(DocumentStore, InvalidDocumentsAreRefusedBeforeTheStoreExists) {
    // The first two parse as JSON but have the wrong shape: null where an object is needed, and an
    // array at the top level. The third lacks its last closing brace, so the parser's own detail
    // follows the fixed text, which is why only the start of the message is compared.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"resources":null})", "receiver index resources payload must be an object"},
        {R"([{"resources":{}}])", "receiver index payload must be an object"},
        {R"({"resources":{})", "unable to parse receiver index for storage: "},
    };
    for (const auto& [document, error] : cases) {
        SCOPED_TRACE(document);
        auto written = write_receiver_database_payload(path, document);
        ASSERT_FALSE(written);
        EXPECT_TRUE(written.error().starts_with(error)) << written.error();
        // Not even the folder was made, so the check of the document comes before any change on
        // disk.
        EXPECT_FALSE(std::filesystem::exists(path.parent_path()));
    }
}

// The full write reads each resource on its own; the split of the interface builds the whole
// value. Both give the same store, repeated keys keeping their later value.
TEST_F(DocumentStore, StreamedWriteAndSplitAgree) {
    // Keys repeat at two levels. The later "resources" object replaces the earlier one whole, so
    // r9 disappears, and inside it the later r2 wins with status "second" and size 7. The cleanup
    // event naming r2 stands before the "resources" object that counts, so the flag can't depend
    // on the rows having been seen first.
    const std::string document =
        R"({"resources":{"r9":{"status":"x"}},"receiver_id":"old","cleanup_events":[{"resource_ids":["r2"]}],)"
        R"("resources":{"r2":{"status":"first"},"r1":{"size":5},"r2":{"status":"second","size":7}},"receiver_id":"new"})";
    ASSERT_TRUE(write_receiver_database_payload(path, document));

    const auto other = scratch / "other.sqlite3";
    auto split = split_receiver_database_payload(document);
    ASSERT_TRUE(split) << split.error();
    // Resources travel separately in `split->resources`, leaving an empty object in the base. The
    // dump lists keys alphabetically because nlohmann::json keeps objects sorted.
    EXPECT_EQ(split->base.dump(), R"({"cleanup_events":[{"resource_ids":["r2"]}],"receiver_id":"new","resources":{}})");
    auto connection = open_receiver_database(other);
    ASSERT_TRUE(connection);
    // The replace call works on the caller's connection, so this test opens and commits the
    // transaction itself; the queries below see the rows only once that commit has succeeded.
    auto transaction = sqlite::ImmediateTransaction::begin(*connection);
    ASSERT_TRUE(transaction);
    ASSERT_TRUE(replace_receiver_database_payload(*connection, split->base, split->resources));
    ASSERT_TRUE(transaction->commit());

    const std::string rows = "SELECT resource_id, payload, status, size, removed FROM resource_state ORDER BY 1";
    // Cells are id, payload, status, size, removed. r1 has no status, which shows as an empty
    // cell; r2 ends in 1 because the cleanup event names it, and its payload has been written
    // again with sorted keys.
    EXPECT_EQ(query_rows(path, rows), (std::vector<std::string>{R"(r1|{"size":5}||5|0)",
                                                                R"(r2|{"size":7,"status":"second"}|second|7|1)"}));
    EXPECT_EQ(query_rows(other, rows), query_rows(path, rows));
    EXPECT_EQ(query_one(other, "SELECT payload FROM receiver_state"), query_one(path, "SELECT payload FROM receiver_state"));
}

TEST_F(DocumentStore, ReadCombinesBaseAndRowsInKeyOrder) {
    // Reading a path that doesn't exist is no error: it creates the store at the current schema
    // version and returns success without a value. Callers therefore have two things to test, the
    // result itself and then whether it holds a document.
    EXPECT_EQ(error_of(read_receiver_database_payload(path)), "(no error)");
    EXPECT_FALSE(*read_receiver_database_payload(path));  // a new, empty store
    EXPECT_EQ(query_one(path, "PRAGMA user_version"), std::to_string(receiver_schema_version));

    // Written as r2, r1 and expected as r1, r2. The expected text goes through parse and dump,
    // which gives the same compact form with sorted keys that the read must produce.
    ASSERT_TRUE(write_receiver_database_payload(path, document_with({"r2", "r1"}, R"("devices":{},)")));
    auto text = read_receiver_database_payload(path);
    ASSERT_TRUE(text && *text) << error_of(text);
    auto expected = nlohmann::json::parse(document_with({"r1", "r2"}, R"("devices":{},)"));
    EXPECT_EQ(**text, expected.dump());
}

TEST_F(DocumentStore, ReadRefusesInconsistentOrDamagedStores) {
    ASSERT_TRUE(write_receiver_database_payload(path, document_with({"r1", "r2", "r3"})));
    // Cut off after the colon: valid text but not valid JSON, so the parse fails. One bad row
    // fails the whole read, and the message names its id.
    run_sql(path, "UPDATE resource_state SET payload = '{\"x\":' WHERE resource_id = 'r2'");
    auto text = read_receiver_database_payload(path);
    ASSERT_FALSE(text);
    EXPECT_TRUE(text.error().starts_with("receiver resource delta r2 is damaged: ")) << text.error();

    // The byte FF can't occur in UTF-8, so this payload is refused as text, with a different
    // message from the one for broken JSON.
    run_sql(path, "UPDATE resource_state SET payload = CAST(X'7BFF7D' AS TEXT) WHERE resource_id = 'r2'");
    EXPECT_EQ(error_of(read_receiver_database_payload(path)),
              "unable to read receiver resource r2: payload is not valid UTF-8");

    // Rows without a base row are refused, not returned as a document made of rows alone. r2 is
    // still damaged here, yet the missing base row is what gets reported, so that fault takes
    // precedence.
    run_sql(path, "DELETE FROM receiver_state");
    EXPECT_EQ(error_of(read_receiver_database_payload(path)),
              "receiver index database has resources without a committed receiver state");
}

// A large library is read on several threads: every record arrives, whatever thread parsed
// it, and a damaged store fails with the fault a walk in id order meets first, not the one a
// thread met first.
TEST_F(DocumentStore, LargeLibraryReadsEveryRecordAndTheFirstFaultInIdOrder) {
    std::vector<NativeResource> resources;
    for (int i = 0; i < 9000; ++i) {
        // Padding to five digits makes text order equal numeric order, which the faults planted
        // around r00100 rely on.
        auto r = resource(fmt::format("r{:05}", i));
        // Records 0, 7, 14 and so on stay as the fixture made them. The others get a hash derived
        // from their own number, so a record mixed up with its neighbour would compare unequal.
        if (i % 7 != 0) {
            r.status = "verified";
            r.received_bytes = r.size;
            r.sha256 = fmt::format("{:064x}", i);
        }
        resources.push_back(std::move(r));
    }
    ASSERT_TRUE(write_receiver_database_payload(path, document_of(R"("receiver_id":"receiver-1",)", resources)));
    // Opens a fresh connection for each read and returns a failure to open as the same Status as a
    // failed read, so one assertion covers both.
    const auto read = [&](NativeResourceRecords& records) {
        auto connection = open_receiver_database(path);
        if (!connection) return Status(fail(connection.error()));
        return read_receiver_resource_rows(*connection, records);
    };
    NativeResourceRecords records;
    ASSERT_TRUE(read(records));
    std::unordered_map<std::string, NativeResource> expected;
    for (const auto& r : resources) expected.emplace(r.resource_id, r);
    EXPECT_EQ(records, NativeResourceRecords::from_map(expected));
    // The overload that fills a map must deliver the same records as the compact container. The
    // inner scope closes this connection before the rows are edited below.
    std::unordered_map<std::string, NativeResource> map;
    {
        auto connection = open_receiver_database(path);
        ASSERT_TRUE(connection);
        ASSERT_TRUE(read_receiver_resource_rows(*connection, map));
    }
    EXPECT_EQ(map, expected);

    // Stored first, but later in id order than the row added last.
    run_sql(path, "UPDATE resource_state SET payload = '{\"x\":' WHERE resource_id = 'r00100'");
    // In id order r00099 < r00099a < r00100, so a walk meets the bad text of r00099a before the
    // broken JSON of r00100, although this row was inserted last.
    run_sql(path, "INSERT INTO resource_state (resource_id, payload, status, received_bytes, size, updated_at) "
                  "VALUES ('r00099a', CAST(X'7BFF7D' AS TEXT), 'pending', 0, 0, '')");
    EXPECT_EQ(error_of(read(records)), "unable to read receiver resource r00099a: payload is not valid UTF-8");
    // With that row gone, r00100 is the first fault, and the same store now reports its parse
    // error.
    run_sql(path, "DELETE FROM resource_state WHERE resource_id = 'r00099a'");
    const auto damaged = read(records);
    ASSERT_FALSE(damaged);
    EXPECT_TRUE(damaged.error().starts_with("receiver resource r00100 is damaged: ")) << damaged.error();
}

TEST_F(DocumentStore, RemovedFollowsCleanupEventsOnFullWriteOnly) {
    // The event also names r9, which has no row yet. The full write passes over it, and the row
    // added later by the delta write still starts at 0, because a delta write doesn't consult the
    // events.
    const std::string events = R"("cleanup_events":[{"resource_ids":["r1","r9"]}],)";
    ASSERT_TRUE(write_receiver_database_payload(path, document_with({"r1", "r2"}, events)));
    EXPECT_EQ(query_rows(path, "SELECT resource_id, removed FROM resource_state ORDER BY resource_id"),
              (std::vector<std::string>{"r1|1", "r2|0"}));

    // The delta write keeps an existing row's flag and starts a new row at 0.
    auto r1 = resource("r1");
    r1.status = "verified";
    const auto r9 = resource("r9");
    // The write takes pointers, so the records have to outlive the call.
    const std::vector<const NativeResource*> rows = {&r1, &r9};
    ASSERT_TRUE(write_receiver_resource_states(path, rows, {}));
    EXPECT_EQ(query_rows(path, "SELECT resource_id, removed, status FROM resource_state ORDER BY resource_id"),
              (std::vector<std::string>{"r1|1|verified", "r2|0|uploading", "r9|0|uploading"}));
}

TEST_F(DocumentStore, DeltaWriteUsesTheTypedRecordAndTheGivenUploads) {
    ASSERT_TRUE(write_receiver_database_payload(path, document_with({"r1"})));
    // Text and time of the base row are kept together: a delta write may change neither.
    const auto before = query_one(path, "SELECT payload, updated_at FROM receiver_state");
    auto r1 = resource("r1");
    r1.final_path = "/b/IMG.HEIC";
    // The stored document has no uploads, so the device columns can be filled only from this map,
    // through the upload the resource belongs to.
    std::unordered_map<std::string, NativeUpload> uploads;
    uploads["upload-1"] = NativeUpload{"upload-1", "phone-1", "Ann", std::nullopt, std::nullopt, ""};
    const std::vector<const NativeResource*> rows = {&r1};
    ASSERT_TRUE(write_receiver_resource_states(path, rows, uploads));

    // The payload column holds exactly the JSON of the typed record passed in, so the changed
    // final_path arrives without any full save.
    EXPECT_EQ(query_one(path, "SELECT payload FROM resource_state"), write_json(r1));
    EXPECT_EQ(query_one(path, "SELECT device_id, device_name, stored FROM resource_state"), "phone-1|Ann|1");
    EXPECT_EQ(query_one(path, "SELECT payload, updated_at FROM receiver_state"), before);
}

TEST_F(DocumentStore, DeltaWriteBeyondIntegerRangeKeepsNothing) {
    ASSERT_TRUE(write_receiver_database_payload(path, document_with({})));
    auto fine = resource("r1");
    auto huge = resource("r2");
    // This is 2^63, one more than 9223372036854775807, the largest value a signed 64-bit SQLite
    // INTEGER holds. The valid r1 stands first in the batch, so the empty table at the end shows
    // that a batch is kept whole or not at all.
    huge.size = 9223372036854775808ULL;
    const std::vector<const NativeResource*> rows = {&fine, &huge};
    EXPECT_EQ(error_of(write_receiver_resource_states(path, rows, {})),
              "receiver resource size exceeds SQLite INTEGER range");
    EXPECT_TRUE(row_ids(path).empty());
}

// A chunk's checkpoint rewrites one row, which moves it in every listing index and runs the
// totals, marks and search triggers: written as a transaction of its own, that statement keeps
// no copy of the pages it changes, which would otherwise go to a temporary file opened and
// written under the core mutex for every chunk.
TEST_F(DocumentStore, OneRowWriteCreatesNoTemporaryFile) {
    ASSERT_TRUE(write_receiver_database_payload(path, document_with({"r1", "r2", "r3"})));
    auto connection = open_receiver_database(path);
    ASSERT_TRUE(connection) << connection.error();

    const auto temporary = scratch / "sqlite-tmp";
    std::filesystem::create_directories(temporary);
    // Non-blocking, so a read with no event pending returns -1 at once. The last expectation is
    // built on that; a blocking descriptor would hang there when the write behaves as wanted.
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, temporary.c_str(), IN_CREATE), 0);
    // This setting is global to the process, and the string is allocated by SQLite because
    // sqlite3_free releases it further down.
    sqlite3_temp_directory = sqlite3_mprintf("%s", temporary.c_str());

    // The temporary folder is the one SQLite uses: a temporary table lands there.
    auto probe = sqlite::Connection::open(scratch / "probe.sqlite3");
    // 64 rows of 8192 bytes make 524288 bytes against a cache of one page, so the table has to
    // spill to a file.
    ASSERT_TRUE(probe && probe->exec("CREATE TEMP TABLE t (v BLOB); PRAGMA temp.cache_size = 1; "
                                     "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 64) "
                                     "INSERT INTO t SELECT randomblob(8192) FROM n"));
    char events[4096];
    // A positive count proves that the watch works, without which silence later would mean
    // nothing. The read also takes these events off the queue, so they aren't blamed on the row
    // write.
    EXPECT_GT(::read(watch, events, sizeof events), 0) << "SQLite's temporary folder is not the one watched";

    auto r2 = resource("r2");
    r2.received_bytes = 2048;
    r2.status = "verified";
    r2.updated_at = "2025-01-02T03:04:09Z";
    const std::vector<const NativeResource*> rows = {&r2};
    // Uses the connection opened before the watch began, so nothing that opening does falls inside
    // the measured window. Both outcomes are saved first and asserted after the cleanup, since a
    // failed ASSERT leaves the test at once and would skip restoring the global.
    const Status written = write_receiver_resource_states(*connection, rows, {});
    const auto created = ::read(watch, events, sizeof events);

    sqlite3_free(sqlite3_temp_directory);
    sqlite3_temp_directory = nullptr;
    ::close(watch);
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(query_one(path, "SELECT status, received_bytes FROM resource_state WHERE resource_id = 'r2'"),
              "verified|2048");
    EXPECT_LT(created, 0) << "the row write created a temporary file";
}

// A chunk's checkpoint (one row, its own transaction) with each of its writes and syncs failed in
// turn: the row is the one before or the one after, with its totals, never a mix; a write that
// reports no failure left the one after.
TEST_F(DocumentStore, FailingDiskWriteOrSyncOfOneRowKeepsItWholeAndCounted) {
    // Done before the first database is opened, so that the files of this test go through the
    // seam.
    sqlite::route_sqlite_io_through_fault_seam();
    ASSERT_TRUE(write_receiver_database_payload(path, document_with({"r1", "r2"})));
    const auto r2 = resource("r2");
    auto next = r2;
    next.received_bytes = 2048;
    next.status = "verified";
    next.updated_at = "2025-01-02T03:04:09Z";
    const std::string row_sql =
        "SELECT payload, status, received_bytes, updated_at FROM resource_state WHERE resource_id = 'r2'";
    // Joins the non-zero totals into one string of status:count:sum parts, such as verified:1:2048
    // for r2 after the change. Leaving out zero counts keeps a status that has merely run empty
    // from looking like a difference.
    const std::string totals_sql = "SELECT group_concat(status || ':' || resources || ':' || received_sum, ',') FROM "
                                   "(SELECT * FROM resource_totals WHERE resources <> 0 ORDER BY status)";
    const std::vector<const NativeResource*> back = {&r2};
    const std::vector<const NativeResource*> after = {&next};
    // The reference state is taken after a delta write of r2, because the loop below returns to it
    // by that same write and not by a full save.
    ASSERT_TRUE(write_receiver_resource_states(path, back, {}));
    const std::string before_row = query_one(path, row_sql);
    const std::string before_totals = query_one(path, totals_sql);
    ASSERT_TRUE(write_receiver_resource_states(path, after, {}));
    const std::string after_row = query_one(path, row_sql);
    const std::string after_totals = query_one(path, totals_sql);
    // If the two states were equal, the either-or check in the loop would accept anything.
    ASSERT_NE(before_row, after_row);
    ASSERT_NE(before_totals, after_totals);

    for (const auto op : {sys::Op::write, sys::Op::sync}) {
        // Fails the first call, then the second, and so on. The loop ends when the fault no longer
        // fires, meaning the save made fewer than `nth` such calls; that undisturbed save must
        // succeed.
        for (std::uint64_t nth = 1;; ++nth) {
            SCOPED_TRACE(::testing::Message() << (op == sys::Op::write ? "write " : "sync ") << nth);
            // Resets the row outside the fault scope, so the writes and syncs of the reset aren't
            // counted.
            ASSERT_TRUE(write_receiver_resource_states(path, back, {}));
            bool fired = false;
            Status saved;
            {
                sys::FaultScope fault(op, nth, EIO);
                saved = write_receiver_resource_states(path, after, {});
                // Has to be read while the scope lives; the scope then closes so that the queries
                // below run without the fault.
                fired = fault.fired();
            }
            const std::string row = query_one(path, row_sql);
            const std::string totals = query_one(path, totals_sql);
            // Row and totals are judged as a pair: the new row with the old totals would mean that
            // the trigger's work had come apart from the statement that fired it.
            EXPECT_TRUE((row == before_row && totals == before_totals) || (row == after_row && totals == after_totals))
                << row << " / " << totals;
            // Holds in one direction only. Reported success means the new row is there, while a
            // reported failure may leave either state.
            if (saved) {
                EXPECT_EQ(row, after_row);
            }
            if (!fired) {
                ASSERT_TRUE(saved) << saved.error();
                break;
            }
        }
    }
}

TEST_F(DocumentStore, FailedFolderSyncIsReportedAfterTheCommit) {
    ASSERT_TRUE(write_receiver_database_payload(path, document_with({"r1"})));
    {
        // The only descriptor this write opens through the seam is the folder's, for its sync.
        sys::FaultScope fail_folder(sys::Op::open, 1, EIO);
        // The error arrives although the data is committed: the read below returns r2. A caller
        // must not take this failure to mean that the old document still stands.
        EXPECT_EQ(error_of(write_receiver_database_payload(path, document_with({"r2"}))),
                  "unable to sync receiver metadata folder: Input/output error (os error 5)");
    }
    auto text = read_receiver_database_payload(path);
    ASSERT_TRUE(text && *text);
    EXPECT_EQ(**text, nlohmann::json::parse(document_with({"r2"})).dump());
}

// Every write and every sync of a full save, failed one at a time: the save reports it, and the
// previous document is still what a new connection reads.
TEST_F(DocumentStore, FailingDiskWriteOrSyncKeepsThePreviousDocument) {
    sqlite::route_sqlite_io_through_fault_seam();
    ASSERT_TRUE(write_receiver_database_payload(path, document_with({"r1", "r2"})));
    const auto previous = *read_receiver_database_payload(path);
    // Put through parse and dump because a read returns compact text with sorted keys, and the two
    // are compared as strings.
    const auto next = nlohmann::json::parse(document_with({"r3"})).dump();

    for (const auto op : {sys::Op::write, sys::Op::sync}) {
        for (std::uint64_t nth = 1;; ++nth) {
            SCOPED_TRACE(::testing::Message() << (op == sys::Op::write ? "write " : "sync ") << nth);
            bool fired = false;
            Status saved;
            {
                sys::FaultScope fault(op, nth, EIO);
                saved = write_receiver_database_payload(path, document_with({"r3"}));
                fired = fault.fired();
            }
            if (!fired) {
                ASSERT_TRUE(saved) << saved.error();
                break;
            }
            // Runs after the fault scope has ended and through the path, so it sees what is found
            // on opening the store again.
            auto now = read_receiver_database_payload(path);
            ASSERT_TRUE(now && *now) << error_of(now);
            if (saved) {
                // The fault hit the checkpoint when the connection closed: the log still holds it.
                EXPECT_EQ(**now, next);
            } else if (op == sys::Op::write) {
                // Stricter than for a sync: when a write fails and the save reports it, the new
                // document must not show up at all.
                EXPECT_EQ(**now, *previous);
            } else {
                // A sync that fails once the log is written may still commit; never a mix.
                EXPECT_TRUE(**now == *previous || **now == next) << **now;
            }
            // Puts the previous document back, so the next `nth` is tried against it and not
            // against what this round left.
            ASSERT_TRUE(write_receiver_database_payload(path, document_with({"r1", "r2"})));
        }
    }
}

TEST_F(DocumentStore, DirectoryGrantEditsOneDeviceOfTheBaseRowAndNamesWhatFailed) {
    DirectoryGrant grant;
    grant.root = "/photos";
    grant.identity = DirectoryIdentity{.device = 1, .inode = 2};
    // phone-1 is a proper entry, while phone-2 is an array and so can't hold a grant.
    ASSERT_TRUE(write_receiver_database_payload(
        path, document_with({"r1"}, R"("devices":{"phone-1":{"client_device_id":"phone-1"},"phone-2":[]},)")));
    const auto rows_before = query_rows(path, "SELECT payload FROM resource_state");

    ASSERT_TRUE(write_receiver_directory_grant(path, "phone-1", grant));
    auto base = nlohmann::json::parse(query_one(path, "SELECT payload FROM receiver_state"));
    EXPECT_EQ(base["devices"]["phone-1"]["directory_grant"], *json_value(grant));
    EXPECT_EQ(query_rows(path, "SELECT payload FROM resource_state"), rows_before);
    // Passing no grant removes the key instead of storing null: the entry is equal again to the
    // one-key object it started as.
    ASSERT_TRUE(write_receiver_directory_grant(path, "phone-1", std::nullopt));
    base = nlohmann::json::parse(query_one(path, "SELECT payload FROM receiver_state"));
    EXPECT_EQ(base["devices"]["phone-1"], (nlohmann::json{{"client_device_id", "phone-1"}}));

    const auto before = query_one(path, "SELECT payload, updated_at FROM receiver_state");
    // An entry of the wrong type and an absent one get the same refusal, and the base row keeps
    // both its text and its time.
    for (const char* device : {"phone-2", "phone-3"}) {
        auto refused = write_receiver_directory_grant(path, device, grant);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "Paired iPhone is not in the receiver index");
    }
    EXPECT_EQ(query_one(path, "SELECT payload, updated_at FROM receiver_state"), before);

    run_sql(path, "UPDATE receiver_state SET payload = '{not json'");
    auto damaged = write_receiver_directory_grant(path, "phone-1", grant);
    ASSERT_FALSE(damaged);
    EXPECT_TRUE(damaged.error().starts_with("receiver index database contains a damaged base payload: "))
        << damaged.error();
    // With the base row gone the grant is refused too; it never creates a state of its own, and
    // the message differs from the one for a damaged row.
    run_sql(path, "DELETE FROM resource_state; DELETE FROM receiver_state");
    auto empty = write_receiver_directory_grant(path, "phone-1", grant);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), "receiver index database has no committed state");
}

}  // namespace
}  // namespace kestrova::native_receiver
