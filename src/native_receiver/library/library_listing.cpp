#include "native_receiver/library/library_listing.hpp"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "common/json_writer.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"
#include "native_receiver/core/status_ledger.hpp"
#include "native_receiver/library/library_cursor.hpp"
#include "native_receiver/library/library_item.hpp"
#include "native_receiver/server/http_message.hpp"
#include "native_receiver/server/http_numbers.hpp"
#include "native_receiver/store/read_connections.hpp"
#include "native_receiver/store/resource_marks.hpp"
#include "native_receiver/store/resource_search.hpp"
#include "native_receiver/store/resource_totals.hpp"
#include "native_receiver/store/sqlite.hpp"

namespace kestrova::native_receiver::library {
namespace {

using Json = nlohmann::json;
using Parameter = std::variant<std::string, std::int64_t>;

// Conditions and their parameters in one order, so positional parameters line up. Each
// condition also has its form over the store's running totals (resource_totals.hpp), where the
// count can be read without a pass over the rows; a search has none.
struct Conditions {
    std::vector<std::string> clauses;
    std::vector<Parameter> parameters;
    std::vector<std::string> totals_clauses;
    std::vector<std::string> totals_parameters;
    bool countable_from_totals = true;

    void add(std::string clause, std::vector<Parameter> bound = {}) {
        clauses.push_back(std::move(clause));
        for (auto& parameter : bound) parameters.push_back(std::move(parameter));
    }
    void add_counted(std::string clause, std::vector<std::string> bound, std::string totals_clause,
                     std::vector<std::string> totals_bound) {
        std::vector<Parameter> row_bound(bound.begin(), bound.end());
        add(std::move(clause), std::move(row_bound));
        totals_clauses.push_back(std::move(totals_clause));
        for (auto& parameter : totals_bound) totals_parameters.push_back(std::move(parameter));
    }
    std::string where() const { return joined(clauses, " WHERE "); }
    std::string totals_where() const { return joined(totals_clauses, ""); }

private:
    static std::string joined(const std::vector<std::string>& parts, std::string_view lead) {
        if (parts.empty()) return {};
        std::string text(lead);
        for (std::size_t i = 0; i < parts.size(); ++i) {
            if (i > 0) text += " AND ";
            text += parts[i];
        }
        return text;
    }
};

enum class Order { date, size, received };

Order order_of(std::string_view sort) {
    if (sort == "size") return Order::size;
    if (sort == "received") return Order::received;
    return Order::date;
}

std::string_view sort_column(Order order) {
    switch (order) {
        case Order::size: return "size";
        case Order::received: return "updated_at";
        case Order::date: break;
    }
    return "captured_sort";
}

std::string_view order_by(Order order) {
    switch (order) {
        case Order::size: return "size DESC, updated_at DESC, resource_id ASC";
        case Order::received: return "updated_at DESC, resource_id ASC";
        case Order::date: break;
    }
    return "captured_sort DESC, updated_at DESC, resource_id ASC";
}

// The same order by the page query's columns (sort column 5, updated_at 6, resource_id 7), for
// a compound select.
std::string_view order_by_position(Order order) {
    return order == Order::received ? "5 DESC, 7 ASC" : "5 DESC, 6 DESC, 7 ASC";
}

// Every filter, or every one but the device (`with_device` false), which a page may read from a
// walk of the device's index per device id (see page_source).
Conditions filters(const LibraryResourcesQuery& query, bool with_device) {
    const std::string legacy(LEGACY_IMPORT_UPLOAD_ID);
    Conditions conditions;
    if (query.status) conditions.add_counted("status = ?", {*query.status}, "status = ?", {*query.status});
    if (query.device_presence) {
        const std::string& presence = *query.device_presence;
        if (presence == "computer_only") {
            // The phone never sees this view: it is what only the computer still holds.
            if (query.desktop) {
                conditions.add_counted("status = 'verified' AND stored = 1 AND (removed = 1 OR upload_id = ?)", {legacy},
                                       "status = 'verified' AND stored = 1 AND (removed = 1 OR legacy_import = 1)", {});
            }
        } else if (presence == "present" || presence == "removed") {
            const std::string clause = presence == "present" ? "removed = 0" : "removed = 1";
            conditions.add_counted(clause, {}, clause, {});
            if (query.desktop) conditions.add_counted("upload_id <> ?", {legacy}, "legacy_import = 0", {});
        }
    }
    if (query.kind) conditions.add_counted("resource_kind = ?", {*query.kind}, "resource_kind = ?", {*query.kind});
    // Media found in the folder belong to no phone, so every device's listing shows them.
    if (query.device_id && with_device) {
        conditions.add_counted("(device_id = ? OR device_id = ?)", {*query.device_id, legacy},
                               "(device_id = ? OR device_id = ?)", {*query.device_id, legacy});
    }
    if (query.query) {
        const std::string_view needle = trim(*query.query);
        if (!needle.empty()) {
            // instr's answer, found without its counting of characters; a text that is not
            // UTF-8 is left to instr itself, which only matches at character starts.
            conditions.add(is_valid_utf8(needle) ? "contains_text(search_text, ?)" : "instr(search_text, ?) > 0",
                           {ascii_lowercase(needle)});
            conditions.countable_from_totals = false;
        }
    }
    return conditions;
}

// A size cursor's `primary` as the integer it must be.
Result<std::int64_t> cursor_size(const LibraryResourceCursor& cursor) {
    std::int64_t size = 0;
    std::string_view text = cursor.primary;
    if (text.size() > 1 && text.front() == '+' && text[1] != '-') text.remove_prefix(1);
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), size);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
        return fail(std::string("library resource cursor contains an invalid size"));
    }
    return size;
}

