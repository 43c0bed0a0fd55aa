/*
 * Checks the marks that cut each listing order of resource_state into short ranges with counts per
 * range, which let a search for the row at some position start close to it. A checker recomputes
 * every range from the rows by SQL and compares it with the stored marks. The tests run it after
 * raw SQL writes, after full saves and after an upgrade from schema version 7. The last test
 * follows the start returned for each position and compares the row it leads to with a plain
 * sorted query. Small ranges of 4 rows make splits and joins happen with little data.
 */
#include "native_receiver/store/resource_marks.hpp"

#include <map>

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

// One listing order. `number` is both the sort_order value in resource_marks and the value cast to
// ResourceOrder, `first` is the column a mark's sort_key is compared with, and `order_by` is the
// full sort. Every sort ends in resource_id, so no two rows tie and each has one definite place.
struct Order {
    int number;
    std::string first;
    std::string order_by;
};

// In the third order the leading column is updated_at itself, so the second comparison on
// updated_at in the queries below is a tie there and the id decides.
const std::vector<Order> orders = {
    {1, "captured_sort", "captured_sort DESC, updated_at DESC, resource_id ASC"},
    {2, "size", "size DESC, updated_at DESC, resource_id ASC"},
    {3, "updated_at", "updated_at DESC, resource_id ASC"},
};

