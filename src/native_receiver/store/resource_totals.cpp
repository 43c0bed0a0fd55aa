/*
 * Counts the rows of resource_state by group inside SQLite and reads those counts back.
 * create_resource_totals makes the table and the triggers, empties the table and fills it from one
 * scan; after that the triggers move the numbers as rows are inserted, updated and deleted. The
 * fill and the triggers share one key expression, so a row lands in the same group either way.
 * Both readers query the table directly, so it must exist before they are called.
 */
#include "native_receiver/store/resource_totals.hpp"

#include <limits>
#include <map>
#include <tuple>

#include <fmt/format.h>

namespace kestrova::native_receiver {
namespace {

// STRICT would refuse a fractional or oversized real in an INTEGER column, so the two sums are
// ANY, which keeps an integer or a real as given.
constexpr std::string_view create_table_sql = R"(CREATE TABLE IF NOT EXISTS resource_totals (
    device_id TEXT NOT NULL,
    legacy_import INTEGER NOT NULL,
    status TEXT NOT NULL,
    resource_kind TEXT NOT NULL,
    removed INTEGER NOT NULL,
    stored INTEGER NOT NULL,
    audit_failed INTEGER NOT NULL,
    damaged INTEGER NOT NULL,
    resources INTEGER NOT NULL,
    size_sum ANY NOT NULL,
    received_sum ANY NOT NULL,
    PRIMARY KEY (device_id, legacy_import, status, resource_kind, removed, stored, audit_failed, damaged)
) STRICT, WITHOUT ROWID;)";

// The key of a row's totals, from the row's columns ({0} is NEW or OLD in a trigger, the table's
// name in the fill). The audit's own errors are those the ledger and the desktop count.
constexpr std::string_view key_columns_sql =
    "{0}.device_id, {0}.upload_id = 'legacy-import', {0}.status, {0}.resource_kind, {0}.removed, {0}.stored, "
    "CASE WHEN {0}.status = 'failed' AND json_valid({0}.payload) THEN ifnull(json_extract({0}.payload, '$.error') IN "
    "('resource is outside the backup space', 'backup space is unavailable', 'final file is missing', "
    "'resource audit failed'), 0) ELSE 0 END, "
    "NOT json_valid({0}.payload)";

// The first row of a group inserts a count of 1; a later one conflicts on the primary key and adds
// to the group instead. With a group at 2 rows, size 300 and received 100, a new row of size 50
// with 20 received gives 3, 350 and 120.
constexpr std::string_view add_sql =
    "INSERT INTO resource_totals (device_id, legacy_import, status, resource_kind, removed, stored, audit_failed, "
    "damaged, resources, size_sum, received_sum) VALUES ({key}, 1, {row}.size, {row}.received_bytes) "
    "ON CONFLICT DO UPDATE SET resources = resources + 1, size_sum = size_sum + excluded.size_sum, "
    "received_sum = received_sum + excluded.received_sum;";

// A group whose last row leaves stays in the table with a count of 0, and the next matching insert
// adds to it. A sum that has become real stays real through later subtractions, even when it is
// back in range.
constexpr std::string_view take_sql =
    "UPDATE resource_totals SET resources = resources - 1, size_sum = size_sum - {row}.size, "
    "received_sum = received_sum - {row}.received_bytes WHERE (device_id, legacy_import, status, resource_kind, "
    "removed, stored, audit_failed, damaged) = ({key});";

std::string key_of(std::string_view row) { return fmt::format(fmt::runtime(key_columns_sql), row); }
std::string add_row(std::string_view row) {
    return fmt::format(fmt::runtime(add_sql), fmt::arg("key", key_of(row)), fmt::arg("row", row));
}
std::string take_row(std::string_view row) {
    return fmt::format(fmt::runtime(take_sql), fmt::arg("key", key_of(row)), fmt::arg("row", row));
}

// An update takes the old row away before adding the new one, which also covers a row that changes
// group. Adding first would push the sum through old plus new, which near the integer limit could
// turn it real for good. IF NOT EXISTS keeps a trigger already in the database, so editing this
// text does not change it there.
std::string create_triggers_sql() {
    return fmt::format(
        "CREATE TRIGGER IF NOT EXISTS resource_totals_insert AFTER INSERT ON resource_state BEGIN {} END;\n"
        "CREATE TRIGGER IF NOT EXISTS resource_totals_delete AFTER DELETE ON resource_state BEGIN {} END;\n"
        "CREATE TRIGGER IF NOT EXISTS resource_totals_update AFTER UPDATE ON resource_state BEGIN {} {} END;\n",
        add_row("NEW"), take_row("OLD"), take_row("OLD"), add_row("NEW"));
}

using Key = std::tuple<std::string, std::int64_t, std::string, std::string, std::int64_t, std::int64_t, std::int64_t,
                       std::int64_t>;

// 128 bits hold exactly what 64 cannot: two sizes of 9e18 make 1.8e19, past the 64-bit limit of
// about 9.22e18.
struct Sums {
    std::int64_t resources = 0;
    __int128 size = 0;
    __int128 received = 0;
};

// The range test has to precede the cast, which would wrap: 9223372036854775807 is bound as an
// integer, one more as a rounded real.
Status bind_sum(sqlite::Statement& statement, int index, __int128 sum) {
    constexpr auto largest = std::numeric_limits<std::int64_t>::max();
    constexpr auto smallest = std::numeric_limits<std::int64_t>::min();
    if (sum > largest || sum < smallest) return statement.bind_double(index, static_cast<double>(sum));
    return statement.bind_int64(index, static_cast<std::int64_t>(sum));
}

