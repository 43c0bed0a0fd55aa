#include "native_receiver/store/resource_search.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/utf8.hpp"

namespace kestrova::native_receiver {
namespace {

// Contentless: the text is in `resource_state` already, and a search reads it there to check
// each row it finds. Case-sensitive, as the search text is already lower-cased where it folds
// (ASCII only), and a search compares bytes. Row ids only (detail=none): the index narrows the
// rows down, it never decides a match.
constexpr std::string_view create_tables_sql = R"(CREATE TABLE IF NOT EXISTS resource_search_docs (
    doc INTEGER PRIMARY KEY,
    resource_id TEXT NOT NULL UNIQUE
) STRICT;
CREATE VIRTUAL TABLE IF NOT EXISTS resource_search USING fts5(search_text, content='', tokenize='trigram case_sensitive 1', detail=none, columnsize=0);)";

// A contentless index forgets a row only when given the text it was given for it, which the
// triggers have as OLD.search_text.
constexpr std::string_view add_sql =
    "INSERT INTO resource_search_docs (resource_id) VALUES ({0}.resource_id); "
    "INSERT INTO resource_search (rowid, search_text) SELECT doc, {0}.search_text FROM resource_search_docs "
    "WHERE resource_id = {0}.resource_id;";
constexpr std::string_view take_sql =
    "INSERT INTO resource_search (resource_search, rowid, search_text) SELECT 'delete', doc, {0}.search_text "
    "FROM resource_search_docs WHERE resource_id = {0}.resource_id; "
    "DELETE FROM resource_search_docs WHERE resource_id = {0}.resource_id;";

std::string create_triggers_sql() {
    const std::string add = fmt::format(fmt::runtime(add_sql), "NEW");
    const std::string take = fmt::format(fmt::runtime(take_sql), "OLD");
    // Saves rewrite every column of a row; its text seldom changes, and then alone costs work.
    return fmt::format(
        "CREATE TRIGGER IF NOT EXISTS resource_search_insert AFTER INSERT ON resource_state BEGIN {0} END;\n"
        "CREATE TRIGGER IF NOT EXISTS resource_search_delete AFTER DELETE ON resource_state BEGIN {1} END;\n"
        "CREATE TRIGGER IF NOT EXISTS resource_search_update AFTER UPDATE OF resource_id, search_text ON "
        "resource_state WHEN OLD.resource_id IS NOT NEW.resource_id OR OLD.search_text IS NOT NEW.search_text "
        "BEGIN {1} {0} END;\n",
        add, take);
}

constexpr std::string_view fill_sql =
    "DELETE FROM resource_search_docs; "
    "INSERT INTO resource_search (resource_search) VALUES ('delete-all'); "
    "INSERT INTO resource_search_docs (resource_id) SELECT resource_id FROM resource_state; "
    "INSERT INTO resource_search (rowid, search_text) SELECT d.doc, s.search_text FROM resource_search_docs d "
    "JOIN resource_state s ON s.resource_id = d.resource_id;";

std::size_t utf8_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if ((lead >> 5) == 0x6) return 2;
    if ((lead >> 4) == 0xe) return 3;
    return 4;
}

}  // namespace

Status create_resource_search(sqlite::Connection& connection) {
    const auto failed = [](const std::string& cause) {
        return failure("unable to create receiver resource search index", cause);
    };
    if (auto made = connection.exec(create_tables_sql); !made) return failed(made.error());
    if (auto made = connection.exec(create_triggers_sql()); !made) return failed(made.error());
    if (auto filled = connection.exec(fill_sql); !filled) return failed(filled.error());
    return {};
}

std::vector<std::string> resource_search_terms(std::string_view needle) {
    std::vector<std::string> terms;
    if (!is_valid_utf8(needle) || needle.find('\0') != std::string_view::npos) return terms;
    std::vector<std::size_t> starts;
    for (std::size_t at = 0; at < needle.size(); at += utf8_length(static_cast<unsigned char>(needle[at]))) {
        starts.push_back(at);
    }
    starts.push_back(needle.size());
    for (std::size_t i = 0; i + 3 < starts.size(); ++i) {
        std::string term = "\"";
        for (const char c : needle.substr(starts[i], starts[i + 3] - starts[i])) {
            term += c;
            if (c == '"') term += '"';
        }
        term += '"';
        if (std::find(terms.begin(), terms.end(), term) == terms.end()) terms.push_back(std::move(term));
    }
    return terms;
}

Result<std::int64_t> count_resource_search_candidates(sqlite::Connection& connection, const std::string& match,
                                                      std::int64_t cap) {
    auto statement = connection.prepare(
        "SELECT count(*) FROM (SELECT 1 FROM resource_search WHERE resource_search MATCH ?1 LIMIT ?2)");
    if (!statement) return fail(std::move(statement.error()));
    Status bound = statement->bind_text(1, match);
    if (bound) bound = statement->bind_int64(2, cap + 1);
    if (!bound) return fail(std::move(bound.error()));
    auto row = statement->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) return fail("no count was returned");
    return statement->column_int64(0);
}

}  // namespace kestrova::native_receiver