// The keyset condition after the cursor's row (or from it, `inclusive`). The leading bound on
// the first sort column is implied by the rest; it lets SQLite start the index walk at the
// cursor instead of filtering every row before it.
Result<Conditions> keyset(Order order, const LibraryResourceCursor& cursor, bool inclusive = false) {
    const std::string_view last = inclusive ? ">=" : ">";
    Conditions conditions;
    switch (order) {
        case Order::received:
            conditions.add(fmt::format("updated_at <= ? AND (updated_at < ? OR (updated_at = ? AND resource_id {} ?))", last),
                           {cursor.primary, cursor.primary, cursor.primary, cursor.resource_id});
            break;
        case Order::size: {
            auto parsed = cursor_size(cursor);
            if (!parsed) return fail(std::move(parsed.error()));
            const std::int64_t size = *parsed;
            conditions.add(fmt::format("size <= ? AND (size < ? OR (size = ? AND updated_at < ?) OR "
                                       "(size = ? AND updated_at = ? AND resource_id {} ?))",
                                       last),
                           {size, size, size, cursor.secondary, size, cursor.secondary, cursor.resource_id});
            break;
        }
        case Order::date:
            conditions.add(fmt::format("captured_sort <= ? AND (captured_sort < ? OR (captured_sort = ? AND updated_at < ?) "
                                       "OR (captured_sort = ? AND updated_at = ? AND resource_id {} ?))",
                                       last),
                           {cursor.primary, cursor.primary, cursor.primary, cursor.secondary, cursor.primary,
                            cursor.secondary, cursor.resource_id});
            break;
    }
    return conditions;
}

Status bind_all(sqlite::Statement& statement, const std::vector<Parameter>& parameters) {
    int index = 1;
    for (const Parameter& parameter : parameters) {
        const Status bound = std::holds_alternative<std::string>(parameter)
                                 ? statement.bind_text(index, std::get<std::string>(parameter))
                                 : statement.bind_int64(index, std::get<std::int64_t>(parameter));
        if (!bound) return bound;
        ++index;
    }
    return {};
}

Result<std::int64_t> count_matches(sqlite::Connection& connection, const Conditions& conditions) {
    const auto failed = [](const std::string& cause) {
        return fail(fmt::format("unable to count library resources: {}", cause));
    };
    if (conditions.countable_from_totals) {
        auto total = count_resource_totals(connection, conditions.totals_where(), conditions.totals_parameters);
        if (!total) return failed(total.error());
        return *total;
    }
    auto statement = connection.prepare("SELECT COUNT(*) FROM resource_state" + conditions.where());
    if (!statement) return failed(statement.error());
    if (auto bound = bind_all(*statement, conditions.parameters); !bound) return failed(bound.error());
    auto row = statement->step();
    if (!row) return failed(row.error());
    if (!*row) return failed("no count was returned");
    return statement->column_int64(0);
}

// The row's value of the sort column as the cursor holds it.
std::string sort_value_text(const sqlite::Statement& statement, int column) {
    switch (statement.column_type(column)) {
        case sqlite::ColumnType::integer: return std::to_string(statement.column_int64(column));
        case sqlite::ColumnType::text: return std::string(statement.column_text(column));
        default: return {};
    }
}

std::uint64_t effective_limit(std::uint64_t limit) { return std::clamp<std::uint64_t>(limit, 1, LIBRARY_MAX_LIMIT); }

// The filters with an index of their own in each order (receiver_database.cpp): the filter's
// column first, then the order's columns, so that the filter's rows are one range in the order.
enum class IndexedFilter { none, status, removed, kind, device };

std::string_view index_name_part(IndexedFilter filter) {
    switch (filter) {
        case IndexedFilter::status: return "status";
        case IndexedFilter::removed: return "removed";
        case IndexedFilter::kind: return "kind";
        case IndexedFilter::device: return "device";
        case IndexedFilter::none: break;
    }
    return {};
}

std::string_view order_name(Order order) {
    switch (order) {
        case Order::size: return "size";
        case Order::received: return "received";
        case Order::date: break;
    }
    return "date";
}