// Keeps empty cells: "a||b" gives three cells and an empty line gives one. A value containing a
// bar would be cut in two, so this suits only columns that have none.
std::vector<std::string> split(const std::string& line) {
    std::vector<std::string> cells;
    std::size_t start = 0;
    for (;;) {
        const auto bar = line.find('|', start);
        cells.push_back(line.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
        if (bar == std::string::npos) return cells;
        start = bar + 1;
    }
}

// Checks every mark of every order against the rows themselves: each range holds the rows from
// its key up to the next mark's key in the order's ORDER BY, counted by the counted columns,
// and no range has grown past what the splits allow.
void expect_marks_agree(const fs::path& path, std::int64_t rows_per_mark) {
    const auto total = std::stoll(query_one(path, "SELECT count(*) FROM resource_state"));
    for (const Order& order : orders) {
        SCOPED_TRACE(order.first);
        // Each row's place in the order, by SQLite's own sort.
        const auto ordered = query_rows(path, fmt::format("SELECT resource_id, status, resource_kind, removed, stored, "
                                                          "upload_id = 'legacy-import' FROM resource_state ORDER BY {}",
                                                          order.order_by));
        ASSERT_EQ(static_cast<std::int64_t>(ordered.size()), total);
        // Each mark's place: the number of rows before its key.
        const auto marks = query_rows(
            path, fmt::format("SELECT m.mark, m.rows, typeof(m.sort_key), (SELECT count(*) FROM resource_state r WHERE "
                              "r.{0} > m.sort_key OR (r.{0} = m.sort_key AND (r.updated_at > m.updated_at OR "
                              "(r.updated_at = m.updated_at AND r.resource_id < m.resource_id)))) FROM resource_marks m "
                              "WHERE sort_order = {1} ORDER BY m.sort_key DESC, m.updated_at DESC, m.resource_id ASC",
                              order.first, order.number));
        ASSERT_FALSE(marks.empty());
        // SQLite sorts a BLOB above all text and numbers, so in descending order the head's key
        // lies ahead of every row, and a row that becomes the new first one still falls into a
        // range.
        EXPECT_EQ(split(marks.front())[2], "blob");
        for (std::size_t i = 0; i < marks.size(); ++i) {
            const auto cells = split(marks[i]);
            const std::int64_t from = std::stoll(cells[3]);
            // The last range has no mark after it and runs to the end of the table.
            const std::int64_t to = i + 1 < marks.size() ? std::stoll(split(marks[i + 1])[3]) : total;
            EXPECT_EQ(std::stoll(cells[1]), to - from) << "mark " << cells[0];
            // For 4 rows per mark the limit is 2 * 4 + 4 / 4 = 9.
            EXPECT_LE(to - from, 2 * rows_per_mark + rows_per_mark / 4) << "mark " << cells[0];
            std::map<std::string, std::int64_t> expected;
            for (std::int64_t at = from; at < to; ++at) {
                const auto& row = ordered[static_cast<std::size_t>(at)];
                // Cuts off the id and leaves the five counted columns as the key, such as
                // verified|video|0|1|0.
                ++expected[row.substr(row.find('|') + 1)];
            }
            std::map<std::string, std::int64_t> stored;
            // A stored count of zero means the same as no count, so such rows are left out before
            // comparing.
            for (const auto& line : query_rows(path, fmt::format("SELECT status, resource_kind, removed, stored, "
                                                                 "legacy_import, rows FROM resource_mark_counts WHERE "
                                                                 "mark = {} AND rows <> 0",
                                                                 cells[0]))) {
                // The count is the last cell; all before it is the key, in the same column order
                // as above.
                const auto bar = line.rfind('|');
                stored[line.substr(0, bar)] = std::stoll(line.substr(bar + 1));
            }
            EXPECT_EQ(stored, expected) << "mark " << cells[0];
        }
    }
}

// The rebuild runs inside a transaction that the caller opens and commits. A failed ASSERT here
// leaves only this helper, and the calling test goes on.
void rebuild(const fs::path& path, std::int64_t rows_per_mark) {
    auto connection = open_receiver_database(path);
    ASSERT_TRUE(connection) << connection.error();
    auto transaction = sqlite::ImmediateTransaction::begin(*connection);
    ASSERT_TRUE(transaction) << transaction.error();
    ASSERT_TRUE(rebuild_resource_marks(*connection, rows_per_mark));
    ASSERT_TRUE(transaction->commit());
}

// Rows with ties in every sort column, of several statuses, kinds, devices and imports.
NativeResource varied(int i) {
    // 101 is prime, so i from 0 to 100 gives distinct ids in scattered order: r000, r037, r074,
    // r010. Beyond that the ids would repeat.
    NativeResource r = resource(fmt::format("r{:03}", (i * 37) % 101), i % 9 == 0 ? "legacy-import" : "upload-1");
    // Each column cycles with a different period, so ties in one are broken differently by the
    // next. For i = 7 the row is r057, captured in month 3, updated on day 4, with size 100 and
    // status failed.
    r.captured_at = fmt::format("2024-0{}-01T00:00:00Z", 1 + i % 5);
    r.updated_at = fmt::format("2025-01-0{}T00:00:00Z", 1 + i % 4);
    r.size = 100 * static_cast<std::uint64_t>(i % 6);
    r.status = i % 7 == 0 ? "failed" : "verified";
    if (i % 3 == 0) r.media_type = "video/quicktime";
    return r;
}

// A document of `count` such rows.
std::string varied_document(int count) {
    std::vector<NativeResource> rows;
    for (int i = 0; i < count; ++i) rows.push_back(varied(i));
    return document_of(R"("receiver_id":"receiver-1",)", rows);
}

TEST(ResourceMarks, RangesStayExactThroughEveryKindOfWrite) {
    ScratchFolder scratch;
    const auto path = scratch / "index.sqlite3";
    const std::string rows = varied_document(60);
    ASSERT_TRUE(write_receiver_database_payload(path, rows));
    // Cuts the 60 rows into ranges of about 4. The checks below use the same limit throughout,
    // also after the store has written the whole document again.
    rebuild(path, 4);
    expect_marks_agree(path, 4);

    // Goes straight to the table, so nothing but the triggers can keep the marks right. The 80
    // rows share 5 sizes, 3 update times and 5 capture times, which crowds many of them together
    // and forces splits.
    const std::string insert_many =
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 80) "
        "INSERT INTO resource_state (resource_id, payload, status, received_bytes, size, updated_at, captured_sort, "
        "upload_id) SELECT printf('new%03d', i), '{}', 'pending', 0, i % 5, printf('2025-02-%02d', 1 + i % 3), "
        "printf('2024-0%d-01T00:00:00Z', 1 + i % 5), 'upload-1' FROM n";
    // The order matters, as each write works on what the one before it left. For example 'new0%'
    // matches all of new001 to new080, and the last insert can reuse those ids only because
    // everything was deleted just before.
    const std::vector<std::pair<std::string, std::string>> writes = {
        {"many rows in one range", insert_many},
        {"rows moved to the front", "UPDATE resource_state SET updated_at = '2026-01-01', captured_sort = '2030' "
                                    "WHERE resource_id LIKE 'new0%'"},
        {"a key column alone", "UPDATE resource_state SET size = size + 7 WHERE rowid % 3 = 0"},
        {"counted columns", "UPDATE resource_state SET status = 'failed', removed = 1 WHERE rowid % 4 = 1"},
        {"imported", "UPDATE resource_state SET upload_id = 'legacy-import' WHERE rowid % 5 = 2"},
        {"kind and stored", "UPDATE resource_state SET resource_kind = 'other', stored = 1 - stored WHERE rowid % 2 = 0"},
        {"renamed", "UPDATE resource_state SET resource_id = 'zz' || resource_id WHERE rowid % 6 = 0"},
        {"nothing that counts", "UPDATE resource_state SET payload = payload, received_bytes = 9"},
        {"most rows deleted", "DELETE FROM resource_state WHERE rowid % 8 <> 0"},
        {"rewritten by the store", ""},
        {"all deleted", "DELETE FROM resource_state"},
        {"filled again", insert_many},
    };
    for (const auto& [name, sql] : writes) {
        SCOPED_TRACE(name);
        // An empty statement stands for a full save through the store, which replaces every row at
        // once.
        if (sql.empty()) {
            ASSERT_TRUE(write_receiver_database_payload(path, rows));
        } else {
            run_sql(path, sql);
        }
        expect_marks_agree(path, 4);
        // Emptied ranges were joined to the one before them, down to the heads.
        if (name == "all deleted") {
            // One head for each of the three orders has to survive, otherwise the next insert
            // would have no range to land in.
            EXPECT_EQ(query_one(path, "SELECT count(*) FROM resource_marks"), "3");
        }
    }
    // The splits kept up: no range is left as long as the rows that came in.
    EXPECT_GT(std::stoll(query_one(path, "SELECT count(*) FROM resource_marks WHERE sort_order = 1")), 80 / 8);
}

