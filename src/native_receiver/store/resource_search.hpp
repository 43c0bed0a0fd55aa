#pragma once
// The search index of the resource rows: every run of three characters of each row's
// `search_text`, in an FTS5 trigram index that SQLite keeps by triggers on `resource_state`
// inside the transaction of every write. A search for a text of three characters or more then
// starts from the rows that hold its rarest runs instead of reading every row's text; the rows it
// finds are a superset of the matches, which the search itself narrows down exactly.
//
// The index refers to its rows through `resource_search_docs`, whose document number is an
// INTEGER PRIMARY KEY of its own: the implicit row ids of `resource_state` may be renumbered by
// a VACUUM, which would leave an index keyed by them pointing at the wrong rows.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "native_receiver/store/sqlite.hpp"

namespace kestrova::native_receiver {

// The schema version that added the search index.
inline constexpr std::int64_t resource_search_schema_version = 7;

// The index tables and their triggers, then the index filled from the rows. A step of opening a
// store below version 7, inside the caller's transaction. Error: "unable to create receiver
// resource search index: {}".
Status create_resource_search(sqlite::Connection& connection);

// The distinct runs of three characters of `needle`, each as an FTS5 string of one token, in
// the order they first occur. Empty when the index cannot answer for the needle: fewer than
// three characters, not UTF-8, or a NUL (which the index does not see as the rows hold it).
std::vector<std::string> resource_search_terms(std::string_view needle);

// The number of indexed rows that hold every term of `match` (terms joined with " AND "), or
// `cap` + 1 when there are more than `cap`: the cost is bounded by the cap, not by the rows.
// The error is SQLite's message.
Result<std::int64_t> count_resource_search_candidates(sqlite::Connection& connection, const std::string& match,
                                                      std::int64_t cap);

// The select of the resource ids whose indexed text holds every term of the match bound at its
// only parameter, for a common table expression.
inline constexpr std::string_view resource_search_candidates_sql =
    "SELECT d.resource_id FROM resource_search JOIN resource_search_docs d ON d.doc = resource_search.rowid "
    "WHERE resource_search MATCH ?";

}  // namespace kestrova::native_receiver