// The index a page walks, and a condition that the page's filters imply where the store holds
// no row that tells them apart, which lets that index be walked.
struct WalkedIndex {
    IndexedFilter filter = IndexedFilter::none;
    std::string implied;
};

// The indexes a page can walk, in the order it tries them. A walk passes the filter's rows in
// the page's order and stops after the page, so it passes at most the rows that filter keeps:
// of the filters with an index, the ones that keep fewer rows (counted from the store's totals,
// without a pass over the rows) come first. None without such a filter.
Result<std::vector<WalkedIndex>> walked_indexes(sqlite::Connection& connection, const LibraryResourcesQuery& query) {
    const auto failed = [](const std::string& cause) {
        return fail(fmt::format("unable to count library resources: {}", cause));
    };
    struct Candidate {
        IndexedFilter filter;
        std::string totals_clause;
        std::vector<std::string> parameters;
        std::string implied;
    };
    std::vector<Candidate> candidates;
    if (query.status) candidates.push_back({IndexedFilter::status, "status = ?", {*query.status}, {}});
    if (query.device_presence) {
        const std::string& presence = *query.device_presence;
        if (presence == "computer_only" && query.desktop) {
            // The files the phone no longer has, plus the imported media. Without imported media
            // these are only the removed ones, which the removed flag's index holds together.
            auto imported = count_resource_totals(connection, "legacy_import = 1", {});
            if (!imported) return failed(imported.error());
            if (*imported == 0) {
                candidates.push_back({IndexedFilter::removed, "status = 'verified' AND stored = 1 AND removed = 1", {},
                                      "removed = 1"});
            } else {
                candidates.push_back({IndexedFilter::status, "status = 'verified'", {}, {}});
            }
        } else if (presence == "present" || presence == "removed") {
            candidates.push_back({IndexedFilter::removed, presence == "present" ? "removed = 0" : "removed = 1", {}, {}});
        }
    }
    if (query.kind) candidates.push_back({IndexedFilter::kind, "resource_kind = ?", {*query.kind}, {}});
    if (query.device_id) {
        candidates.push_back({IndexedFilter::device,
                              "(device_id = ? OR device_id = ?)",
                              {*query.device_id, std::string(LEGACY_IMPORT_UPLOAD_ID)},
                              {}});
    }
    std::vector<std::pair<std::int64_t, const Candidate*>> ranked;
    for (const Candidate& candidate : candidates) {
        std::int64_t rows = 0;
        if (candidates.size() > 1) {
            auto counted = count_resource_totals(connection, candidate.totals_clause, candidate.parameters);
            if (!counted) return failed(counted.error());
            rows = *counted;
        }
        ranked.emplace_back(rows, &candidate);
    }
    std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<WalkedIndex> walked;
    for (const auto& [rows, candidate] : ranked) walked.push_back(WalkedIndex{candidate->filter, candidate->implied});
    return walked;
}

// A filter that keeps few rows can still keep its page's rows far down the order, when another
// filter of the page turns down the rows of its start (a device's photos in size order come
// after its videos). With several indexes to walk, each is first walked on this much work of
// SQLite's (a few thousand rows passed, a few milliseconds), the next one taken when it runs
// out, and the first one walked to its end when every one did.
constexpr std::uint64_t WALK_BUDGET_OPERATIONS = 20'000;

// Where a page's rows are read: the table, through the walked filter's index when there is
// one. A walked device filter is read as one walk of the device's index per device id, for the
// device and for the media imported from the folder, merged: the same rows in the same order
// as the one condition on both ids, without sorting them all.
struct PageSource {
    std::string table = "resource_state";
    std::string implied;               // one more condition of every walk, or none
    std::vector<std::string> devices;  // one walk each; none: the device is a filter like any other
};

PageSource page_source(const LibraryResourcesQuery& query, Order order, const WalkedIndex& walked) {
    PageSource source;
    if (walked.filter == IndexedFilter::none) return source;
    source.table = fmt::format("resource_state INDEXED BY resource_state_{}_{}_idx", index_name_part(walked.filter),
                               order_name(order));
    source.implied = walked.implied;
    if (walked.filter == IndexedFilter::device && query.device_id) {
        const std::string legacy(LEGACY_IMPORT_UPLOAD_ID);
        source.devices.push_back(*query.device_id);
        if (*query.device_id != legacy) source.devices.push_back(legacy);
    }
    return source;
}

// The page's select with its parameters, `columns` from the rows that match the filters plus
// `after` (a keyset condition, or none), in the order.
struct PageSql {
    std::string sql;
    std::vector<Parameter> parameters;
};

