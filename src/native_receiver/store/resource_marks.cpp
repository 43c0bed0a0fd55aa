/*
 * Cuts each of three sort orders of resource_state into ranges and keeps row counts for each
 * range, so that the row at a given position is found by adding up counts instead of stepping over
 * every row before it. A rebuild drops the triggers, fills both tables from one scan per order and
 * creates the triggers again. From then on the triggers carry each insert, update and delete into
 * the counts, splitting long ranges and joining short ones. find_marked_start reads the result: it
 * walks the marks of one order, adding the rows that meet a condition, until the range holding the
 * position is reached.
 */
#include "native_receiver/store/resource_marks.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <tuple>

#include <fmt/format.h>

namespace kestrova::native_receiver {
namespace {

// A mark is the lower bound of a range that runs up to the next mark; it is a boundary and no
// reference, so it stays valid when the row it was taken from is deleted or moved. `sort_key` is
// ANY in a STRICT table, which stores values unconverted: integers, texts and the head's BLOB
// share the column. SQLite sorts a BLOB above both, so the head comes first in descending order.
// For each mark, `rows` equals the sum of its `rows` in resource_mark_counts.
constexpr std::string_view create_tables_sql = R"(CREATE TABLE IF NOT EXISTS resource_marks (
    mark INTEGER PRIMARY KEY,
    sort_order INTEGER NOT NULL,
    sort_key ANY NOT NULL,
    updated_at TEXT,
    resource_id TEXT,
    rows INTEGER NOT NULL
) STRICT;
CREATE UNIQUE INDEX IF NOT EXISTS resource_marks_key_idx ON resource_marks (sort_order, sort_key DESC, updated_at DESC, resource_id ASC);
CREATE TABLE IF NOT EXISTS resource_mark_counts (
    mark INTEGER NOT NULL,
    status TEXT NOT NULL,
    resource_kind TEXT NOT NULL,
    removed INTEGER NOT NULL,
    stored INTEGER NOT NULL,
    legacy_import INTEGER NOT NULL,
    rows INTEGER NOT NULL,
    PRIMARY KEY (mark, status, resource_kind, removed, stored, legacy_import)
) STRICT, WITHOUT ROWID;)";

// One sort order as the SQL builders need it. `order_by` has to agree with the directions of
// resource_marks_key_idx and with the comparisons in mark_of, mark_before and rows_from; otherwise
// a row would be counted in one range and read in another.
struct OrderColumns {
    ResourceOrder order;
    std::string_view name;
    std::string_view first;  // the column of resource_state the order starts with
    std::string_view order_by;
};

constexpr std::array<OrderColumns, 3> orders{{
    {ResourceOrder::date, "date", "captured_sort", "captured_sort DESC, updated_at DESC, resource_id ASC"},
    {ResourceOrder::size, "size", "size", "size DESC, updated_at DESC, resource_id ASC"},
    {ResourceOrder::received, "received", "updated_at", "updated_at DESC, resource_id ASC"},
}};

// The value is stored in `sort_order` and written into the trigger texts, so renumbering the enum
// calls for a rebuild of existing stores.
int number(ResourceOrder order) { return static_cast<int>(order); }

// Has to name every trigger that create_triggers_sql makes: one left out would outlive the drop,
// run during the fill, and make its CREATE TRIGGER fail because the name is taken.
std::vector<std::string> trigger_names() {
    std::vector<std::string> names{"resource_marks_insert", "resource_marks_delete", "resource_marks_join"};
    for (const auto& o : orders) {
        names.push_back(fmt::format("resource_marks_update_{}", o.name));
        names.push_back(fmt::format("resource_marks_split_{}", o.name));
        names.push_back(fmt::format("resource_marks_count_{}", o.name));
    }
    return names;
}

// The row's first sort value without the column's affinity: compared so with `sort_key`, which
// has none, the comparison can seek in the marks' index.
std::string first_value(const OrderColumns& o, std::string_view row) {
    if (o.order == ResourceOrder::size) return fmt::format("({}.size + 0)", row);
    return fmt::format("({}.{} || '')", row, o.first);
}