// The type is tested first because column_int64 would quietly convert a real to an integer and
// pass an inexact sum off as exact.
std::optional<std::int64_t> integer_sum(const sqlite::Statement& statement, int column) {
    if (statement.column_type(column) != sqlite::ColumnType::integer) return std::nullopt;
    return statement.column_int64(column);
}

}  // namespace

Status create_resource_totals(sqlite::Connection& connection) {
    const auto failed = [](const std::string& cause) { return failure("unable to create receiver resource totals", cause); };
    if (auto made = connection.exec(create_table_sql); !made) return failed(made.error());
    if (auto made = connection.exec(create_triggers_sql()); !made) return failed(made.error());
    // Totals may be left from an earlier call; the plain INSERT below would then fail on the
    // primary key.
    if (auto cleared = connection.exec("DELETE FROM resource_totals"); !cleared) return failed(cleared.error());

    // Summed here rather than with SQL's sum(), which fails on leaving the integer range.
    std::map<Key, Sums> totals;
    {
        // The key takes columns 0 to 7. The enclosing block finalizes this statement before the
        // table is filled.
        auto rows = connection.prepare(fmt::format("SELECT {}, size, received_bytes FROM resource_state",
                                                   key_of("resource_state")));
        if (!rows) return failed(rows.error());
        for (;;) {
            auto row = rows->step();
            if (!row) return failed(row.error());
            if (!*row) break;
            Key key{std::string(rows->column_text(0)), rows->column_int64(1), std::string(rows->column_text(2)),
                    std::string(rows->column_text(3)), rows->column_int64(4), rows->column_int64(5),
                    rows->column_int64(6), rows->column_int64(7)};
            Sums& sums = totals[std::move(key)];
            sums.resources += 1;
            sums.size += rows->column_int64(8);
            sums.received += rows->column_int64(9);
        }
    }
    auto insert = connection.prepare(
        "INSERT INTO resource_totals (device_id, legacy_import, status, resource_kind, removed, stored, audit_failed, "
        "damaged, resources, size_sum, received_sum) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)");
    if (!insert) return failed(insert.error());
    for (const auto& [key, sums] : totals) {
        const auto& [device_id, legacy, status, kind, removed, stored, audit, damaged] = key;
        // Binding without a copy works because the strings live in the map, which does not change
        // during the loop.
        Status bound = insert->bind_text_unowned(1, device_id);
        if (bound) bound = insert->bind_int64(2, legacy);
        if (bound) bound = insert->bind_text_unowned(3, status);
        if (bound) bound = insert->bind_text_unowned(4, kind);
        if (bound) bound = insert->bind_int64(5, removed);
        if (bound) bound = insert->bind_int64(6, stored);
        if (bound) bound = insert->bind_int64(7, audit);
        if (bound) bound = insert->bind_int64(8, damaged);
        if (bound) bound = insert->bind_int64(9, sums.resources);
        if (bound) bound = bind_sum(*insert, 10, sums.size);
        if (bound) bound = bind_sum(*insert, 11, sums.received);
        if (bound) bound = insert->run();
        // A statement that has been stepped takes no new bindings until it is reset; the error, if
        // any, is already held in bound.
        insert->reset();
        if (!bound) return failed(bound.error());
    }
    return {};
}

// The count test drops groups that the triggers have brought down to 0.
Result<std::vector<ResourceTotalsRow>> read_resource_totals(sqlite::Connection& connection) {
    const auto failed = [](const std::string& cause) { return failure("unable to read receiver resource totals", cause); };
    auto statement = connection.prepare(
        "SELECT device_id, legacy_import, status, resource_kind, removed, stored, audit_failed, damaged, resources, "
        "size_sum, received_sum FROM resource_totals WHERE resources > 0");
    if (!statement) return failed(statement.error());
    std::vector<ResourceTotalsRow> rows;
    for (;;) {
        auto row = statement->step();
        if (!row) return failed(row.error());
        if (!*row) return rows;
        rows.push_back(ResourceTotalsRow{
            .device_id = std::string(statement->column_text(0)),
            .legacy_import = statement->column_int64(1) != 0,
            .status = std::string(statement->column_text(2)),
            .resource_kind = std::string(statement->column_text(3)),
            .removed = statement->column_int64(4) != 0,
            .stored = statement->column_int64(5) != 0,
            .audit_failed = statement->column_int64(6) != 0,
            .damaged = statement->column_int64(7) != 0,
            .resources = statement->column_int64(8),
            .size_sum = integer_sum(*statement, 9),
            .received_sum = integer_sum(*statement, 10),
        });
    }
}

// The condition becomes part of the SQL as it stands, while parameters[0] is bound to ?1,
// parameters[1] to ?2 and so on.
Result<std::int64_t> count_resource_totals(sqlite::Connection& connection, std::string_view condition,
                                           const std::vector<std::string>& parameters) {
    const auto failed = [](std::string cause) { return fail(std::move(cause)); };
    // sum() over no groups is NULL, which coalesce turns into 0.
    std::string sql = "SELECT coalesce(sum(resources), 0) FROM resource_totals";
    if (!condition.empty()) sql += fmt::format(" WHERE {}", condition);
    auto statement = connection.prepare(sql);
    if (!statement) return failed(statement.error());
    for (std::size_t i = 0; i < parameters.size(); ++i) {
        if (auto bound = statement->bind_text(static_cast<int>(i) + 1, parameters[i]); !bound) return failed(bound.error());
    }
    auto row = statement->step();
    if (!row) return failed(row.error());
    if (!*row) return failed("no count was returned");
    return statement->column_int64(0);
}

}  // namespace kestrova::native_receiver