PageSql page_sql(std::string_view columns, const LibraryResourcesQuery& query, Order order,
                 const Conditions* after, const PageSource& source) {
    PageSql out;
    const auto select = [&](const std::string* device) {
        Conditions conditions = filters(query, device == nullptr);
        if (device) conditions.add("device_id = ?", {*device});
        if (!source.implied.empty()) conditions.add(source.implied);
        if (after) conditions.add(after->clauses.front(), after->parameters);
        out.parameters.insert(out.parameters.end(), conditions.parameters.begin(), conditions.parameters.end());
        return fmt::format("SELECT {} FROM {}{}", columns, source.table, conditions.where());
    };
    if (source.devices.size() > 1) {
        out.sql = fmt::format("{} UNION ALL {} ORDER BY {}", select(&source.devices[0]), select(&source.devices[1]),
                              order_by_position(order));
    } else {
        out.sql = fmt::format("{} ORDER BY {}", select(source.devices.empty() ? nullptr : &source.devices[0]),
                              order_by(order));
    }
    return out;
}

// Offsets further than this are found by walking only the order's index to the row before the
// page, which then starts after that row like a cursor page: the skipped rows are never read.
constexpr std::uint64_t WALKED_OFFSET = 1000;

ResourceOrder marked_order(Order order) {
    switch (order) {
        case Order::size: return ResourceOrder::size;
        case Order::received: return ResourceOrder::received;
        case Order::date: break;
    }
    return ResourceOrder::date;
}

// The row at `skipped` (from 0) of the filtered order from `start` (inclusive; none: the first
// row), as a cursor; none past the last row, read from `source`.
Result<std::optional<LibraryResourceCursor>> walk_to_row(sqlite::Connection& connection,
                                                         const LibraryResourcesQuery& query, Order order,
                                                         const std::string& sort, const Conditions* start,
                                                         std::uint64_t skipped, const PageSource& source) {
    const auto failed = [](const std::string& cause) {
        return fail(fmt::format("unable to query library resources: {}", cause));
    };
    PageSql walk = page_sql(fmt::format("NULL, NULL, NULL, NULL, {}, updated_at, resource_id", sort_column(order)),
                            query, order, start, source);
    walk.sql += " LIMIT 1 OFFSET ?";
    constexpr auto max_offset = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    walk.parameters.emplace_back(static_cast<std::int64_t>(std::min(skipped, max_offset)));
    auto statement = connection.prepare(walk.sql);
    if (!statement) return fail(fmt::format("unable to prepare library resource query: {}", statement.error()));
    if (auto bound = bind_all(*statement, walk.parameters); !bound) return failed(bound.error());
    auto row = statement->step();
    if (!row) return failed(row.error());
    if (!*row) return std::optional<LibraryResourceCursor>();
    LibraryResourceCursor position;
    position.sort = sort;
    position.primary = sort_value_text(*statement, 4);
    if (order != Order::received) position.secondary = std::string(statement->column_text(5));
    position.resource_id = std::string(statement->column_text(6));
    return std::optional<LibraryResourceCursor>(std::move(position));
}

// The row of the filtered order just before `offset`, as a cursor; none past the last row.
// Where the store's marks count the filter (every filter but a device and a search), the walk
// starts at the last mark before the row and passes fewer rows than one range holds.
Result<std::optional<LibraryResourceCursor>> row_before_offset(sqlite::Connection& connection,
                                                               const LibraryResourcesQuery& query, Order order,
                                                               const std::string& sort, std::uint64_t offset,
                                                               const PageSource& source) {
    constexpr auto max_position = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    const Conditions conditions = filters(query, true);
    if (query.device_id || !conditions.countable_from_totals) {
        return walk_to_row(connection, query, order, sort, nullptr, offset - 1, source);
    }
    auto marked = find_marked_start(connection, marked_order(order), conditions.totals_where(),
                                    conditions.totals_parameters,
                                    static_cast<std::int64_t>(std::min(offset - 1, max_position)));
    if (!marked) return fail(fmt::format("unable to query library resources: {}", marked.error()));
    if (!*marked) return std::optional<LibraryResourceCursor>();
    std::optional<Conditions> start;
    if ((*marked)->key) {
        LibraryResourceCursor mark;
        mark.sort = sort;
        mark.primary = (*marked)->key->sort_value;
        mark.secondary = (*marked)->key->updated_at;
        mark.resource_id = (*marked)->key->resource_id;
        auto condition = keyset(order, mark, true);
        if (!condition) return fail(std::move(condition.error()));
        start = std::move(*condition);
    }
    // The row lies within one range of the order's own index, the one the marks count: that
    // index is walked from the mark, however few rows the filter keeps.
    PageSource ordered;
    if (order == Order::size) ordered.table = "resource_state INDEXED BY resource_state_size_idx";
    if (order == Order::received) ordered.table = "resource_state INDEXED BY resource_state_received_idx";
    auto found = walk_to_row(connection, query, order, sort, start ? &*start : nullptr,
                             static_cast<std::uint64_t>((*marked)->skipped), ordered);
    if (!found || *found) return found;
    // The marks promised a row the walk did not find: only counts changed behind the store's
    // triggers do that. The whole walk still gives the right page.
    return walk_to_row(connection, query, order, sort, nullptr, offset - 1, source);
}