// The last mark at or before `row` (NEW or OLD of resource_state) in the order; the head is
// before every row, so there always is one.
std::string mark_of(const OrderColumns& o, std::string_view row) {
    // Ascending order puts the nearest mark first. With size marks head, 500 and 200, a row of
    // size 300 leaves 500 and the head as candidates, and 500 is taken. On equal keys the later
    // `updated_at` comes first in the order, then the smaller `resource_id`. The plain `sort_key
    // >=` before the OR gives the index a bound to seek to.
    const std::string v = first_value(o, row);
    return fmt::format(
        "(SELECT mark FROM resource_marks WHERE sort_order = {0} AND sort_key >= {1} AND (sort_key > {1} OR "
        "(sort_key = {1} AND (updated_at > {2}.updated_at OR (updated_at = {2}.updated_at AND resource_id <= "
        "{2}.resource_id)))) ORDER BY sort_key ASC, updated_at ASC, resource_id DESC LIMIT 1)",
        number(o.order), v, row);
}

// The mark just before the mark `m` (NEW of resource_marks) in its order.
std::string mark_before(std::string_view m) {
    // `resource_id <` is strict here, unlike in mark_of, so a mark does not find itself. It goes
    // by the values in `m` alone and still works once that mark's row is deleted. For the head it
    // yields NULL.
    return fmt::format(
        "(SELECT mark FROM resource_marks WHERE sort_order = {0}.sort_order AND sort_key >= {0}.sort_key AND "
        "(sort_key > {0}.sort_key OR (sort_key = {0}.sort_key AND (updated_at > {0}.updated_at OR (updated_at = "
        "{0}.updated_at AND resource_id < {0}.resource_id)))) ORDER BY sort_key ASC, updated_at ASC, resource_id "
        "DESC LIMIT 1)",
        m);
}

// The rows of resource_state at or after the mark `m` in the order (all of them for the head,
// whose BLOB key is above every value).
std::string rows_from(const OrderColumns& o, std::string_view m) {
    // This is a condition for a WHERE, without an upper end: it also takes in the rows of all
    // later ranges, so its users cut it off with LIMIT and OFFSET.
    return fmt::format(
        "{0} <= {1}.sort_key AND ({0} < {1}.sort_key OR ({0} = {1}.sort_key AND (updated_at < {1}.updated_at OR "
        "(updated_at = {1}.updated_at AND resource_id >= {1}.resource_id))))",
        o.first, m);
}

// Used bare and also right after "NEW." or "OLD.", so the text has to begin with the column name.
constexpr std::string_view legacy_sql = "upload_id = 'legacy-import'";

// A row counted in the range it falls in; a range grown too long is then asked to split (see
// the split trigger), which is right here because every row of the order is counted.
std::string add_row(const OrderColumns& o, std::string_view row, std::int64_t split) {
    // The mark is looked up again in each statement. The last statement changes no value; it only
    // fires the split trigger, which watches `sort_order`, and only when the range has passed
    // `split` rows.
    const std::string mark = mark_of(o, row);
    return fmt::format(
        "INSERT INTO resource_mark_counts (mark, status, resource_kind, removed, stored, legacy_import, rows) "
        "VALUES ({0}, {1}.status, {1}.resource_kind, {1}.removed, {1}.stored, {1}.{2}, 1) "
        "ON CONFLICT DO UPDATE SET rows = rows + 1; "
        "UPDATE resource_marks SET rows = rows + 1 WHERE mark = {0}; "
        "UPDATE resource_marks SET sort_order = sort_order WHERE mark = {0} AND rows > {3}; ",
        mark, row, legacy_sql, split);
}

// A group that falls to zero keeps its row in the counts. Lowering the mark's `rows` comes last,
// and it is what may fire the join trigger, which then moves counts that no longer include this
// row.
std::string take_row(const OrderColumns& o, std::string_view row) {
    const std::string mark = mark_of(o, row);
    return fmt::format(
        "UPDATE resource_mark_counts SET rows = rows - 1 WHERE mark = {0} AND status = {1}.status AND "
        "resource_kind = {1}.resource_kind AND removed = {1}.removed AND stored = {1}.stored AND "
        "legacy_import = ({1}.{2}); "
        "UPDATE resource_marks SET rows = rows - 1 WHERE mark = {0}; ",
        mark, row, legacy_sql);
}

