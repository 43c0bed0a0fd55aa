// Stores of every schema version built and inspected with the sqlite3 shell program, so the
// files are checked by a reader that shares no code with ours.

#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#include "native_receiver/store/receiver_database.hpp"
#include "native_receiver/store/receiver_document_store.hpp"
#include "native_receiver/store/store_fixtures.hpp"
#include "support/scratch_folder.hpp"

namespace kestrova::native_receiver {
namespace {

using namespace testing;
using kestrova::testing::ScratchFolder;
namespace fs = std::filesystem;

// Runs the shell on the database with the SQL as its input; gives what it printed, or
// "(failed)" when it could not run.
std::string shell(const fs::path& database, std::string_view sql) {
    // Both files take the database's full name plus a suffix, so index.sqlite3 gets
    // index.sqlite3.sql and index.sqlite3.out beside it, inside the test's scratch folder.
    const auto script = fs::path(database).concat(".sql");
    // Writing the script also creates the parent folder, which sqlite3 needs before it can create
    // a database there.
    write_file(script, sql);
    const auto output = fs::path(database).concat(".out");
    // Error messages join the normal output, so a test that expects "" fails with the shell's own
    // message in view.
    const std::string command = fmt::format("sqlite3 -batch '{}' < '{}' > '{}' 2>&1", database.string(),
                                            script.string(), output.string());
    const int status = std::system(command.c_str());
    std::string printed = file_bytes(output);
    fs::remove(script);
    fs::remove(output);
    return status == 0 ? printed : "(failed) " + printed;
}

constexpr std::string_view inspection =
    "PRAGMA user_version;\n"
    "PRAGMA journal_mode;\n"
    "SELECT name || ':' || strict FROM pragma_table_list WHERE schema = 'main' AND name NOT LIKE 'sqlite_%' ORDER BY name;\n"
    "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name LIKE 'resource_state_%_idx';\n";

// In the order of the queries: the schema version 9, the journal mode, the tables by name, then
// the 17 indexes. A schema change that adds a table or a matching index, or raises the version,
// has to change this text too.
constexpr std::string_view expected_inspection =
    "9\nwal\ncleanup_event_state:1\nreceiver_state:1\nresource_mark_counts:1\nresource_marks:1\nresource_search:0\n"
    "resource_search_config:0\n"
    "resource_search_data:0\nresource_search_docs:1\nresource_search_idx:0\nresource_state:1\nresource_totals:1\n"
    "upload_state:1\n17\n";

// The temporary ScratchFolder lives until the whole expression ends, so the folder is still there
// while the shell runs.
TEST(StoreShell, ShellIsInstalled) { EXPECT_EQ(shell(ScratchFolder() / "probe.sqlite3", "SELECT 1;"), "1\n"); }

TEST(StoreShell, EveryKnownVersionOpensAsTheCurrentSchema) {
    const std::string resource_row = sql_text(write_json(resource("r1")));
    const std::vector<std::pair<std::string, std::string>> fixtures = {
        {"new file", ""},
        {"version 0",
         "CREATE TABLE receiver_state (id INTEGER PRIMARY KEY CHECK (id = 1), payload TEXT NOT NULL, updated_at TEXT NOT NULL) STRICT;\n"
         "CREATE TABLE resource_state (resource_id TEXT PRIMARY KEY, payload TEXT NOT NULL, updated_at TEXT NOT NULL) STRICT;\n"
         "INSERT INTO receiver_state VALUES (1, '{\"resources\":{\"r1\":" + write_json(resource("r1")) + "}}', '');\n"},
        {"version 3",
         "CREATE TABLE receiver_state (id INTEGER PRIMARY KEY CHECK (id = 1), payload TEXT NOT NULL, updated_at TEXT NOT NULL) STRICT;\n"
         "CREATE TABLE resource_state (resource_id TEXT PRIMARY KEY, payload TEXT NOT NULL, status TEXT NOT NULL,"
         " received_bytes INTEGER NOT NULL, size INTEGER NOT NULL, updated_at TEXT NOT NULL) STRICT;\n"
         "INSERT INTO receiver_state VALUES (1, '{}', '');\n"
         "INSERT INTO resource_state VALUES ('r1', " + resource_row + ", 'pending', 0, 0, '');\n"
         "PRAGMA user_version = 3;\n"},
        {"version 4 without indexes", ""},
    };
    for (const auto& [name, sql] : fixtures) {
        SCOPED_TRACE(name);
        ScratchFolder scratch;
        const auto path = scratch / "index.sqlite3";
        // The fixture is picked by its name, which must match the table above. Its store is
        // written by the receiver's own code, then loses two indexes; the count of 17 below shows
        // that opening puts them back.
        if (name == "version 4 without indexes") {
            ASSERT_TRUE(write_receiver_database_payload(path, R"({"resources":{"r1":)" + write_json(resource("r1")) + "}}"));
            ASSERT_EQ(shell(path, "DROP INDEX resource_state_size_idx; DROP INDEX resource_state_date_idx;"), "");
        } else if (!sql.empty()) {
            ASSERT_EQ(shell(path, sql), "");
        }
        auto connection = open_receiver_database(path);
        ASSERT_TRUE(connection) << connection.error();
        // Closed before the shell looks, so the inspection sees what stays in the file without
        // this connection.
        connection->close();
        EXPECT_EQ(shell(path, inspection), expected_inspection);
        // The version 3 row says pending, 0 and 0 while its payload says uploading and 2048, so
        // this passes only if the upgrade fills the columns from the payload. A new file has no
        // row to check.
        if (name != "new file") {
            EXPECT_EQ(shell(path, "SELECT resource_id, status, size, resource_kind FROM resource_state;"),
                      "r1|uploading|2048|photo\n");
        }
    }
}

TEST(StoreShell, NewerAndNegativeVersionsAreRefusedUnchanged) {
    // The nearest version on each side of the supported range: with schema 9 these are 10 and -1.
    for (const int version : {static_cast<int>(receiver_schema_version) + 1, -1}) {
        SCOPED_TRACE(version);
        ScratchFolder scratch;
        const auto path = scratch / "index.sqlite3";
        ASSERT_EQ(shell(path, fmt::format("CREATE TABLE future (x TEXT); INSERT INTO future VALUES ('x');"
                                          " PRAGMA user_version = {};", version)),
                  "");
        // Taken after the shell has exited and before the receiver opens the file, so any
        // difference later comes from the refused opening.
        const auto before = file_bytes(path);
        EXPECT_EQ(error_of(open_receiver_database(path)),
                  fmt::format("receiver index schema {} is not supported by this Kestrova version", version));
        // SQLite records WAL mode in the file header, so even a switch of journal mode before the
        // version check would show here.
        EXPECT_EQ(file_bytes(path), before);
        EXPECT_EQ(shell(path, "PRAGMA user_version; PRAGMA journal_mode;"), fmt::format("{}\ndelete\n", version));
    }
}

}  // namespace
}  // namespace kestrova::native_receiver
