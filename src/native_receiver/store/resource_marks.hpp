#pragma once
// Marks along the library's three orders, so that a page far down a listing is found without
// walking every row before it. For each order, `resource_marks` holds the sort key of about
// every thousandth row (a mark) and the number of rows from it up to the next mark (its range);
// `resource_mark_counts` splits that number by the columns the running totals filter by
// (status, kind, removed, stored, imported: resource_totals.hpp). A page at offset N then sums
// the ranges before it and walks fewer than a range's rows from the mark where it starts.
//
// A mark's key is its row's first sort column (`sort_key`: captured_sort, size, or updated_at
// for the received order), updated_at and resource_id, compared as the listing orders them.
// Each order has a head mark whose key is an empty BLOB: SQLite sorts a BLOB after every text
// and number, so in the descending orders the head comes before every row, and a row always has
// a last mark at or before it. A mark is a key, not a row: the row it was taken from may change
// or go, and the mark stays a boundary.
//
// Triggers on `resource_state` keep the counts exact inside the transaction of every write,
// ours or another program's. They also keep the ranges short: a range that grows past twice its
// size is split at its middle row, and one that shrinks below a quarter of it is joined to the
// range before it. A split counts its new range from the rows, so it is only asked for where
// every row of the order is counted (after a row is added); joins only move counts.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "native_receiver/store/sqlite.hpp"

namespace kestrova::native_receiver {

// The schema version that added the marks.
inline constexpr std::int64_t resource_marks_schema_version = 8;

// The rows a range is filled with; ranges stay between a quarter and twice as many.
inline constexpr std::int64_t resource_mark_rows = 1024;

// The library's orders, each by its columns of `resource_state`, ties broken by updated_at
// (descending) then resource_id (ascending).
enum class ResourceOrder : int { date = 1, size = 2, received = 3 };

// The tables, filled from the rows, and their triggers. A step of opening a store below
// version 8, inside the caller's transaction. Error: "unable to create receiver resource
// marks: {}".
Status create_resource_marks(sqlite::Connection& connection);

// The marks dropped and made again from the rows, with ranges of `rows_per_mark` rows (at
// least 4), and the triggers to keep them; inside the caller's transaction. Same error.
Status rebuild_resource_marks(sqlite::Connection& connection, std::int64_t rows_per_mark);

// Where the row at `position` (from 0) of an order's rows that match `condition` is found
// from: the key of the last mark at or before it (none: the head, before every row) and how
// many matching rows lie from that key up to it. `condition` is SQL over the columns of
// `resource_mark_counts` (status, resource_kind, removed, stored, legacy_import; "" for all)
// with its bound text parameters. None when there are no more than `position` such rows. The
// error is SQLite's message.
struct MarkedStart {
    struct Key {
        std::string sort_value;  // the order's first column as text (a size in decimal)
        std::string updated_at;
        std::string resource_id;
    };
    std::optional<Key> key;
    std::int64_t skipped = 0;
};
Result<std::optional<MarkedStart>> find_marked_start(sqlite::Connection& connection, ResourceOrder order,
                                                     std::string_view condition,
                                                     const std::vector<std::string>& parameters,
                                                     std::int64_t position);

}  // namespace kestrova::native_receiver