std::string create_triggers_sql(std::int64_t rows_per_mark) {
    // The limits lie far apart so that a range just split is not joined again. With 100 rows per
    // mark, a range splits at 201 rows into 100 and 101, and joins only when it falls below 25.
    const std::int64_t split = 2 * rows_per_mark;
    const std::int64_t join = rows_per_mark / 4;
    std::string add;
    std::string take;
    for (const auto& o : orders) {
        add += add_row(o, "NEW", split);
        take += take_row(o, "OLD");
    }
    // One insert or delete changes the counts of all three orders, so each body holds a part for
    // every order. SQLite fires the delete trigger for rows removed by a REPLACE only when
    // recursive_triggers is on.
    std::string sql = fmt::format(
        "CREATE TRIGGER resource_marks_insert AFTER INSERT ON resource_state BEGIN {0} END;\n"
        "CREATE TRIGGER resource_marks_delete AFTER DELETE ON resource_state BEGIN {1} END;\n",
        add, take);
    // Saves rewrite every column of a row, and most writes that change one leave it in the
    // range it was in (an upload's progress moves it in the received order only): a row whose
    // counted columns and range stay costs a look at its range, nothing more.
    for (const auto& o : orders) {
        // Each order has its own trigger, since a row can change its range in one order and keep
        // it in another. IS NOT treats two NULLs as equal, where <> would give NULL. The old row
        // is taken out first; if that joins its range away, the lookup for the new row already
        // sees the remaining marks.
        sql += fmt::format(
            "CREATE TRIGGER resource_marks_update_{0} AFTER UPDATE OF {1}, updated_at, resource_id, status, "
            "resource_kind, removed, stored, upload_id ON resource_state WHEN OLD.status IS NOT NEW.status OR "
            "OLD.resource_kind IS NOT NEW.resource_kind OR OLD.removed IS NOT NEW.removed OR OLD.stored IS NOT "
            "NEW.stored OR (OLD.{2}) IS NOT (NEW.{2}) OR ((OLD.{1} IS NOT NEW.{1} OR OLD.updated_at IS NOT "
            "NEW.updated_at OR OLD.resource_id IS NOT NEW.resource_id) AND {3} IS NOT {4}) BEGIN {5}{6} END;\n",
            o.name, o.first, legacy_sql, mark_of(o, "OLD"), mark_of(o, "NEW"), take_row(o, "OLD"),
            add_row(o, "NEW", split));
    }

    // A short range joins the one before it: its counts move there, then it goes. Only counts
    // move, so this is right at any point of a write.
    const std::string before = mark_before("NEW");
    // The BLOB test keeps the head, without which early rows would have no mark. Only a falling
    // count joins: a short last range left by the fill may grow undisturbed, but its next loss of
    // a row merges it if it is below the limit. The merged range can pass the split limit; it is
    // split when a row is next added to it.
    sql += fmt::format(
        "CREATE TRIGGER resource_marks_join AFTER UPDATE OF rows ON resource_marks WHEN NEW.rows < OLD.rows AND "
        "NEW.rows < {0} AND typeof(NEW.sort_key) <> 'blob' BEGIN "
        "INSERT INTO resource_mark_counts (mark, status, resource_kind, removed, stored, legacy_import, rows) "
        "SELECT {1}, status, resource_kind, removed, stored, legacy_import, rows FROM resource_mark_counts "
        "WHERE mark = NEW.mark AND rows <> 0 ON CONFLICT DO UPDATE SET rows = rows + excluded.rows; "
        "DELETE FROM resource_mark_counts WHERE mark = NEW.mark; "
        "DELETE FROM resource_marks WHERE mark = NEW.mark; "
        "UPDATE resource_marks SET rows = rows + NEW.rows WHERE mark = {1}; END;\n",
        join, before);

    // A split is asked for by an update of sort_order that changes nothing: a new mark at the
    // range's middle row, which the mark's insert trigger then counts.
    for (const auto& o : orders) {
        // For 201 rows the offset is 100, so the 101st row becomes the new mark with 201 - 100 =
        // 101 rows. The offset is above zero, so the new mark lies after the old one and cannot
        // collide with it in the unique index.
        sql += fmt::format(
            "CREATE TRIGGER resource_marks_split_{0} AFTER UPDATE OF sort_order ON resource_marks WHEN "
            "NEW.sort_order = {1} AND NEW.rows > {2} BEGIN "
            "INSERT INTO resource_marks (sort_order, sort_key, updated_at, resource_id, rows) "
            "SELECT {1}, {3}, updated_at, resource_id, NEW.rows - NEW.rows / 2 FROM resource_state WHERE {4} "
            "ORDER BY {5} LIMIT 1 OFFSET NEW.rows / 2; END;\n",
            o.name, number(o.order), split, o.first, rows_from(o, "NEW"), o.order_by);
        // LIMIT NEW.rows keeps the count within the new range. The groups are stored for the new
        // mark first, because the next statement subtracts them from the mark before, which had
        // counted those rows until now; ifnull leaves groups absent from the new range unchanged.
        // In the example of 201 rows, the mark before ends at 201 - 101 = 100.
        sql += fmt::format(
            "CREATE TRIGGER resource_marks_count_{0} AFTER INSERT ON resource_marks WHEN NEW.sort_order = {1} "
            "BEGIN "
            "INSERT INTO resource_mark_counts (mark, status, resource_kind, removed, stored, legacy_import, rows) "
            "SELECT NEW.mark, status, resource_kind, removed, stored, legacy, count(*) FROM (SELECT status, "
            "resource_kind, removed, stored, {2} AS legacy FROM resource_state WHERE {3} ORDER BY {4} LIMIT "
            "NEW.rows) GROUP BY status, resource_kind, removed, stored, legacy; "
            "UPDATE resource_mark_counts SET rows = rows - ifnull((SELECT n.rows FROM resource_mark_counts n WHERE "
            "n.mark = NEW.mark AND n.status = resource_mark_counts.status AND n.resource_kind = "
            "resource_mark_counts.resource_kind AND n.removed = resource_mark_counts.removed AND n.stored = "
            "resource_mark_counts.stored AND n.legacy_import = resource_mark_counts.legacy_import), 0) "
            "WHERE mark = {5}; "
            "UPDATE resource_marks SET rows = rows - NEW.rows WHERE mark = {5}; END;\n",
            o.name, number(o.order), legacy_sql, rows_from(o, "NEW"), o.order_by, before);
    }
    return sql;
}