TEST(ResourceMarks, VersionSevenStoreIsMarkedOnUpgradeAndKeepsEveryRow) {
    ScratchFolder scratch;
    const auto path = scratch / "index.sqlite3";
    ASSERT_TRUE(write_receiver_database_payload(path, varied_document(40)));
    // The same store as version 7 left it: no marks.
    std::string drop;
    // The trigger names are looked up, so this step needs no list of its own. All of them have to
    // go: a trigger left behind would write to tables that are about to be dropped.
    for (const auto& name : query_rows(path, "SELECT name FROM sqlite_master WHERE type = 'trigger' AND name LIKE "
                                             "'resource_marks_%'")) {
        drop += fmt::format("DROP TRIGGER {}; ", name);
    }
    // Setting user_version back to 7 is what makes the next open see an old store.
    run_sql(path, drop + "DROP TABLE resource_marks; DROP TABLE resource_mark_counts; PRAGMA user_version = 7;");
    // Everything the store held before: the rows, the base row, the totals and the search index.
    const auto contents = [&path] {
        std::vector<std::vector<std::string>> tables;
        for (const char* sql : {"SELECT * FROM resource_state ORDER BY resource_id", "SELECT * FROM receiver_state",
                                "SELECT * FROM resource_totals", "SELECT * FROM resource_search_docs ORDER BY doc"}) {
            tables.push_back(query_rows(path, sql));
        }
        return tables;
    };
    const auto before = contents();

    // Opening is all it takes to upgrade. The connection is a temporary and is closed again before
    // the queries run.
    ASSERT_TRUE(open_receiver_database(path));
    EXPECT_EQ(query_one(path, "PRAGMA user_version"), std::to_string(receiver_schema_version));
    EXPECT_EQ(contents(), before);
    // The upgrade cuts ranges by the normal size, not by the 4 rows the other tests choose.
    expect_marks_agree(path, resource_mark_rows);
    EXPECT_EQ(query_one(path, "SELECT count(*) FROM sqlite_master WHERE type = 'trigger' AND name LIKE "
                              "'resource_marks_%'"),
              "12");

    // Opening again finds the upgrade done and leaves the marks as they are.
    const auto marks_before = query_rows(path, "SELECT * FROM resource_marks ORDER BY mark");
    ASSERT_TRUE(open_receiver_database(path));
    EXPECT_EQ(query_rows(path, "SELECT * FROM resource_marks ORDER BY mark"), marks_before);
}

