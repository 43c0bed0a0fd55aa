/*
 * Checks the search index over resource_state from two sides: the terms cut from a needle, and the
 * rows those terms find. The expected answer comes from scanning search_text directly, so the
 * index is never compared with itself. expect_in_step joins the two and runs after each kind of
 * write and after an upgrade from schema version 5. The index may offer more rows than hold a
 * needle, but it must not miss one.
 */
#include "native_receiver/store/resource_search.hpp"

#include <algorithm>
#include <set>

#include <gtest/gtest.h>

#include "native_receiver/store/receiver_database.hpp"
#include "native_receiver/store/receiver_document_store.hpp"
#include "native_receiver/store/store_fixtures.hpp"
#include "support/scratch_folder.hpp"

namespace kestrova::native_receiver {
namespace {

using namespace testing;
using kestrova::testing::ScratchFolder;

TEST(ResourceSearch, TermsAreTheNeedlesRunsOfThreeCharacters) {
    // Each term is quoted for the match expression, and a quote inside it is doubled. The needle
    // a"b* has two runs, a"b and "b*, and the star inside the quotes is plain text, not a prefix
    // operator. Runs are counted in characters, not bytes: the four characters of 海辺の写 give two
    // terms. Repeated runs give one term, so aaaaa yields aaa once.
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"abcd", {"\"abc\"", "\"bcd\""}},
        {"abc", {"\"abc\""}},
        {"ab", {}},
        {"", {}},
        {"aaaaa", {"\"aaa\""}},
        {"a\"b*", {"\"a\"\"b\"", "\"\"\"b*\""}},
        {"海辺の写", {"\"海辺の\"", "\"辺の写\""}},
        {"é_%", {"\"é_%\""}},
        {"\xe6\xb5", {}},               // not UTF-8
        {"ab\xff" "cd", {}},            // not UTF-8
        {std::string("ab\0cd", 5), {}},  // the index does not see past a NUL as the rows hold it
    };
    for (const auto& [needle, expected] : cases) EXPECT_EQ(resource_search_terms(needle), expected) << needle;
}

// The rows the index finds for a needle, every term of it together.
std::set<std::string> candidates(const std::filesystem::path& path, std::string_view needle) {
    // The terms are joined with AND, so beach becomes "bea" AND "eac" AND "ach". A needle under
    // three characters has no terms and would leave the match empty, which is why the tests here
    // pass longer ones.
    auto connection = open_receiver_database(path);
    EXPECT_TRUE(connection) << connection.error();
    std::string match;
    for (const auto& term : resource_search_terms(needle)) match += (match.empty() ? "" : " AND ") + term;
    auto statement = connection->prepare(resource_search_candidates_sql);
    EXPECT_TRUE(statement) << statement.error();
    EXPECT_TRUE(statement->bind_text(1, match));
    std::set<std::string> ids;
    for (;;) {
        auto row = statement->step();
        EXPECT_TRUE(row) << row.error();
        // A failed step must end the loop as well as the last row: EXPECT does not leave the
        // function, and a failed result has no value to read.
        if (!row || !*row) break;
        ids.emplace(statement->column_text(0));
    }
    return ids;
}

std::set<std::string> holding(const std::filesystem::path& path, std::string_view needle) {
    // instr compares search_text exactly and without the index, which makes this the independent
    // answer the index is measured against.
    const auto rows = query_rows(path, "SELECT resource_id FROM resource_state WHERE instr(search_text, " +
                                           sql_text(needle) + ") > 0");
    return {rows.begin(), rows.end()};
}

// The index holds what the rows hold: one document per row, and every row that holds a needle
// among those the index finds for it.
void expect_in_step(const std::filesystem::path& path, const std::vector<std::string>& needles) {
    // Comparing the sorted ids catches a row missing from the index, a document left behind by a
    // deleted row, and a row indexed twice.
    EXPECT_EQ(query_rows(path, "SELECT resource_id FROM resource_search_docs ORDER BY resource_id"),
              query_rows(path, "SELECT resource_id FROM resource_state ORDER BY resource_id"));
    for (const auto& needle : needles) {
        SCOPED_TRACE(needle);
        const auto found = candidates(path, needle);
        const auto held = holding(path, needle);
        // std::includes needs sorted ranges, which the two sets give. A superset is enough for
        // longer needles, because the terms may stand apart in the text: "abc bcd" matches both
        // terms of abcd without holding abcd.
        EXPECT_TRUE(std::includes(found.begin(), found.end(), held.begin(), held.end()));
        // Needles of three characters are exactly what the index knows.
        if (needle.size() == 3) {
            // size() counts bytes, so a needle such as afé, three characters in four bytes, gets
            // only the superset check above.
            EXPECT_EQ(found, held);
        }
    }
}

std::string document(const std::vector<NativeResource>& resources) {
    return document_of(R"("receiver_id":"receiver-1",)", resources);
}