using CountKey = std::tuple<std::string, std::string, std::int64_t, std::int64_t, std::int64_t>;

// One range as gathered by the scan, before anything is written. `type` tells whether `number` or
// `text` holds the sort key; the head uses neither.
struct FilledMark {
    bool head = false;
    sqlite::ColumnType type = sqlite::ColumnType::null;
    std::int64_t number = 0;
    std::string text;
    std::string updated_at;
    std::string resource_id;
    std::int64_t rows = 0;
    std::map<CountKey, std::int64_t> counts;
};

// Scans the order once, collects its marks in memory, then writes them. An empty table still gets
// its head, with 0 rows, so the triggers have a mark for the first insert.
Status fill_order(sqlite::Connection& connection, const OrderColumns& o, std::int64_t rows_per_mark) {
    std::vector<FilledMark> marks(1);
    marks.front().head = true;
    {
        // `rows` lives only in this block, so the scan is over before the inserts begin.
        auto rows = connection.prepare(fmt::format(
            "SELECT {}, updated_at, resource_id, status, resource_kind, removed, stored, {} FROM resource_state "
            "ORDER BY {}",
            o.first, legacy_sql, o.order_by));
        if (!rows) return fail(std::move(rows.error()));
        for (std::int64_t seen = 0;; ++seen) {
            auto row = rows->step();
            if (!row) return fail(std::move(row.error()));
            if (!*row) break;
            // With 100 rows per mark and 250 rows, marks start at the rows numbered 100 and 200
            // from zero, giving ranges of 100, 100 and 50. Row 0 makes no mark, as it belongs to
            // the head.
            if (seen > 0 && seen % rows_per_mark == 0) {
                FilledMark mark;
                // Asked before the value is read, since SQLite may convert a column when its text
                // is fetched.
                mark.type = rows->column_type(0);
                if (mark.type == sqlite::ColumnType::integer) {
                    mark.number = rows->column_int64(0);
                } else {
                    mark.text = std::string(rows->column_text(0));
                }
                mark.updated_at = std::string(rows->column_text(1));
                mark.resource_id = std::string(rows->column_text(2));
                marks.push_back(std::move(mark));
            }
            FilledMark& current = marks.back();
            ++current.rows;
            ++current.counts[CountKey{std::string(rows->column_text(3)), std::string(rows->column_text(4)),
                                      rows->column_int64(5), rows->column_int64(6), rows->column_int64(7)}];
        }
    }
    // The head's key is the empty BLOB; every other mark's is its row's sort value.
    auto insert_head = connection.prepare(
        "INSERT INTO resource_marks (sort_order, sort_key, updated_at, resource_id, rows) VALUES (?1, x'', NULL, NULL, ?2)");
    if (!insert_head) return fail(std::move(insert_head.error()));
    auto insert_mark = connection.prepare(
        "INSERT INTO resource_marks (sort_order, sort_key, updated_at, resource_id, rows) VALUES (?1, ?2, ?3, ?4, ?5)");
    if (!insert_mark) return fail(std::move(insert_mark.error()));
    // resource_mark_counts is WITHOUT ROWID, and inserts into such a table leave
    // last_insert_rowid() alone; it therefore stays the mark's number through all groups of that
    // mark.
    auto insert_count = connection.prepare(
        "INSERT INTO resource_mark_counts (mark, status, resource_kind, removed, stored, legacy_import, rows) "
        "VALUES (last_insert_rowid(), ?1, ?2, ?3, ?4, ?5, ?6)");
    if (!insert_count) return fail(std::move(insert_count.error()));
    for (const FilledMark& mark : marks) {
        sqlite::Statement& statement = mark.head ? *insert_head : *insert_mark;
        Status bound = statement.bind_int64(1, number(o.order));
        if (mark.head) {
            if (bound) bound = statement.bind_int64(2, mark.rows);
        } else {
            if (bound) {
                // An integer key has to be bound as one: SQLite sorts every text above every
                // number, so a size stored as text would stand out of order and match the wrong
                // rows.
                bound = mark.type == sqlite::ColumnType::integer ? statement.bind_int64(2, mark.number)
                                                                  : statement.bind_text_unowned(2, mark.text);
            }
            if (bound) bound = statement.bind_text_unowned(3, mark.updated_at);
            if (bound) bound = statement.bind_text_unowned(4, mark.resource_id);
            if (bound) bound = statement.bind_int64(5, mark.rows);
        }
        if (bound) bound = statement.run();
        // Reset before the result is looked at, so the statement is ready for the next mark either
        // way.
        statement.reset();
        if (!bound) return bound;
        // Counted after their mark's insert, so that last_insert_rowid() is that mark.
        for (const auto& [key, rows] : mark.counts) {
            const auto& [status, kind, removed, stored, legacy] = key;
            Status counted = insert_count->bind_text_unowned(1, status);
            if (counted) counted = insert_count->bind_text_unowned(2, kind);
            if (counted) counted = insert_count->bind_int64(3, removed);
            if (counted) counted = insert_count->bind_int64(4, stored);
            if (counted) counted = insert_count->bind_int64(5, legacy);
            if (counted) counted = insert_count->bind_int64(6, rows);
            if (counted) counted = insert_count->run();
            insert_count->reset();
            if (!counted) return counted;
        }
    }
    return {};
}

}  // namespace