// One page as the store holds it, count and rows from one snapshot.
struct ListedRow {
    NativeResource resource;
    bool removed = false;
    std::string device_id;
    std::string device_name;
};

struct ListedPage {
    std::string sort;
    std::uint64_t limit = 0;
    std::int64_t total = 0;
    std::vector<ListedRow> rows;
    LibraryResourceCursor last;  // the position of the last row
    std::string next_cursor;     // `last` encoded; empty without rows
    std::uint64_t legacy_import_count = 0;
};

// The page's item from the current row of a statement over the page query's columns.
Status add_listed_row(ListedPage& page, const sqlite::Statement& statement, Order order) {
    LibraryResourceCursor& position = page.last;
    position.resource_id.assign(statement.column_text(6));
    position.primary = sort_value_text(statement, 4);
    if (order != Order::received) position.secondary.assign(statement.column_text(5));
    if (page.rows.empty()) position.sort = page.sort;

    auto resource = read_native_resource(statement.column_text(0));
    if (!resource) {
        return fail(fmt::format("receiver resource {} is damaged: {}", position.resource_id, resource.error()));
    }
    if (auto encodable = check_library_resource_cursor(position); !encodable) return encodable;
    if (resource->upload_id == LEGACY_IMPORT_UPLOAD_ID) ++page.legacy_import_count;
    page.rows.push_back(ListedRow{std::move(*resource), statement.column_int64(1) != 0,
                                  std::string(statement.column_text(2)), std::string(statement.column_text(3))});
    return {};
}

// A search through the search index (resource_search.hpp) costs a few reads per row it finds;
// reading every row's text costs a fraction of that per row of the library. The index is used
// while the rows found by its rarest terms are at most this share of the library (and always
// for up to SEARCHED_FEW rows).
constexpr std::int64_t SEARCHED_SHARE = 10;
constexpr std::int64_t SEARCHED_FEW = 1000;
// Terms looked up to find the rarest, and terms of those searched together.
constexpr std::size_t PROBED_TERMS = 16;
constexpr std::size_t SEARCHED_TERMS = 3;