// Where a walk starts: from that mark, `skipped` matching rows on is the row at the position,
// as the plain walk over the whole order finds it; none past the last row.
TEST(ResourceMarks, MarkedStartLeadsToTheRowAtEachPosition) {
    ScratchFolder scratch;
    const auto path = scratch / "index.sqlite3";
    ASSERT_TRUE(write_receiver_database_payload(path, varied_document(50)));
    rebuild(path, 4);
    auto connection = open_receiver_database(path);
    ASSERT_TRUE(connection) << connection.error();

    // Each filter is written twice: with bound parameters in the columns of the mark counts, and
    // as plain SQL on the rows. resource_state is filtered by upload_id where the counts have
    // legacy_import.
    const std::vector<std::tuple<std::string, std::vector<std::string>, std::string>> filters = {
        {"", {}, ""},
        {"status = ?", {"failed"}, " WHERE status = 'failed'"},
        {"resource_kind = ? AND legacy_import = 0", {"video"}, " WHERE resource_kind = 'video' AND upload_id <> 'legacy-import'"},
    };
    for (const Order& order : orders) {
        for (const auto& [condition, parameters, where] : filters) {
            SCOPED_TRACE(order.first + where);
            const auto expected = query_rows(path, fmt::format("SELECT resource_id FROM resource_state{} ORDER BY {}",
                                                               where, order.order_by));
            // Goes two positions past the last match; both must give success without a start, not
            // an error.
            for (std::size_t position = 0; position <= expected.size() + 1; ++position) {
                auto start = find_marked_start(*connection, static_cast<ResourceOrder>(order.number), condition,
                                               parameters, static_cast<std::int64_t>(position));
                ASSERT_TRUE(start) << start.error();
                if (position >= expected.size()) {
                    EXPECT_FALSE(*start) << position;
                    continue;
                }
                ASSERT_TRUE(*start) << position;
                std::string from;
                // No key means starting at the very front of the order, so the query gets no lower
                // bound.
                if ((*start)->key) {
                    const auto& key = *(*start)->key;
                    // Size is compared as a number and goes in bare; the other two orders need a
                    // quoted text.
                    const std::string value = order.number == 2 ? key.sort_value : sql_text(key.sort_value);
                    // "From the mark on" means smaller values in the descending columns but a
                    // larger id. The id test includes equality because the row at the key is the
                    // first of its range.
                    from = fmt::format(" AND ({0} < {1} OR ({0} = {1} AND (updated_at < {2} OR (updated_at = {2} AND "
                                       "resource_id >= {3}))))",
                                       order.first, value, sql_text(key.updated_at), sql_text(key.resource_id));
                }
                // substr(6) removes the six characters of " WHERE", so the rest can follow AND,
                // and "WHERE 1" gives both optional parts something to attach to.
                const std::string sql =
                    fmt::format("SELECT resource_id FROM resource_state WHERE 1{}{} ORDER BY {} LIMIT 1 OFFSET {}",
                                where.empty() ? "" : " AND" + where.substr(6), from, order.order_by,
                                (*start)->skipped);
                EXPECT_EQ(query_rows(path, sql), std::vector<std::string>{expected[position]}) << position;
                // A range holds at most 9 rows, so a start in the right range never skips more
                // than 8. A larger number would mean that whole ranges were being walked.
                EXPECT_LT((*start)->skipped, 2 * 4 + 1) << position;
            }
        }
    }
}

}  // namespace
}  // namespace kestrova::native_receiver