// Opens no transaction of its own: after a failure part way, the triggers may be gone and the
// tables half filled unless the caller rolls back.
Status rebuild_resource_marks(sqlite::Connection& connection, std::int64_t rows_per_mark) {
    const auto failed = [](const std::string& cause) { return failure("unable to create receiver resource marks", cause); };
    // Below 4 the join limit, a quarter in whole numbers, would be 0, and even an emptied range
    // would stay.
    rows_per_mark = std::max<std::int64_t>(rows_per_mark, 4);
    // Without their triggers while they are filled: the fill counts every range itself.
    std::string drop;
    for (const auto& name : trigger_names()) drop += fmt::format("DROP TRIGGER IF EXISTS {};", name);
    if (auto dropped = connection.exec(drop); !dropped) return failed(dropped.error());
    if (auto made = connection.exec(create_tables_sql); !made) return failed(made.error());
    // The tables may exist already; old marks left beside the new ones would count rows twice.
    if (auto cleared = connection.exec("DELETE FROM resource_mark_counts; DELETE FROM resource_marks;"); !cleared) {
        return failed(cleared.error());
    }
    for (const auto& o : orders) {
        if (auto filled = fill_order(connection, o, rows_per_mark); !filled) return failed(filled.error());
    }
    // Created last, from the same `rows_per_mark` as the fill, so the limits for splitting and
    // joining suit the ranges just made.
    if (auto made = connection.exec(create_triggers_sql(rows_per_mark)); !made) return failed(made.error());
    return {};
}