// The index's match for the query's search, when the index answers it cheaper than a read of
// every row; none for every other search and for no search.
Result<std::optional<std::string>> indexed_search(sqlite::Connection& connection, const LibraryResourcesQuery& query) {
    const auto failed = [](const std::string& cause) {
        return fail(fmt::format("unable to count library resources: {}", cause));
    };
    if (!query.query) return std::optional<std::string>();
    const std::string_view needle = trim(*query.query);
    if (needle.empty()) return std::optional<std::string>();
    std::vector<std::string> terms = resource_search_terms(ascii_lowercase(needle));
    if (terms.empty()) return std::optional<std::string>();
    if (terms.size() > PROBED_TERMS) {
        // Spread over the needle: any of its terms narrows the rows down correctly.
        std::vector<std::string> spread;
        for (std::size_t i = 0; i < PROBED_TERMS; ++i) spread.push_back(terms[i * terms.size() / PROBED_TERMS]);
        terms = std::move(spread);
    }
    auto rows = count_resource_totals(connection, "", {});
    if (!rows) return failed(rows.error());
    const std::int64_t cap = std::max(SEARCHED_FEW, *rows / SEARCHED_SHARE);

    std::vector<std::pair<std::int64_t, std::string>> counted;
    for (auto& term : terms) {
        auto found = count_resource_search_candidates(connection, term, cap);
        if (!found) return failed(found.error());
        counted.emplace_back(*found, std::move(term));
    }
    std::stable_sort(counted.begin(), counted.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    if (counted.front().first > cap) return std::optional<std::string>();
    // A term most rows hold narrows little and costs a walk of its long list of rows.
    std::string match = counted.front().second;
    for (std::size_t i = 1; i < std::min(SEARCHED_TERMS, counted.size()) && counted[i].first <= cap; ++i) {
        match += " AND " + counted[i].second;
    }
    return std::optional<std::string>(std::move(match));
}

// A row the index found that passed every filter, with its place in the order.
struct Found {
    std::int64_t row = 0;
    std::int64_t size = 0;
    std::string primary;  // the sort column's text (date and received order)
    std::string updated_at;
    std::string resource_id;
};

// Whether `a` comes before `b` in the order; as ORDER BY compares (BINARY texts, integers).
bool comes_before(Order order, const Found& a, const Found& b) {
    switch (order) {
        case Order::size:
            if (a.size != b.size) return a.size > b.size;
            break;
        case Order::received:
            if (a.primary != b.primary) return a.primary > b.primary;
            return a.resource_id < b.resource_id;
        case Order::date:
            if (a.primary != b.primary) return a.primary > b.primary;
            break;
    }
    if (a.updated_at != b.updated_at) return a.updated_at > b.updated_at;
    return a.resource_id < b.resource_id;
}

// The page of a search the index narrows down: every row it finds is checked against all the
// filters (the search's own condition included), then ordered and paged here. Count and page
// come from the one read, and only the page's rows are read whole.
Result<ListedPage> read_indexed_page(sqlite::Connection& connection, const LibraryResourcesQuery& query, Order order,
                                     const std::optional<LibraryResourceCursor>& cursor, const std::string& match,
                                     ListedPage page) {
    const Conditions conditions = filters(query, true);
    const std::string sql = fmt::format(
        "WITH hits(hit_id) AS MATERIALIZED ({}) SELECT resource_state.rowid, {}, updated_at, resource_id FROM hits "
        "CROSS JOIN resource_state ON resource_state.resource_id = hits.hit_id{}",
        resource_search_candidates_sql, sort_column(order), conditions.where());
    std::vector<Parameter> parameters{match};
    parameters.insert(parameters.end(), conditions.parameters.begin(), conditions.parameters.end());

    std::vector<Found> found;
    {
        auto statement = connection.prepare(sql);
        if (!statement) return fail(fmt::format("unable to prepare library resource query: {}", statement.error()));
        if (auto bound = bind_all(*statement, parameters); !bound) {
            return fail(fmt::format("unable to count library resources: {}", bound.error()));
        }
        for (;;) {
            auto row = statement->step();
            if (!row) return fail(fmt::format("unable to count library resources: {}", row.error()));
            if (!*row) break;
            Found entry;
            entry.row = statement->column_int64(0);
            if (order == Order::size) {
                entry.size = statement->column_int64(1);
            } else {
                entry.primary = std::string(statement->column_text(1));
            }
            entry.updated_at = std::string(statement->column_text(2));
            entry.resource_id = std::string(statement->column_text(3));
            found.push_back(std::move(entry));
        }
    }
    page.total = static_cast<std::int64_t>(found.size());
    std::sort(found.begin(), found.end(), [order](const Found& a, const Found& b) { return comes_before(order, a, b); });

    std::size_t start = 0;
    if (cursor) {
        // The cursor's row as a row of the order: the page begins right after it.
        Found position;
        if (order == Order::size) {
            auto size = cursor_size(*cursor);
            if (!size) return fail(std::move(size.error()));
            position.size = *size;
            position.updated_at = cursor->secondary;
        } else if (order == Order::received) {
            position.primary = cursor->primary;
        } else {
            position.primary = cursor->primary;
            position.updated_at = cursor->secondary;
        }
        position.resource_id = cursor->resource_id;
        start = static_cast<std::size_t>(
            std::upper_bound(found.begin(), found.end(), position,
                             [order](const Found& a, const Found& b) { return comes_before(order, a, b); }) -
            found.begin());
    } else {
        start = static_cast<std::size_t>(std::min<std::uint64_t>(query.offset, found.size()));
    }
    const std::size_t end = start + std::min<std::size_t>(page.limit, found.size() - start);

    auto statement = connection.prepare(
        fmt::format("SELECT payload, removed, device_id, device_name, {}, updated_at, resource_id FROM resource_state "
                    "WHERE rowid = ?",
                    sort_column(order)));
    if (!statement) return fail(fmt::format("unable to prepare library resource query: {}", statement.error()));
    for (std::size_t i = start; i < end; ++i) {
        statement->reset();
        if (auto bound = statement->bind_int64(1, found[i].row); !bound) {
            return fail(fmt::format("unable to query library resources: {}", bound.error()));
        }
        auto row = statement->step();
        if (!row) return fail(fmt::format("unable to read library resource row: {}", row.error()));
        if (!*row) return fail(fmt::format("unable to read library resource row: {}", "the row is gone"));
        if (auto added = add_listed_row(page, *statement, order); !added) return fail(std::move(added.error()));
    }
    return page;
}

Result<ListedPage> read_page_rows(ReceiverReadConnections& readers, const std::filesystem::path& store_path,
                                  const LibraryResourcesQuery& query) {
    ListedPage page;
    page.sort = query.sort.value_or("date");
    const Order order = order_of(page.sort);
    page.limit = effective_limit(query.limit);

    std::optional<LibraryResourceCursor> cursor;
    if (query.cursor) {
        auto decoded = decode_library_resource_cursor(*query.cursor);
        if (!decoded) return fail(std::move(decoded.error()));
        // A cursor of another order means nothing here: page by offset instead.
        if (decoded->sort == page.sort) cursor = std::move(*decoded);
    }

    auto lease = readers.lease(store_path);
    if (!lease) return fail(std::move(lease.error()));
    sqlite::Connection& connection = lease->connection();
    // The count and the page from one snapshot, while writers go on.
    auto snapshot = sqlite::ReadTransaction::begin(connection);
    if (!snapshot) return fail(fmt::format("unable to count library resources: {}", snapshot.error()));

    auto match = indexed_search(connection, query);
    if (!match) return fail(std::move(match.error()));
    if (*match) return read_indexed_page(connection, query, order, cursor, **match, std::move(page));

    auto total = count_matches(connection, filters(query, true));
    if (!total) return fail(std::move(total.error()));
    page.total = *total;
    auto walked = walked_indexes(connection, query);
    if (!walked) return fail(std::move(walked.error()));
    const PageSource source = page_source(query, order, walked->empty() ? WalkedIndex{} : walked->front());

    std::optional<Conditions> after;
    std::optional<std::uint64_t> offset;
    if (cursor) {
        auto condition = keyset(order, *cursor);
        if (!condition) return fail(std::move(condition.error()));
        after = std::move(*condition);
    } else if (query.offset >= WALKED_OFFSET) {
        auto before = row_before_offset(connection, query, order, page.sort, query.offset, source);
        if (!before) return fail(std::move(before.error()));
        if (!*before) return page;
        auto condition = keyset(order, **before);
        if (!condition) return fail(std::move(condition.error()));
        after = std::move(*condition);
    } else {
        offset = query.offset;
    }

    // The page's rows read from `from`; false when `budget` ran out first (`out` then holds what
    // was read so far, which the next walk replaces).
    const auto read_rows = [&](const PageSource& from, const sqlite::WorkBudget* budget,
                               ListedPage& out) -> Result<bool> {
        PageSql sql = page_sql(fmt::format("payload, removed, device_id, device_name, {}, updated_at, resource_id",
                                           sort_column(order)),
                               query, order, after ? &*after : nullptr, from);
        sql.parameters.emplace_back(static_cast<std::int64_t>(out.limit));
        if (offset) {
            sql.sql += " LIMIT ? OFFSET ?";
            sql.parameters.emplace_back(static_cast<std::int64_t>(*offset));
        } else {
            sql.sql += " LIMIT ?";
        }
        auto statement = connection.prepare(sql.sql);
        if (!statement) return fail(fmt::format("unable to prepare library resource query: {}", statement.error()));
        if (auto bound = bind_all(*statement, sql.parameters); !bound) {
            return fail(fmt::format("unable to query library resources: {}", bound.error()));
        }
        for (bool first = true;; first = false) {
            auto row = statement->step();
            if (!row) {
                if (budget && budget->exhausted()) return false;
                return fail(first ? fmt::format("unable to query library resources: {}", row.error())
                                  : fmt::format("unable to read library resource row: {}", row.error()));
            }
            if (!*row) return true;
            if (auto added = add_listed_row(out, *statement, order); !added) return fail(std::move(added.error()));
        }
    };

    if (walked->size() > 1) {
        for (const WalkedIndex& index : *walked) {
            ListedPage tried = page;
            const sqlite::WorkBudget budget(connection, WALK_BUDGET_OPERATIONS);
            auto read = read_rows(&index == &walked->front() ? source : page_source(query, order, index), &budget,
                                  tried);
            if (!read) return fail(std::move(read.error()));
            if (*read) return tried;
            // SQLite keeps a read transaction through an interrupted read: the next walk is of the
            // same snapshot as the count.
            if (!connection.in_transaction()) return fail("unable to query library resources: the snapshot ended");
        }
    }
    auto read = read_rows(source, nullptr, page);
    if (!read) return fail(std::move(read.error()));
    return page;
}

// The page with the cursor after its last row.
Result<ListedPage> read_page(ReceiverReadConnections& readers, const std::filesystem::path& store_path,
                             const LibraryResourcesQuery& query) {
    auto page = read_page_rows(readers, store_path, query);
    if (!page || page->rows.empty()) return page;
    auto encoded = encode_library_resource_cursor(page->last);
    if (!encoded) return fail(std::move(encoded.error()));
    page->next_cursor = std::move(*encoded);
    return page;
}

std::string served_line(const LibraryResourcesQuery& query, const ListedPage& page) {
    return fmt::format("library_resources served status={} device_id={} total={} legacy_import={} offset={} limit={}",
                       query.status.value_or("any"), *query.device_id, page.total, page.legacy_import_count,
                       query.offset, page.limit);
}

// The answer object; `upload_of` gives a row's upload as the core holds it (or none).
Json answer_of(const LibraryResourcesQuery& query, const ListedPage& page,
               const std::function<const NativeUpload*(const std::string&)>& upload_of,
               std::string_view storage_path_pattern) {
    Json resources = Json::array();
    for (const ListedRow& row : page.rows) {
        resources.push_back(library_item_payload(row.resource, upload_of(row.resource.upload_id), storage_path_pattern,
                                                 row.removed, row.device_id, row.device_name, query.desktop));
    }
    Json answer = Json::object();
    answer["limit"] = page.limit;
    answer["next_cursor"] = page.rows.empty() ? Json(nullptr) : Json(page.next_cursor);
    answer["offset"] = query.offset;
    answer["resources"] = std::move(resources);
    answer["total"] = page.total;
    return answer;
}

// The answer's text, the bytes HttpResponse::json writes for answer_of's object, written
// straight from the rows.
std::string answer_text(const LibraryResourcesQuery& query, const ListedPage& page,
                        const std::function<const NativeUpload*(const std::string&)>& upload_of,
                        std::string_view storage_path_pattern) {
    // About what an item of a phone's usual record takes, so the text rarely grows twice.
    constexpr std::size_t ITEM_BYTES = 1536;
    json::Writer writer(json::Style::pretty);
    writer.reserve(256 + page.rows.size() * ITEM_BYTES);
    writer.begin_object();
    writer.key("limit");
    writer.unsigned_integer(page.limit);
    writer.key("next_cursor");
    if (page.rows.empty()) {
        writer.null();
    } else {
        writer.string(page.next_cursor);
    }
    writer.key("offset");
    writer.unsigned_integer(query.offset);
    writer.key("resources");
    writer.begin_array();
    for (const ListedRow& row : page.rows) {
        write_library_item(writer, row.resource, upload_of(row.resource.upload_id), storage_path_pattern, row.removed,
                           row.device_id, row.device_name, query.desktop);
    }
    writer.end_array();
    writer.key("total");
    writer.signed_integer(page.total);
    writer.end_object();
    return writer.take();
}

}  // namespace

