/*
 * Keeps the receiver's base JSON document in pieces: each upload and each cleanup event in a row
 * of its own, the rest in row 1 of receiver_state. write_receiver_base_document splits a whole
 * document, the upsert, delete and truncate functions change single parts, and
 * merge_receiver_base_parts puts the text together again. Event positions must run from 0 without
 * gaps, because receiver_base_parts_match derives their number from the last one. No transaction
 * is opened here, so a caller that needs several of these writes to take effect together must hold
 * one around them.
 */
#include "native_receiver/store/base_parts.hpp"

#include <vector>

#include <fmt/format.h>

#include "common/json_writer.hpp"
#include "common/receiver_time.hpp"
#include "native_receiver/store/json_value.hpp"

namespace kestrova::native_receiver {
namespace {

constexpr std::string_view uploads_key = "uploads";
constexpr std::string_view events_key = "cleanup_events";

// EXISTS stops at the first row it finds, so the check stays cheap however large the tables grow.
Result<bool> any_part_rows(sqlite::Connection& connection) {
    auto statement = connection.prepare(
        "SELECT EXISTS(SELECT 1 FROM upload_state) OR EXISTS(SELECT 1 FROM cleanup_event_state)");
    if (!statement) return fail(std::move(statement.error()));
    auto row = statement->step();
    if (!row) return fail(std::move(row.error()));
    return *row && statement->column_int64(0) != 0;
}

// Writes the object of uploads: rows and embedded entries merged in ascending id order.
Status write_uploads(sqlite::Connection& connection, json::Writer& out, const nlohmann::json& embedded) {
    auto rows = connection.prepare("SELECT upload_id, payload FROM upload_state ORDER BY upload_id");
    if (!rows) return fail(std::move(rows.error()));
    out.begin_object();
    auto pending = embedded.items().begin();
    const auto pending_end = embedded.items().end();
    for (;;) {
        auto row = rows->step();
        if (!row) return fail(std::move(row.error()));
        if (!*row) break;
        const std::string_view id = rows->column_text(0);
        // Both sides must sort ids alike: nlohmann's object keeps its keys in byte order, and the
        // rows have to arrive in that order too. With rows a and c and embedded b and c, row a is
        // written, b goes out before c, row c is skipped, and the loop after the rows writes the
        // embedded c.
        for (; pending != pending_end && std::string_view(pending.key()) < id; ++pending) {
            out.key(pending.key());
            out.value(pending.value());
        }
        if (pending != pending_end && std::string_view(pending.key()) == id) continue;  // the embedded one follows
        out.key(id);
        // The stored payload goes out unparsed, so each row must hold one complete JSON value or
        // the merged document is broken.
        out.raw(rows->column_text(1));
    }
    for (; pending != pending_end; ++pending) {
        out.key(pending.key());
        out.value(pending.value());
    }
    out.end_object();
    return {};
}

// Rows come first by position, then the embedded events, with no check for duplicates: rows e0 and
// e1 with an embedded x give [e0, e1, x].
Status write_events(sqlite::Connection& connection, json::Writer& out, const nlohmann::json& embedded) {
    auto rows = connection.prepare("SELECT payload FROM cleanup_event_state ORDER BY position");
    if (!rows) return fail(std::move(rows.error()));
    out.begin_array();
    for (;;) {
        auto row = rows->step();
        if (!row) return fail(std::move(row.error()));
        if (!*row) break;
        out.raw(rows->column_text(0));
    }
    for (const auto& event : embedded) out.value(event);
    out.end_array();
    return {};
}

}  // namespace

Result<std::string> merge_receiver_base_parts(sqlite::Connection& connection, std::string base_text) {
    const auto failed = [](const std::string& cause) { return failure("unable to read receiver base parts", cause); };
    auto any = any_part_rows(connection);
    if (!any) return failed(any.error());
    if (!*any) return base_text;
    auto base = store_json::parse(base_text);
    if (!base || !base->is_object()) return base_text;
    // The loop below merges rows only when it meets these keys, so a document without them gets
    // empty ones; otherwise its rows would be left out of the result.
    if (!base->contains(uploads_key)) (*base)[std::string(uploads_key)] = nlohmann::json::object();
    if (!base->contains(events_key)) (*base)[std::string(events_key)] = nlohmann::json::array();

    json::Writer out(json::Style::compact);
    out.begin_object();
    for (const auto& [key, value] : base->items()) {
        out.key(key);
        Status written;
        if (key == uploads_key && value.is_object()) {
            written = write_uploads(connection, out, value);
        } else if (key == events_key && value.is_array()) {
            written = write_events(connection, out, value);
        } else {
            out.value(value);
        }
        if (!written) return failed(written.error());
    }
    out.end_object();
    return out.take();
}

Status write_receiver_base_row(sqlite::Connection& connection, std::string_view payload) {
    auto statement = connection.prepare(
        "INSERT INTO receiver_state (id, payload, updated_at) VALUES (1, ?1, ?2) "
        "ON CONFLICT(id) DO UPDATE SET payload = excluded.payload, updated_at = excluded.updated_at");
    if (!statement) return failure("unable to write receiver base state", statement.error());
    // Bound unowned below, so the text has to stay alive until the statement has run.
    const std::string now = iso8601_now();
    Status written = statement->bind_text_unowned(1, payload);
    if (written) written = statement->bind_text_unowned(2, now);
    if (written) written = statement->run();
    if (!written) return failure("unable to write receiver base state", written.error());
    return {};
}

Status clear_receiver_base_parts(sqlite::Connection& connection) {
    if (auto cleared = connection.exec("DELETE FROM upload_state; DELETE FROM cleanup_event_state"); !cleared) {
        return failure("unable to write receiver base parts", cleared.error());
    }
    return {};
}

Status write_receiver_base_document(sqlite::Connection& connection, std::string_view payload) {
    // Old rows go first: the new document may hold fewer uploads or events, and a row left behind
    // would reappear at the next merge.
    if (auto cleared = clear_receiver_base_parts(connection); !cleared) return cleared;
    auto base = store_json::parse(payload);
    const auto has_parts = [&] {
        if (!base || !base->is_object()) return false;
        const auto uploads = base->find(uploads_key);
        const auto events = base->find(events_key);
        return (uploads != base->end() && uploads->is_object() && !uploads->empty()) ||
               (events != base->end() && events->is_array() && !events->empty());
    };
    // Text that doesn't parse, isn't an object or has no parts to split off is stored exactly as
    // given, without being dumped again.
    if (!has_parts()) return write_receiver_base_row(connection, payload);

    std::vector<std::pair<std::string_view, std::string>> uploads;
    std::vector<std::pair<std::int64_t, std::string>> events;
    if (auto found = base->find(uploads_key); found != base->end() && found->is_object()) {
        for (const auto& [id, upload] : found->items()) uploads.emplace_back(id, store_json::dump(upload));
    }
    if (auto found = base->find(events_key); found != base->end() && found->is_array()) {
        for (const auto& event : *found) {
            // The size before the insertion is the position, so three events get 0, 1 and 2.
            events.emplace_back(static_cast<std::int64_t>(events.size()), store_json::dump(event));
        }
    }
    if (auto written = upsert_receiver_upload_rows(connection, uploads); !written) return written;
    if (auto written = upsert_receiver_cleanup_event_rows(connection, events); !written) return written;
    // The texts above still point into the parsed uploads; only now are they emptied.
    if (auto found = base->find(uploads_key); found != base->end() && found->is_object()) {
        *found = nlohmann::json::object();
    }
    // Both members must be empty in the base row, as a merge adds embedded entries to the rows:
    // events left here would appear twice, and an upload left here would hide later updates of its
    // row.
    if (auto found = base->find(events_key); found != base->end() && found->is_array()) {
        *found = nlohmann::json::array();
    }
    return write_receiver_base_row(connection, store_json::dump(*base));
}

Status upsert_receiver_upload_rows(sqlite::Connection& connection,
                                   std::span<const std::pair<std::string_view, std::string>> uploads) {
    if (uploads.empty()) return {};
    auto statement = connection.prepare(
        "INSERT INTO upload_state (upload_id, payload) VALUES (?1, ?2) "
        "ON CONFLICT(upload_id) DO UPDATE SET payload = excluded.payload");
    if (!statement) return failure("unable to write receiver base parts", statement.error());
    for (const auto& [id, payload] : uploads) {
        Status written = statement->bind_text_unowned(1, id);
        if (written) written = statement->bind_text_unowned(2, payload);
        if (written) written = statement->run();
        // SQLite refuses new bindings on a statement that has been stepped but not reset. The
        // outcome is already held in `written`, so resetting before the check loses no error.
        statement->reset();
        if (!written) return failure("unable to write receiver base parts", written.error());
    }
    return {};
}

// An id without a row is no error; the DELETE then simply removes nothing.
Status delete_receiver_upload_rows(sqlite::Connection& connection, std::span<const std::string> upload_ids) {
    if (upload_ids.empty()) return {};
    auto statement = connection.prepare("DELETE FROM upload_state WHERE upload_id = ?1");
    if (!statement) return failure("unable to write receiver base parts", statement.error());
    for (const std::string& id : upload_ids) {
        Status removed = statement->bind_text_unowned(1, id);
        if (removed) removed = statement->run();
        statement->reset();
        if (!removed) return failure("unable to write receiver base parts", removed.error());
    }
    return {};
}

// Replaces the event at a taken position and adds one at a new position. Callers must leave no
// gap: rows at 0, 1 and 5 would be counted as six events.
Status upsert_receiver_cleanup_event_rows(sqlite::Connection& connection,
                                          std::span<const std::pair<std::int64_t, std::string>> events) {
    if (events.empty()) return {};
    auto statement = connection.prepare(
        "INSERT INTO cleanup_event_state (position, payload) VALUES (?1, ?2) "
        "ON CONFLICT(position) DO UPDATE SET payload = excluded.payload");
    if (!statement) return failure("unable to write receiver base parts", statement.error());
    for (const auto& [position, payload] : events) {
        Status written = statement->bind_int64(1, position);
        if (written) written = statement->bind_text_unowned(2, payload);
        if (written) written = statement->run();
        statement->reset();
        if (!written) return failure("unable to write receiver base parts", written.error());
    }
    return {};
}

// Keeps the first `count` events: with rows 0 to 4 and a count of 3, rows 3 and 4 go; a count of 0
// empties the table.
Status truncate_receiver_cleanup_event_rows(sqlite::Connection& connection, std::int64_t count) {
    auto statement = connection.prepare("DELETE FROM cleanup_event_state WHERE position >= ?1");
    if (!statement) return failure("unable to write receiver base parts", statement.error());
    Status removed = statement->bind_int64(1, count);
    if (removed) removed = statement->run();
    if (!removed) return failure("unable to write receiver base parts", removed.error());
    return {};
}

// Compares numbers only, so a changed payload still matches. An empty event table has no maximum,
// and coalesce turns that into 0; a last position of 4 gives 5.
Result<bool> receiver_base_parts_match(sqlite::Connection& connection, std::int64_t uploads, std::int64_t events) {
    // The events are written at positions 0 to n - 1 and cut at n, so the last position counts
    // them without a walk over a table that grows with every cleanup.
    auto count = connection.prepare(
        "SELECT (SELECT count(*) FROM upload_state), "
        "(SELECT coalesce(max(position) + 1, 0) FROM cleanup_event_state)");
    if (!count) return failure("unable to inspect receiver base parts", count.error());
    auto row = count->step();
    if (!row) return failure("unable to inspect receiver base parts", row.error());
    return *row && count->column_int64(0) == uploads && count->column_int64(1) == events;
}

}  // namespace kestrova::native_receiver