TEST(ResourceSearch, FollowsEveryWriteOfTheRows) {
    ScratchFolder scratch;
    const auto path = scratch / "index.sqlite3";
    // The capitals in Beach.JPG matter: the lower-case needle beach has to find this row, so
    // search_text must hold the name in lower case.
    auto beach = resource("r1");
    beach.filename = "Beach.JPG";
    ASSERT_TRUE(write_receiver_database_payload(path, document({beach, resource("r2"), resource("r3")})));
    // The needles cover text present from the start, text that appears through a later write
    // (sunset, r9.) and text that no row holds (zzz). Checking the same list after each write
    // shows stale entries as well as missing ones.
    const std::vector<std::string> needles = {"beach", "bea", "img", "r2.", "zzz", "sunset", "set", "r9.", "_r3"};
    expect_in_step(path, needles);
    EXPECT_EQ(candidates(path, "beach"), (std::set<std::string>{"r1"}));

    // The writes build on each other, so their order matters. An empty SQL text stands for writing
    // the whole document again, this time with r1 under its default name, so beach has to
    // disappear from the index.
    const std::vector<std::pair<std::string, std::string>> writes = {
        {"rewritten whole", ""},
        {"text changed", "UPDATE resource_state SET search_text = 'sunset' WHERE resource_id = 'r1'"},
        {"other columns changed", "UPDATE resource_state SET status = 'verified', size = 1"},
        {"id changed", "UPDATE resource_state SET resource_id = 'r9' WHERE resource_id = 'r2'"},
        {"deleted", "DELETE FROM resource_state WHERE resource_id = 'r3'"},
        {"inserted", "INSERT INTO resource_state (resource_id, payload, status, received_bytes, size, updated_at, "
                     "search_text) VALUES ('r4', '{}', 'pending', 0, 0, '', 'img_r9.heic')"},
    };
    for (const auto& [name, sql] : writes) {
        SCOPED_TRACE(name);
        if (sql.empty()) {
            ASSERT_TRUE(write_receiver_database_payload(path, document({resource("r1"), resource("r2"), resource("r3")})));
        } else {
            run_sql(path, sql);
        }
        // The check runs after each single write, so a step that breaks the index is named by the
        // trace instead of being hidden by a later one.
        expect_in_step(path, needles);
    }
    EXPECT_EQ(candidates(path, "sunset"), (std::set<std::string>{"r1"}));
    EXPECT_EQ(candidates(path, "r2."), (std::set<std::string>{"r9"}));  // the renamed row keeps its text
    // The id r9 now belongs to the former r2, whose text still says r2. Only r4 was inserted with
    // a text containing r9., so a match on ids instead of text would fail here.
    EXPECT_EQ(candidates(path, "r9."), (std::set<std::string>{"r4"}));
}

TEST(ResourceSearch, VersionFiveStoreIsIndexedOnUpgradeAndKeepsEveryRow) {
    ScratchFolder scratch;
    const auto path = scratch / "index.sqlite3";
    auto cafe = resource("r1");
    // The é takes two bytes in UTF-8, so the upgrade is also tested on text where bytes and
    // characters differ.
    cafe.filename = "Café.heic";
    ASSERT_TRUE(write_receiver_database_payload(path, document({cafe, resource("r2"), resource("r3")})));
    // The same store as version 5 left it: no search index.
    run_sql(path,
            "DROP TRIGGER resource_search_insert; DROP TRIGGER resource_search_delete; DROP TRIGGER "
            "resource_search_update; DROP TABLE resource_search; DROP TABLE resource_search_docs; "
            "PRAGMA user_version = 5;");
    // These copies are taken after the version is set back and before the store is opened again,
    // so the comparisons below span the upgrade itself.
    const auto rows_before = query_rows(path, "SELECT * FROM resource_state ORDER BY resource_id");
    const auto base_before = query_rows(path, "SELECT payload FROM receiver_state");
    const auto totals_before = query_rows(path, "SELECT * FROM resource_totals");

    // Opening is the whole upgrade: no row is written between the copies and the checks.
    ASSERT_TRUE(open_receiver_database(path));
    EXPECT_EQ(query_one(path, "PRAGMA user_version"), std::to_string(receiver_schema_version));
    EXPECT_EQ(query_rows(path, "SELECT * FROM resource_state ORDER BY resource_id"), rows_before);
    EXPECT_EQ(query_rows(path, "SELECT payload FROM receiver_state"), base_before);
    EXPECT_EQ(query_rows(path, "SELECT * FROM resource_totals"), totals_before);
    // Here the index was filled from rows that already existed, not by triggers following writes,
    // and it has to meet the same rule.
    expect_in_step(path, {"café", "afé", "img", "r2.", "zzz"});
    EXPECT_EQ(candidates(path, "café"), (std::set<std::string>{"r1"}));

    // Opening again finds the upgrade done and leaves the index as it is.
    const auto index_before = query_rows(path, "SELECT * FROM resource_search_docs ORDER BY doc");
    ASSERT_TRUE(open_receiver_database(path));
    EXPECT_EQ(query_rows(path, "SELECT * FROM resource_search_docs ORDER BY doc"), index_before);
}

}  // namespace
}  // namespace kestrova::native_receiver