Result<Json> library_resources_indexed(const NativeReceiverCore& core, const LibraryResourcesQuery& query) {
    auto page = read_page(*core.read_connections, core.database_path, query);
    if (!page) return fail(std::move(page.error()));
    if (query.device_id) core.append_log(served_line(query, *page));
    const auto upload_of = [&core](const std::string& id) -> const NativeUpload* {
        const auto found = core.uploads.find(id);
        return found == core.uploads.end() ? nullptr : &found->second;
    };
    return answer_of(query, *page, upload_of, core.storage_path_pattern());
}

LibraryResourcesQuery library_resources_query(const Url& url, std::string_view device) {
    LibraryResourcesQuery query;
    query.status = query_param(url, "status");
    query.device_id = query_param(url, "device_id");
    query.device_presence = query_param(url, "device_presence");
    query.kind = query_param(url, "kind");
    query.sort = query_param(url, "sort");
    query.query = query_param(url, "query");
    query.cursor = query_param(url, "cursor");
    // An unusable number (signed, not digits, too large) falls back to the default.
    if (auto limit = query_param(url, "limit")) {
        query.limit = parse_unsigned_decimal(*limit).value_or(LIBRARY_DEFAULT_LIMIT);
    }
    if (auto offset = query_param(url, "offset")) query.offset = parse_unsigned_decimal(*offset).value_or(0);
    query.desktop = device == DESKTOP_DEVICE_ID;
    return query;
}