// Despite its name this also replaces existing marks: it is a full rebuild with the default range
// length.
Status create_resource_marks(sqlite::Connection& connection) {
    return rebuild_resource_marks(connection, resource_mark_rows);
}

// `position` counts from 0 among the rows that meet `condition`. The condition is put into the SQL
// as it stands, naming the columns of resource_mark_counts through the alias `c`; its values
// belong in `parameters`, which are bound as text from number 1 on.
Result<std::optional<MarkedStart>> find_marked_start(sqlite::Connection& connection, ResourceOrder order,
                                                     std::string_view condition,
                                                     const std::vector<std::string>& parameters,
                                                     std::int64_t position) {
    // Without a condition the mark's own total is enough, and the groups need not be summed.
    const std::string counted =
        condition.empty() ? std::string("rows")
                          : fmt::format("(SELECT coalesce(sum(c.rows), 0) FROM resource_mark_counts c WHERE c.mark = "
                                        "resource_marks.mark AND {})",
                                        condition);
    auto statement = connection.prepare(
        fmt::format("SELECT sort_key, updated_at, resource_id, {} FROM resource_marks WHERE sort_order = {} "
                    "ORDER BY sort_key DESC, updated_at DESC, resource_id ASC",
                    counted, number(order)));
    if (!statement) return fail(std::move(statement.error()));
    for (std::size_t i = 0; i < parameters.size(); ++i) {
        if (auto bound = statement->bind_text(static_cast<int>(i) + 1, parameters[i]); !bound) {
            return fail(std::move(bound.error()));
        }
    }
    std::int64_t before = 0;
    for (;;) {
        auto row = statement->step();
        if (!row) return fail(std::move(row.error()));
        // The marks ran out, so the position is at or past the number of matching rows.
        if (!*row) return std::optional<MarkedStart>();
        const std::int64_t rows = statement->column_int64(3);
        // With matching counts of 100, 100 and 50, position 130 passes the first range (before =
        // 100) and falls in the second, as 130 < 200; skipped is then 30. A range without matches
        // is passed over, because it adds nothing to the sum.
        if (position < before + rows) {
            MarkedStart start;
            start.skipped = position - before;
            // The head has no row to start from, so no key is set and the skipping begins at the
            // first row of the order. A size key is returned as decimal text.
            if (statement->column_type(0) != sqlite::ColumnType::blob) {
                start.key = MarkedStart::Key{std::string(statement->column_text(0)), std::string(statement->column_text(1)),
                                             std::string(statement->column_text(2))};
            }
            return std::optional<MarkedStart>(std::move(start));
        }
        before += rows;
    }
}

}  // namespace kestrova::native_receiver