HttpResponse library_resources_request(const SharedCore& shared, const Authorization& authorization, const Url& url) {
    LibraryResourcesQuery query;
    std::filesystem::path store_path;
    std::shared_ptr<ReceiverReadConnections> readers;
    {
        auto held = shared->lock();
        if (!held) return lock_failed();
        NativeReceiverCore& core = **held;
        auto device = require_auth(core.authorize(authorization_value(authorization)));
        if (!device) return HttpResponse::from(std::move(device.error()));
        query = library_resources_query(url, *device);
        store_path = core.database_path;
        readers = core.read_connections;
    }

    // The store is read on its own connection, outside the core mutex: a page of a large
    // library, or a search through all of it, holds up no upload and no other request.
    auto page = read_page(*readers, store_path, query);
    if (!page) return HttpResponse::from(HttpError::internal(std::move(page.error())));

    // What the items take from memory: the uploads of the page's rows and the archive rule.
    std::unordered_map<std::string, NativeUpload> uploads;
    std::string pattern;
    {
        auto held = shared->lock();
        if (!held) return lock_failed();
        const NativeReceiverCore& core = **held;
        for (const ListedRow& row : page->rows) {
            if (uploads.contains(row.resource.upload_id)) continue;
            if (const auto found = core.uploads.find(row.resource.upload_id); found != core.uploads.end()) {
                uploads.emplace(found->first, found->second);
            }
        }
        pattern = std::string(core.storage_path_pattern());
        if (query.device_id) core.append_log(served_line(query, *page));
    }
    const auto upload_of = [&uploads](const std::string& id) -> const NativeUpload* {
        const auto found = uploads.find(id);
        return found == uploads.end() ? nullptr : &found->second;
    };
    return HttpResponse{200, reason_phrase(200), std::string(JSON_CONTENT_TYPE),
                        HttpResponseBody{HttpResponseBody::Bytes{answer_text(query, *page, upload_of, pattern)}}, {}};
}

RouteTable listing_routes() {
    return {
        {.method = "GET",
         .path = "/api/v1/library/resources",
         .authentication = RouteAuthentication::token,
         .locking = RouteLocking::handler,
         .handler = [](RouteCall& call) { return library_resources_request(call.shared, call.authorization, call.url); }},
    };
}

}  // namespace kestrova::native_receiver::library
