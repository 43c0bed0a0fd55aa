/*
 * Opens the receiver's SQLite store, brings its schema up to date and fills the query columns of
 * its resource rows. An opening goes from open_receiver_database to configure_receiver_database,
 * which checks the version, creates tables and missing columns, moves embedded parts out of the
 * base row, runs the numbered upgrades in rising order and then creates indexes. A row's JSON
 * payload is the source; its query columns are computed from it, the uploads and the cleanup
 * events by resource_query_fields, which the row writer and the backfill share. The migration and
 * the numbered steps look again once they hold the write lock.
 */
#include "native_receiver/store/receiver_database.hpp"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "common/fault_injection.hpp"
#include "common/json_reader.hpp"
#include "common/receiver_time.hpp"
#include "common/text.hpp"
#include "native_receiver/store/base_parts.hpp"
#include "native_receiver/store/json_value.hpp"
#include "native_receiver/store/resource_marks.hpp"
#include "native_receiver/store/resource_search.hpp"
#include "native_receiver/store/resource_state_writer.hpp"
#include "native_receiver/store/resource_totals.hpp"

namespace kestrova::native_receiver {
namespace {

using namespace std::chrono_literals;

// An existing table is left as it is, so a column added to resource_state here also needs an entry
// in added_columns. The three columns missing from that list, resource_id, payload and updated_at,
// are taken to exist in any older table. The check on id keeps receiver_state to a single row.
constexpr std::string_view create_tables_sql = R"(CREATE TABLE IF NOT EXISTS receiver_state (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    payload TEXT NOT NULL,
    updated_at TEXT NOT NULL
) STRICT;
CREATE TABLE IF NOT EXISTS resource_state (
    resource_id TEXT PRIMARY KEY,
    payload TEXT NOT NULL,
    status TEXT NOT NULL,
    received_bytes INTEGER NOT NULL,
    size INTEGER NOT NULL,
    updated_at TEXT NOT NULL,
    upload_id TEXT NOT NULL DEFAULT '',
    device_id TEXT NOT NULL DEFAULT '',
    resource_kind TEXT NOT NULL DEFAULT 'other',
    captured_sort TEXT NOT NULL DEFAULT '',
    search_text TEXT NOT NULL DEFAULT '',
    device_name TEXT NOT NULL DEFAULT '',
    stored INTEGER NOT NULL DEFAULT 0 CHECK (stored IN (0, 1)),
    removed INTEGER NOT NULL DEFAULT 0 CHECK (removed IN (0, 1))
) STRICT;
CREATE TABLE IF NOT EXISTS upload_state (
    upload_id TEXT PRIMARY KEY,
    payload TEXT NOT NULL
) STRICT;
CREATE TABLE IF NOT EXISTS cleanup_event_state (
    position INTEGER PRIMARY KEY,
    payload TEXT NOT NULL
) STRICT;)";

// The columns an older table may lack, in the order they are added, with the declaration
// used for adding (existing rows take the default).
constexpr std::array<std::pair<std::string_view, std::string_view>, 11> added_columns{{
    {"status", "TEXT NOT NULL DEFAULT 'pending'"},
    {"received_bytes", "INTEGER NOT NULL DEFAULT 0"},
    {"size", "INTEGER NOT NULL DEFAULT 0"},
    {"upload_id", "TEXT NOT NULL DEFAULT ''"},
    {"device_id", "TEXT NOT NULL DEFAULT ''"},
    {"resource_kind", "TEXT NOT NULL DEFAULT 'other'"},
    {"captured_sort", "TEXT NOT NULL DEFAULT ''"},
    {"search_text", "TEXT NOT NULL DEFAULT ''"},
    {"device_name", "TEXT NOT NULL DEFAULT ''"},
    {"stored", "INTEGER NOT NULL DEFAULT 0 CHECK (stored IN (0, 1))"},
    {"removed", "INTEGER NOT NULL DEFAULT 0 CHECK (removed IN (0, 1))"},
}};

// One index per listing filter and order, so that a filtered page in any order is one range of
// one index: (filter column, then the order's columns).
constexpr std::string_view listing_indexes_sql = R"(
CREATE INDEX IF NOT EXISTS resource_state_status_date_idx ON resource_state (status, captured_sort DESC, updated_at DESC, resource_id ASC);
CREATE INDEX IF NOT EXISTS resource_state_device_date_idx ON resource_state (device_id, captured_sort DESC, updated_at DESC, resource_id ASC);
CREATE INDEX IF NOT EXISTS resource_state_kind_date_idx ON resource_state (resource_kind, captured_sort DESC, updated_at DESC, resource_id ASC);
CREATE INDEX IF NOT EXISTS resource_state_removed_date_idx ON resource_state (removed, captured_sort DESC, updated_at DESC, resource_id ASC);
CREATE INDEX IF NOT EXISTS resource_state_status_size_idx ON resource_state (status, size DESC, updated_at DESC, resource_id ASC);
CREATE INDEX IF NOT EXISTS resource_state_device_size_idx ON resource_state (device_id, size DESC, updated_at DESC, resource_id ASC);
CREATE INDEX IF NOT EXISTS resource_state_kind_size_idx ON resource_state (resource_kind, size DESC, updated_at DESC, resource_id ASC);
CREATE INDEX IF NOT EXISTS resource_state_removed_size_idx ON resource_state (removed, size DESC, updated_at DESC, resource_id ASC);
CREATE INDEX IF NOT EXISTS resource_state_status_received_idx ON resource_state (status, updated_at DESC, resource_id ASC);
CREATE INDEX IF NOT EXISTS resource_state_device_received_idx ON resource_state (device_id, updated_at DESC, resource_id ASC);
CREATE INDEX IF NOT EXISTS resource_state_kind_received_idx ON resource_state (resource_kind, updated_at DESC, resource_id ASC);
CREATE INDEX IF NOT EXISTS resource_state_removed_received_idx ON resource_state (removed, updated_at DESC, resource_id ASC);
)";

// The single-column indexes of the filters that stores before version 9 had: each is the head
// of the filter's listing indexes, and would only cost every row write.
constexpr std::string_view dropped_indexes_sql = R"(
DROP INDEX IF EXISTS resource_state_status_idx;
DROP INDEX IF EXISTS resource_state_device_idx;
DROP INDEX IF EXISTS resource_state_kind_idx;
DROP INDEX IF EXISTS resource_state_removed_idx;
)";

// These serve the unfiltered listing orders, the rows of one upload and text search. The search
// index ends with search_text so that a walk in date order can test the text from the index alone,
// without fetching the table row. They name columns an older table may lack, so they are created
// after those columns have been added.
constexpr std::string_view create_indexes_sql = R"(
CREATE INDEX IF NOT EXISTS resource_state_date_idx ON resource_state (captured_sort DESC, updated_at DESC, resource_id ASC);
CREATE INDEX IF NOT EXISTS resource_state_size_idx ON resource_state (size DESC, updated_at DESC, resource_id ASC);
CREATE INDEX IF NOT EXISTS resource_state_received_idx ON resource_state (updated_at DESC, resource_id ASC);
CREATE INDEX IF NOT EXISTS resource_state_upload_idx ON resource_state (upload_id, updated_at);
CREATE INDEX IF NOT EXISTS resource_state_search_idx ON resource_state (captured_sort DESC, updated_at DESC, resource_id ASC, search_text);
)";

// The order of the columns here is the order of the parameters in write and write_rows: 1 to 6 are
// bound directly and 7 to 14 by bind_query_fields. Moving a column means changing both writers.
constexpr std::string_view upsert_resource_columns_sql =
    "INSERT INTO resource_state (resource_id, payload, status, received_bytes, size, updated_at, "
    "upload_id, device_id, resource_kind, captured_sort, search_text, device_name, stored, removed) ";
// Must equal the number of columns in the insert list above: it sets the parameters per row in the
// SQL and the offset at which write_rows binds the next row.
constexpr int upsert_resource_parameters = 14;
// A second write of the same resource_id updates the row in place and replaces the other thirteen
// columns. A column left out of this list would keep its old value when the row is saved again.
constexpr std::string_view upsert_resource_conflict_sql =
    " ON CONFLICT(resource_id) DO UPDATE SET payload = excluded.payload, status = excluded.status, "
    "received_bytes = excluded.received_bytes, size = excluded.size, updated_at = excluded.updated_at, "
    "upload_id = excluded.upload_id, device_id = excluded.device_id, "
    "resource_kind = excluded.resource_kind, captured_sort = excluded.captured_sort, "
    "search_text = excluded.search_text, device_name = excluded.device_name, "
    "stored = excluded.stored, removed = excluded.removed";

// The upsert of `rows` rows in one statement, parameters numbered row after row.
std::string upsert_resources_sql(std::size_t rows) {
    // The text depends on the row count alone, so equal batches produce equal SQL and can reuse a
    // kept statement. At least one row is needed, since an empty VALUES list is not valid SQL.
    std::string sql(upsert_resource_columns_sql);
    sql += "VALUES ";
    for (std::size_t row = 0; row < rows; ++row) {
        sql += row == 0 ? "(" : ", (";
        for (int column = 1; column <= upsert_resource_parameters; ++column) {
            // Explicit numbers let write_rows find a parameter by arithmetic. With 14 per row, the
            // first row has ?1 to ?14, and column 3 of the second row is 1 * 14 + 3 = ?17.
            sql += fmt::format("{}?{}", column == 1 ? "" : ", ", row * upsert_resource_parameters + column);
        }
        sql += ")";
    }
    sql += upsert_resource_conflict_sql;
    return sql;
}

// The backfill also recomputes status, received_bytes and size: a column added by the upgrade
// holds only its default, and status filters and counts must be right straight away.
constexpr std::string_view backfill_update_sql =
    "UPDATE resource_state SET upload_id = ?2, device_id = ?3, resource_kind = ?4, "
    "captured_sort = ?5, search_text = ?6, device_name = ?7, stored = ?8, removed = ?9, "
    "status = ?10, received_bytes = ?11, size = ?12 WHERE resource_id = ?1";

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The result is a view into the JSON object, not a copy, so it may be bound without ownership as
// long as the object outlives the statement's run.
std::string_view string_or_empty(const nlohmann::json& object, std::string_view key) {
    return store_json::string_member(object, key).value_or(std::string_view());
}

// The counter columns: a non-negative JSON integer, else 0; beyond the signed range refused.
Result<std::int64_t> counter_value(const nlohmann::json& resource, std::string_view field) {
    if (!resource.is_object()) return 0;
    const auto found = resource.find(field);
    if (found == resource.end()) return 0;
    // This test has to come first, because nlohmann also reports an unsigned number as an integer.
    // Read as signed, 9223372036854775808 would turn negative and be stored as 0 instead of being
    // refused.
    if (found->is_number_unsigned()) return sqlite_integer_from_u64(found->get<std::uint64_t>(), field);
    if (found->is_number_integer()) {
        const auto value = found->get<std::int64_t>();
        return value < 0 ? 0 : value;
    }
    // Fractions, strings, booleans and null end here. A counter of the wrong type therefore counts
    // as 0 and does not stop the row from being written.
    return 0;
}

// Row 1's payload, nothing without a row; the error is SQLite's message.
Result<std::optional<std::string>> select_base_payload(sqlite::Connection& connection) {
    auto statement = connection.prepare("SELECT payload FROM receiver_state WHERE id = 1");
    if (!statement) return fail(std::move(statement.error()));
    auto row = statement->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) return std::optional<std::string>();
    // Uploads and cleanup events may live in rows of their own, so the base row's text alone can
    // be incomplete. Callers get the joined document, which they can parse for device names and
    // removed ids or hand back whole to write_receiver_base_document.
    auto merged = merge_receiver_base_parts(connection, std::string(statement->column_text(0)));
    if (!merged) return fail(std::move(merged.error()));
    return std::optional<std::string>(std::move(*merged));
}

// What the embedded-resource migration needs to know of a base payload, found without
// building it: a full parse of a large base row on every opening would be the cost of
// every chunk.
enum class EmbeddedResources { none, empty, present, not_an_object };

// The summary from which migrate_embedded_receiver_resources decides. A payload that is no object,
// or whose resources are none, is an error; present resources or embedded parts call for a
// migration; anything else needs no work.
struct BaseShape {
    bool object = false;
    EmbeddedResources resources = EmbeddedResources::none;
    // Uploads or cleanup events held in the row itself rather than in their own rows.
    bool embedded_parts = false;
};

Result<BaseShape> scan_base_payload(std::string_view text) {
    json::Reader reader(text);
    BaseShape shape;
    if (reader.peek() != '{') {
        // A value that is no object is still read to its end, so that damaged text is reported as
        // damaged and not merely as the wrong kind of value.
        if (auto skipped = reader.skip_value(); !skipped) return fail(std::move(skipped.error()));
        if (auto finished = reader.finish(); !finished) return fail(std::move(finished.error()));
        return shape;
    }
    shape.object = true;
    auto scanned = reader.read_object("", [&](std::string_view key, std::size_t) -> Status {
        // The flag is set inside the callback, which runs once per member. An empty object thus
        // leaves it false: {"uploads":{}} needs no migration, while {"uploads":{"u1":{}}} does. An
        // uploads value of another type is skipped and leaves the flag alone.
        if (key == "uploads" && reader.peek() == '{') {
            return reader.read_object("", [&](std::string_view, std::size_t) {
                shape.embedded_parts = true;
                return reader.skip_value();
            });
        }
        if (key == "cleanup_events" && reader.peek() == '[') {
            return reader.read_array("", [&](std::size_t, std::size_t) {
                shape.embedded_parts = true;
                return reader.skip_value();
            });
        }
        if (key != "resources") return reader.skip_value();
        // A repeated key: the later value is the one a parse keeps.
        if (reader.peek() != '{') {
            shape.resources = EmbeddedResources::not_an_object;
            return reader.skip_value();
        }
        // Starts again from empty for each resources object met, and the first member raises it to
        // present. With {"resources":{"a":{}},"resources":{}} the answer goes from present back to
        // empty, matching what a parse would keep.
        shape.resources = EmbeddedResources::empty;
        return reader.read_object("", [&](std::string_view, std::size_t) {
            shape.resources = EmbeddedResources::present;
            return reader.skip_value();
        });
    });
    if (!scanned) return fail(std::move(scanned.error()));
    if (auto finished = reader.finish(); !finished) return fail(std::move(finished.error()));
    return shape;
}

// Base payloads last found to need no migration, by database file. Opening an up-to-date
// store, which every operation does, then costs one comparison instead of a scan of a base row
// that grows with every cleanup event: the same bytes always give the same answer.
class CleanBasePayloads {
public:
    bool contains(const std::string& file, std::string_view payload) {
        std::lock_guard lock(mutex_);
        for (const auto& [name, text] : entries_) {
            // The whole text is compared, not a hash or a time stamp, so a change made by any
            // writer, in this process or another, shows up as a difference and leads to a new
            // scan.
            if (name == file) return text == payload;
        }
        return false;
    }
    void remember(std::string file, std::string payload) {
        std::lock_guard lock(mutex_);
        for (auto& [name, text] : entries_) {
            if (name == file) {
                // A file has at most one entry. Its newer text takes the older one's place, so a
                // base row that keeps changing does not push other files out.
                text = std::move(payload);
                return;
            }
        }
        // Holds eight files at most. Adding a ninth drops the entry at the front, the one added
        // earliest, even if its text was replaced since. A dropped entry costs one more scan at
        // that file's next opening and nothing else.
        if (entries_.size() >= 8) entries_.erase(entries_.begin());
        entries_.emplace_back(std::move(file), std::move(payload));
    }

private:
    std::mutex mutex_;
    std::vector<std::pair<std::string, std::string>> entries_;
};

// Shared by the whole process, since connections are opened and closed far more often than the
// base row changes shape; openings on different threads meet here, which is why the class locks.
// It starts empty, so the first opening of a file scans its payload.
CleanBasePayloads clean_base_payloads;

Result<std::int64_t> read_user_version(sqlite::Connection& connection) {
    // SQLite keeps this number in the database file's header and gives 0 for a new database. A new
    // store therefore counts as older than every step and passes through the same upgrades as an
    // old one.
    auto statement = connection.prepare("PRAGMA user_version");
    if (!statement) return fail(std::move(statement.error()));
    auto row = statement->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) return fail("no schema version was returned");
    return statement->column_int64(0);
}

Result<std::vector<std::string>> resource_columns(sqlite::Connection& connection) {
    auto statement = connection.prepare("PRAGMA table_info(resource_state)");
    if (!statement) return fail(std::move(statement.error()));
    std::vector<std::string> names;
    for (;;) {
        auto row = statement->step();
        if (!row) return fail(std::move(row.error()));
        if (!*row) break;
        names.emplace_back(statement->column_text(1));
    }
    return names;
}

// Binds ?first .. ?first+7 with the query fields in statement order: upload_id, device_id,
// resource_kind, captured_sort, search_text, device_name, stored, removed.
Status bind_query_fields(sqlite::Statement& statement, int first, const ResourceQueryFields& fields) {
    // The texts are bound without being copied, so `fields` must stay alive and unchanged until
    // the statement has run. The first failed bind skips the rest and is the status returned. The
    // upsert passes 7 for a single row and fills ?7 to ?14; the backfill passes 2 and fills ?2 to
    // ?9.
    Status bound = statement.bind_text_unowned(first, fields.upload_id);
    if (bound) bound = statement.bind_text_unowned(first + 1, fields.device_id);
    if (bound) bound = statement.bind_text_unowned(first + 2, fields.resource_kind);
    if (bound) bound = statement.bind_text_unowned(first + 3, fields.captured_sort);
    if (bound) bound = statement.bind_text_unowned(first + 4, fields.search_text);
    if (bound) bound = statement.bind_text_unowned(first + 5, fields.device_name);
    if (bound) bound = statement.bind_int64(first + 6, fields.stored ? 1 : 0);
    if (bound) bound = statement.bind_int64(first + 7, fields.removed ? 1 : 0);
    return bound;
}

}  // namespace

Result<std::int64_t> sqlite_integer_from_u64(std::uint64_t value, std::string_view field) {
    // SQLite integers are signed 64-bit. 9223372036854775807 passes; one more would become
    // negative in the cast below, so it is refused with the field's name in the error.
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return fail(fmt::format("receiver resource {} exceeds SQLite INTEGER range", field));
    }
    return static_cast<std::int64_t>(value);
}

// Joins the non-blank texts with newlines and lowercases them, so {"IMG_1.JPG", " ", "A7"} becomes
// "img_1.jpg\na7". The newline stops a search such as "jpga7" from matching across two
// neighbouring texts. Blankness is judged on the trimmed text, but the text is added untrimmed.
std::string normalized_resource_search_text(const std::array<std::string_view, 11>& texts) {
    std::string out;
    for (const auto text : texts) {
        if (trim(text).empty()) continue;
        if (!out.empty()) out += '\n';
        const std::size_t start = out.size();
        out.append(text);
        for (std::size_t i = start; i < out.size(); ++i) {
            // Changes the letters A to Z and nothing else. The bytes of a multi-byte UTF-8
            // character are all 0x80 or above, so they pass through intact, and an accented
            // capital keeps its case.
            if (out[i] >= 'A' && out[i] <= 'Z') out[i] = static_cast<char>(out[i] - 'A' + 'a');
        }
    }
    return out;
}

// The order of the tests decides mixed cases. An image media type wins outright; then "photo" or
// "live" in the resource type wins over a video media type, so "video/quicktime" with a type
// containing "live" counts as a photo. With the type "clip" the same file is a video. The returned
// views point at literals, so they outlive the local strings.
std::string_view normalized_resource_kind(std::string_view media_type, std::string_view resource_type) {
    const std::string media = ascii_lowercase(media_type);
    const std::string type = ascii_lowercase(resource_type);
    if (media.starts_with("image/")) return "photo";
    if (contains(type, "photo")) return "photo";
    if (contains(type, "live")) return "photo";
    if (media.starts_with("video/")) return "video";
    if (contains(type, "video")) return "video";
    return "other";
}

std::vector<std::string> cleanup_resource_ids_from_value(const nlohmann::json& event) {
    std::vector<std::string> ids;
    // An event of an unexpected shape gives no ids rather than an error, and elements that are not
    // strings are passed over. One odd event therefore cannot stop a store from opening or a row
    // from being written.
    if (!event.is_object()) return ids;
    const auto found = event.find("resource_ids");
    if (found == event.end() || !found->is_array()) return ids;
    for (const auto& element : *found) {
        if (element.is_string()) ids.push_back(element.get<std::string>());
    }
    return ids;
}

// Collects the ids that cleanup events name, which is what marks a resource as removed. The
// document must have its events joined in, as select_base_payload returns it; from a bare base row
// whose events have moved to their own rows the set would come out empty. An id named by several
// events is held once.
std::unordered_set<std::string> cleanup_resource_ids_from_document(const nlohmann::json& document) {
    std::unordered_set<std::string> ids;
    if (!document.is_object()) return ids;
    const auto events = document.find("cleanup_events");
    if (events == document.end() || !events->is_array()) return ids;
    for (const auto& event : *events) {
        for (auto& id : cleanup_resource_ids_from_value(event)) ids.insert(std::move(id));
    }
    return ids;
}

// Computes the query columns of one row from its JSON. The result depends on nothing but the
// arguments, so a repeated backfill gives the same values as long as the document and payload are
// unchanged. The strings are copies, and the arguments may go away afterwards.
ResourceQueryFields resource_query_fields(const nlohmann::json& resource, const nlohmann::json& uploads,
                                          bool removed) {
    ResourceQueryFields fields;
    const auto upload_id = store_json::string_member(resource, "upload_id");
    fields.upload_id = std::string(upload_id.value_or(std::string_view()));
    // The device is taken from the upload, not from the resource. When the resource names no
    // upload, or one that is not in `uploads`, both device fields stay empty and the row matches
    // no filter on a device id.
    if (upload_id && uploads.is_object()) {
        if (const auto upload = uploads.find(*upload_id); upload != uploads.end()) {
            fields.device_id = std::string(string_or_empty(*upload, "device_id"));
            fields.device_name = std::string(string_or_empty(*upload, "device_name"));
        }
    }
    fields.resource_kind = std::string(
        normalized_resource_kind(string_or_empty(resource, "media_type"), string_or_empty(resource, "resource_type")));
    const auto captured_at = store_json::string_member(resource, "captured_at");
    // A missing or empty capture time falls back to updated_at, so an undated resource takes its
    // place in the date order by when it last changed instead of gathering at the end with an
    // empty key.
    if (captured_at && !captured_at->empty()) {
        fields.captured_sort = std::string(*captured_at);
    } else {
        fields.captured_sort = std::string(string_or_empty(resource, "updated_at"));
    }
    const auto final_path = string_or_empty(resource, "final_path");
    // Uses upload_id and the device fields set above, so it has to follow them. The order of the
    // texts matches native_resource_query_fields; a change to one needs the same change in the
    // other, or a resource's search text would depend on which of them computed it.
    fields.search_text = normalized_resource_search_text({
        string_or_empty(resource, "filename"),
        string_or_empty(resource, "asset_id"),
        string_or_empty(resource, "resource_id"),
        fields.upload_id,
        string_or_empty(resource, "sha256"),
        string_or_empty(resource, "resource_type"),
        string_or_empty(resource, "media_type"),
        final_path,
        string_or_empty(resource, "storage_relative_path"),
        fields.device_id,
        fields.device_name,
    });
    fields.stored = !final_path.empty();
    fields.removed = removed;
    return fields;
}

// The same rules as resource_query_fields, applied to the typed structures instead of JSON. A null
// upload leaves the device fields empty, just as an unknown upload id does there.
ResourceQueryFields native_resource_query_fields(const NativeResource& resource, const NativeUpload* upload) {
    ResourceQueryFields fields;
    fields.upload_id = resource.upload_id;
    if (upload != nullptr) {
        fields.device_id = upload->device_id;
        fields.device_name = upload->device_name;
    }
    fields.resource_kind = std::string(normalized_resource_kind(resource.media_type, resource.resource_type));
    fields.captured_sort = resource.captured_at && !resource.captured_at->empty() ? *resource.captured_at
                                                                                  : resource.updated_at;
    // An absent path and an empty one are treated alike: both add nothing to the search text, and
    // an absent or empty final_path leaves `stored` false.
    const std::string_view final_path = resource.final_path ? std::string_view(*resource.final_path) : "";
    const std::string_view storage_path =
        resource.storage_relative_path ? std::string_view(*resource.storage_relative_path) : "";
    fields.search_text = normalized_resource_search_text({
        resource.filename,
        resource.asset_id,
        resource.resource_id,
        resource.upload_id,
        resource.sha256,
        resource.resource_type,
        resource.media_type,
        final_path,
        storage_path,
        fields.device_id,
        fields.device_name,
    });
    fields.stored = !final_path.empty();
    // No cleanup events are passed in, so this form cannot tell that a resource was removed. A
    // caller that knows better has to set the flag itself.
    fields.removed = false;
    return fields;
}

// The writer keeps a pointer to the uploads inside `base`, so `base` must outlive it and keep its
// uploads in place. The removed ids are copied out and do not depend on `base` afterwards. Without
// uploads the writer points at a static empty object, which lives as long as the program.
Result<ResourceStateWriter> ResourceStateWriter::prepare(sqlite::Connection& connection, const nlohmann::json& base) {
    static const nlohmann::json no_uploads = nlohmann::json::object();
    const nlohmann::json* uploads = &no_uploads;
    if (base.is_object()) {
        if (const auto found = base.find("uploads"); found != base.end()) uploads = &*found;
    }
    auto writer = prepare_for_uploads(connection, *uploads);
    if (writer) writer->removed_ids_ = cleanup_resource_ids_from_document(base);
    return writer;
}

Result<ResourceStateWriter> ResourceStateWriter::prepare_for_uploads(sqlite::Connection& connection,
                                                                     const nlohmann::json& uploads) {
    static const nlohmann::json no_uploads = nlohmann::json::object();
    // Preparing the one-row statement here makes a missing table or column fail before any row is
    // handled. The writer stores a pointer to it, as the connection keeps the statement, so the
    // writer must not be used after the connection is gone.
    auto statement = connection.prepare_kept(upsert_resources_sql(1));
    if (!statement) return failure("unable to prepare receiver resource state", statement.error());
    // The set of removed ids starts empty. After this form the two-argument write marks no row as
    // removed; prepare fills the set, and other callers pass the flag themselves.
    return ResourceStateWriter(connection, *statement, uploads.is_object() ? &uploads : &no_uploads, {});
}

Status ResourceStateWriter::write(const std::string& key, const nlohmann::json& resource) {
    // The lookup uses the row's key, not the resource_id inside the payload, so the flag follows
    // the row even where the two differ.
    return write(key, resource, removed_ids_.contains(key));
}

Status ResourceStateWriter::write(const std::string& key, const nlohmann::json& resource, bool removed) {
    // The payload, and the fields computed below, are bound without a copy. They are locals of
    // this function so that they last until the statement has run. Both counters are converted
    // before the first bind, so a counter out of range leaves the statement untouched.
    const std::string payload = store_json::dump(resource);
    auto received_bytes = counter_value(resource, "received_bytes");
    if (!received_bytes) return fail(std::move(received_bytes.error()));
    auto size = counter_value(resource, "size");
    if (!size) return fail(std::move(size.error()));
    const auto fields = resource_query_fields(resource, *uploads_, removed);

    auto& statement = *statement_;
    Status bound = statement.bind_text_unowned(1, key);
    if (bound) bound = statement.bind_text_unowned(2, payload);
    if (bound) bound = statement.bind_text_unowned(3, string_or_empty(resource, "status"));
    if (bound) bound = statement.bind_int64(4, *received_bytes);
    if (bound) bound = statement.bind_int64(5, *size);
    if (bound) bound = statement.bind_text_unowned(6, string_or_empty(resource, "updated_at"));
    if (bound) bound = bind_query_fields(statement, 7, fields);
    if (bound) bound = statement.run();
    // Reset comes before the error check because the statement is kept and used again: after a
    // failed run it must also be ready for the next row, and must not go on holding its place in
    // the database.
    statement.reset();
    if (!bound) return failure("unable to write receiver resource state", bound.error());
    return {};
}

namespace {

// Holds what one row's parameters point to between computing and running. Key, status and
// updated_at are missing here because they are bound straight from the caller's row.
struct BoundRow {
    std::string payload;
    std::int64_t received_bytes = 0;
    std::int64_t size = 0;
    ResourceQueryFields fields;
};

}  // namespace

// Begins no transaction of its own. When a later batch fails, the batches before it have already
// run, so a caller that needs all rows or none must hold a transaction around the call. An empty
// span writes nothing and succeeds.
Status ResourceStateWriter::write_rows(std::span<const Row> rows) {
    std::vector<BoundRow> bound_rows;
    for (std::size_t first = 0; first < rows.size();) {
        // Batches of a power of two rows, at most batch_rows: the connection keeps one statement
        // per size, so a save prepares (and compiles the triggers) at most once per size.
        std::size_t count = batch_rows;
        while (count > rows.size() - first) count /= 2;
        const auto batch = rows.subspan(first, count);
        first += count;
        bound_rows.clear();
        bound_rows.reserve(batch.size());
        for (const Row& row : batch) {
            BoundRow& out = bound_rows.emplace_back();
            out.payload = store_json::dump(*row.resource);
            // The whole batch is converted before any of it is bound, so a counter out of range in
            // its last row leaves that batch unwritten.
            auto received_bytes = counter_value(*row.resource, "received_bytes");
            if (!received_bytes) return fail(std::move(received_bytes.error()));
            auto size = counter_value(*row.resource, "size");
            if (!size) return fail(std::move(size.error()));
            out.received_bytes = *received_bytes;
            out.size = *size;
            out.fields = resource_query_fields(*row.resource, *uploads_, row.removed);
        }
        auto prepared = connection_->prepare_kept(upsert_resources_sql(batch.size()));
        if (!prepared) return failure("unable to prepare receiver resource state", prepared.error());
        sqlite::Statement& statement = **prepared;
        Status bound;
        // Binding starts once bound_rows is complete. The parameters point into its strings, and a
        // short string stores its characters inside the object itself, so a vector that grew after
        // binding would leave them pointing at freed memory.
        for (std::size_t i = 0; i < batch.size() && bound; ++i) {
            // Parameters before this row's first one: 0 for the first row, 28 for the third, whose
            // key is then ?29. It follows the numbering made by upsert_resources_sql.
            const int at = static_cast<int>(i) * upsert_resource_parameters;
            const BoundRow& row = bound_rows[i];
            bound = statement.bind_text_unowned(at + 1, *batch[i].key);
            if (bound) bound = statement.bind_text_unowned(at + 2, row.payload);
            if (bound) bound = statement.bind_text_unowned(at + 3, string_or_empty(*batch[i].resource, "status"));
            if (bound) bound = statement.bind_int64(at + 4, row.received_bytes);
            if (bound) bound = statement.bind_int64(at + 5, row.size);
            if (bound) bound = statement.bind_text_unowned(at + 6, string_or_empty(*batch[i].resource, "updated_at"));
            if (bound) bound = bind_query_fields(statement, at + 7, row.fields);
        }
        if (bound) bound = statement.run();
        // Runs after success and failure alike, before the next round clears bound_rows and with
        // it the memory the parameters point to.
        statement.reset();
        if (!bound) return failure("unable to write receiver resource state", bound.error());
    }
    return {};
}

Status upsert_receiver_resource_values(sqlite::Connection& connection, const nlohmann::json& resources,
                                       const nlohmann::json& base) {
    // The writer is prepared even when there is nothing to write, so a statement that cannot be
    // prepared is reported in that case too. `base` supplies the uploads and the removed ids; it
    // is not written here.
    auto writer = ResourceStateWriter::prepare(connection, base);
    if (!writer) return fail(std::move(writer.error()));
    // Null counts as no resources and succeeds. The migration relies on this when the base
    // document has no resources member.
    if (!resources.is_object()) return {};
    std::vector<ResourceStateWriter::Row> rows;
    rows.reserve(resources.size());
    for (const auto& [key, resource] : resources.items()) {
        // A row holds pointers to the key and value inside `resources`, which must therefore stay
        // unchanged until write_rows returns.
        rows.push_back({&key, &resource, writer->listed_as_removed(key)});
    }
    return writer->write_rows(rows);
}

// Moves resources, uploads and cleanup events that are still embedded in the base row into their
// own rows. It runs at every opening whatever the version, so the usual case is made cheap: a look
// without the write lock, settled by the remembered payload or a scan, and the lock taken only
// when there is something to move.
Status migrate_embedded_receiver_resources(sqlite::Connection& connection) {
    const auto needs_migration = [](std::string_view payload) -> Result<bool> {
        auto shape = scan_base_payload(payload);
        if (!shape) return failure("receiver index database contains a damaged base payload", shape.error());
        if (!shape->object) return fail("receiver index database base payload is not an object");
        if (shape->resources == EmbeddedResources::not_an_object) {
            return fail("receiver index database resources payload is not an object");
        }
        return shape->resources == EmbeddedResources::present || shape->embedded_parts;
    };

    const std::string file = connection.file_name();
    {
        // Reads the bare row instead of calling select_base_payload, because the question is what
        // the row itself still holds. The block ends the statement, and with it the read it keeps
        // open, before the write transaction begins.
        auto statement = connection.prepare("SELECT payload FROM receiver_state WHERE id = 1");
        if (!statement) return failure("unable to inspect receiver base state", statement.error());
        auto row = statement->step();
        if (!row) return failure("unable to inspect receiver base state", row.error());
        if (!*row) return {};
        // A view into the statement's current row, valid while the statement stays on it. It is
        // copied only if it has to be remembered.
        const std::string_view payload = statement->column_text(0);
        if (clean_base_payloads.contains(file, payload)) return {};
        auto needed = needs_migration(payload);
        if (!needed) return fail(std::move(needed.error()));
        if (!*needed) {
            // Only a negative answer is remembered. After a migration the base row has new text,
            // so the next opening scans it once and remembers it then.
            clean_base_payloads.remember(file, std::string(payload));
            return {};
        }
    }

    auto transaction = sqlite::ImmediateTransaction::begin(connection);
    if (!transaction) return failure("unable to start receiver resource migration", transaction.error());
    // Read again under the write lock: another opening may have migrated, or a writer changed
    // the row, since the look above; writing back the earlier text would lose that change.
    auto payload = select_base_payload(connection);
    if (!payload) return failure("unable to inspect receiver base state", payload.error());
    if (!*payload) return {};
    auto needed = needs_migration(**payload);
    if (!needed) return fail(std::move(needed.error()));
    if (!*needed) return {};

    // The payload read has the part rows put back in: written again whole, the uploads and
    // events embedded in the row join their rows.
    auto base = store_json::parse(**payload);
    if (!base) return failure("receiver index database contains a damaged base payload", base.error());
    // The brackets add a null member when there is none, which happens when only uploads or events
    // were embedded. The null then passes through upsert_receiver_resource_values as nothing to
    // write.
    nlohmann::json resources = std::move((*base)["resources"]);
    (*base)["resources"] = nlohmann::json::object();
    // The base row loses its resources before their rows are written, but both changes belong to
    // one transaction, so no other connection sees the state between them and a failure leaves the
    // old row in place.
    if (auto written = write_receiver_base_document(connection, store_json::dump(*base)); !written) {
        return failure("unable to normalize receiver base state", written.error());
    }

    // `base` still has its uploads and cleanup events in memory, and the rows need them for their
    // device fields and removed flags. An embedded resource overwrites an existing row with the
    // same id.
    if (auto upserted = upsert_receiver_resource_values(connection, resources, *base); !upserted) return upserted;
    if (auto committed = transaction->commit(); !committed) {
        return failure("unable to commit receiver resource migration", committed.error());
    }
    return {};
}

// Computes the query columns of existing rows again from their payloads, for stores below version
// 4. It stamps no version itself: if a later step fails, the next opening runs it again.
Status backfill_receiver_resource_query_columns(sqlite::Connection& connection) {
    // The rows are read under the write lock, so a writer that commits while this upgrade
    // runs cannot be overwritten with columns computed from its rows' earlier payloads.
    auto transaction = sqlite::ImmediateTransaction::begin(connection);
    if (!transaction) return failure("unable to start resource query-index upgrade", transaction.error());

    auto payload = select_base_payload(connection);
    if (!payload) return failure("unable to read receiver state for query-index upgrade", payload.error());
    if (!*payload) return {};
    auto base = store_json::parse(**payload);
    if (!base) return failure("receiver index database contains a damaged base payload", base.error());
    static const nlohmann::json no_uploads = nlohmann::json::object();
    const nlohmann::json* uploads = &no_uploads;
    if (base->is_object()) {
        // An uploads value that is no object is replaced by the empty one, so the device columns
        // become empty and the upgrade goes on.
        if (const auto found = base->find("uploads"); found != base->end() && found->is_object()) uploads = &*found;
    }
    const auto removed_ids = cleanup_resource_ids_from_document(*base);

    // The rows are copied out before the first update. SQLite leaves it undefined whether a
    // running SELECT sees changes made to its table by the same connection, so updating while
    // stepping could visit a row twice or skip one. The price is holding all payloads in memory
    // for the length of the upgrade.
    std::vector<std::pair<std::string, std::string>> rows;
    {
        auto select = connection.prepare("SELECT resource_id, payload FROM resource_state");
        if (!select) return failure("unable to prepare resource query-index upgrade", select.error());
        bool first = true;
        // `first` picks the error text: a failure on the first step means the read could not
        // start, a later one that it broke off partway.
        for (;; first = false) {
            auto row = select->step();
            if (!row) {
                return failure(first ? "unable to read resources for query-index upgrade"
                                     : "unable to decode resource query-index upgrade",
                               row.error());
            }
            if (!*row) break;
            // A table made by an older program is kept as it was and may not be STRICT, so its
            // columns can hold null, numbers or blobs. Reading those as text would convert them
            // without notice, and the update would then look for the wrong id.
            if (select->column_type(0) != sqlite::ColumnType::text ||
                select->column_type(1) != sqlite::ColumnType::text) {
                return failure("unable to decode resource query-index upgrade", "column is not text");
            }
            rows.emplace_back(std::string(select->column_text(0)), std::string(select->column_text(1)));
        }
    }

    auto update = connection.prepare(backfill_update_sql);
    if (!update) return failure("unable to prepare resource query-index update", update.error());
    for (const auto& [resource_id, text] : rows) {
        auto resource = store_json::parse(text);
        if (!resource) {
            // One damaged payload stops the whole upgrade and names the row. The transaction is
            // not committed, so rows updated before it keep their earlier values.
            return fail(fmt::format("receiver resource {} is damaged during schema upgrade: {}", resource_id,
                                    resource.error()));
        }
        auto received_bytes = counter_value(*resource, "received_bytes");
        if (!received_bytes) return fail(std::move(received_bytes.error()));
        auto size = counter_value(*resource, "size");
        if (!size) return fail(std::move(size.error()));
        const auto fields = resource_query_fields(*resource, *uploads, removed_ids.contains(resource_id));
        Status bound = update->bind_text_unowned(1, resource_id);
        // Fills ?2 to ?9; the three calls after it fill ?10 to ?12, and ?1 is the id in the WHERE
        // clause. The numbers must agree with backfill_update_sql.
        if (bound) bound = bind_query_fields(*update, 2, fields);
        if (bound) bound = update->bind_text_unowned(10, string_or_empty(*resource, "status"));
        if (bound) bound = update->bind_int64(11, *received_bytes);
        if (bound) bound = update->bind_int64(12, *size);
        if (bound) bound = update->run();
        update->reset();
        if (!bound) return failure("unable to update resource query index", bound.error());
    }
    update->finalize();

    if (auto committed = transaction->commit(); !committed) {
        return failure("unable to commit resource query-index upgrade", committed.error());
    }
    return {};
}

namespace {

// Used twice: as SQLite's own wait for a locked database, and as the limit of the retries in
// switch_to_wal, where SQLite does not wait.
constexpr auto busy_timeout = 5s;

// One upgrade step in its own transaction: `apply` then the version stamp, skipped when another
// opening finished the step while this one waited for the lock. `what` names the step in errors.
Status upgrade_to(sqlite::Connection& connection, std::int64_t target, std::string_view what,
                  Status (*apply)(sqlite::Connection&)) {
    auto transaction = sqlite::ImmediateTransaction::begin(connection);
    if (!transaction) return failure(fmt::format("unable to start receiver {} upgrade", what), transaction.error());
    auto version = read_user_version(connection);
    if (!version) return failure("unable to read receiver index schema", version.error());
    // Reached when the store moved on since the caller read its version, for example when it is at
    // 9 by now and the target is 7. Nothing is applied, and the higher stamp is not lowered.
    if (*version >= target) return {};
    if (auto applied = apply(connection); !applied) return applied;
    const auto sql = fmt::format("PRAGMA user_version = {}", target);
    if (auto stamped = connection.exec(sql); !stamped) {
        return failure("unable to initialize receiver index version", stamped.error());
    }
    if (auto committed = transaction->commit(); !committed) {
        return failure(fmt::format("unable to commit receiver {} upgrade", what), committed.error());
    }
    return {};
}

// Version 5: the running totals (resource_totals.hpp), counted from the rows and stamped in one
// transaction, so that a store at version 5 always has totals that match its rows.
Status add_resource_totals(sqlite::Connection& connection) {
    return upgrade_to(connection, 5, "resource totals", &create_resource_totals);
}

// Version 6: the uploads and cleanup events of the base document in rows of their own
// (base_parts.hpp), moved out of the base row. Read with any rows put back, so a step cut short
// and repeated loses nothing.
Status move_base_parts_to_rows(sqlite::Connection& connection) {
    auto payload = select_base_payload(connection);
    if (!payload) return failure("unable to inspect receiver base state", payload.error());
    // A store without a base row has nothing to move. Returning success still lets upgrade_to
    // stamp version 6.
    if (!*payload) return {};
    return write_receiver_base_document(connection, **payload);
}

Status split_base_parts(sqlite::Connection& connection) {
    return upgrade_to(connection, 6, "base parts", &move_base_parts_to_rows);
}

// Version 7: the search index (resource_search.hpp), filled from the rows with its stamp.
Status add_resource_search(sqlite::Connection& connection) {
    return upgrade_to(connection, resource_search_schema_version, "resource search", &create_resource_search);
}

// Version 8: the marks along the listing's orders (resource_marks.hpp), filled from the rows.
Status add_resource_marks(sqlite::Connection& connection) {
    return upgrade_to(connection, resource_marks_schema_version, "resource marks", &create_resource_marks);
}

// Version 9: the listing indexes of every filter in every order, in place of the filters' own
// single-column indexes.
Status replace_filter_indexes(sqlite::Connection& connection) {
    // The old indexes go and the new ones come inside the transaction of upgrade_to, so an
    // interrupted step leaves the old set in place and the filters are not left without an index.
    if (auto dropped = connection.exec(dropped_indexes_sql); !dropped) {
        return failure("unable to drop receiver resource indexes", dropped.error());
    }
    if (auto created = connection.exec(listing_indexes_sql); !created) {
        return failure("unable to create receiver resource indexes", created.error());
    }
    return {};
}

Status add_listing_indexes(sqlite::Connection& connection) {
    return upgrade_to(connection, listing_indexes_schema_version, "listing indexes", &replace_filter_indexes);
}

// Leaving a rollback journal for WAL takes the write lock from inside a read, and SQLite calls
// no busy handler for that upgrade: while another connection writes (or upgrades the same store
// as it opens), the switch fails at once with "database is locked". It is tried again here until
// the busy timeout has passed, the wait every other statement gets from SQLite itself.
Status switch_to_wal(sqlite::Connection& connection) {
    const auto deadline = std::chrono::steady_clock::now() + busy_timeout;
    // The pauses double from 1 ms up to a ceiling: 1, 2, 4, 8, 16, 32, then 50 ms. A short lock is
    // thus noticed quickly, and a long one does not keep the thread busy.
    for (auto pause = 1ms;; pause = std::min<std::chrono::milliseconds>(pause * 2, 50ms)) {
        // SQLite answers with the mode it is in; a file system without WAL support keeps its own.
        auto set = connection.exec("PRAGMA journal_mode = WAL");
        // Only a busy database is worth another try. Any other error would come back the same, so
        // it is returned at once.
        if (set || !connection.last_error_is_busy()) return set;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return set;
        // The last pause is cut to the time that remains, and one more attempt follows it. A lock
        // released just before the deadline is therefore still seen.
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    }
}

}  // namespace

Status configure_receiver_database(sqlite::Connection& connection) {
    // Comes first so that even the version read below waits for a lock instead of failing at once.
    // The setting belongs to the connection and has to be made at each opening.
    if (auto set = connection.set_busy_timeout(busy_timeout); !set) {
        return failure("unable to configure receiver index timeout", set.error());
    }
    // Until the version is accepted, closing must not fold a write-ahead log into the file:
    // a store of a newer program is left to that program exactly as it was.
    if (auto set = connection.set_checkpoint_on_close(false); !set) {
        return failure("unable to protect receiver index during schema check", set.error());
    }
    auto version = read_user_version(connection);
    if (!version) return failure("unable to read receiver index schema", version.error());
    // Stands before the first statement that changes the file. Negative numbers are refused as
    // well, since the steps below would otherwise take them for a very old store and upgrade it.
    if (*version < 0 || *version > receiver_schema_version) {
        return fail(fmt::format("receiver index schema {} is not supported by this Kestrova version", *version));
    }
    if (auto set = connection.set_checkpoint_on_close(true); !set) {
        return failure("unable to restore receiver index checkpointing", set.error());
    }
    // SQLite cannot change to WAL inside a transaction, so this runs before the migrations and
    // upgrades begin theirs.
    if (auto set = switch_to_wal(connection); !set) {
        return failure("unable to enable receiver index WAL", set.error());
    }
    // With WAL, the NORMAL setting can lose the latest commits in a power failure; FULL syncs the
    // log at each commit. SQLite does not store this setting in the file, so each connection sets
    // it.
    if (auto set = connection.exec("PRAGMA synchronous = FULL"); !set) {
        return failure("unable to enable durable receiver index writes", set.error());
    }
    if (auto created = connection.exec(create_tables_sql); !created) {
        return failure("unable to initialize receiver index schema", created.error());
    }
    auto columns = resource_columns(connection);
    if (!columns) return failure("unable to inspect receiver resource schema", columns.error());
    for (const auto& [name, declaration] : added_columns) {
        // A table just created has all of these columns and skips each one. An older table gets
        // those it lacks, one statement at a time, so an opening cut short here goes on with the
        // rest next time.
        if (std::find(columns->begin(), columns->end(), name) != columns->end()) continue;
        const auto sql = fmt::format("ALTER TABLE resource_state ADD COLUMN {} {};", name, declaration);
        if (auto added = connection.exec(sql); !added) {
            // Another opening may have added it since the look above; that is no failure.
            auto now = resource_columns(connection);
            if (!now || std::find(now->begin(), now->end(), name) == now->end()) {
                return failure("unable to upgrade receiver resource schema", added.error());
            }
        }
    }
    // Needs the full set of columns, because the rows it writes fill them all. It precedes the
    // backfill and the totals, marks and search steps, so that resources still embedded in the
    // base row are in the table when those read it.
    if (auto migrated = migrate_embedded_receiver_resources(connection); !migrated) return migrated;
    // `version` is the number read at the start and is not updated, so a store at 3 enters this
    // step and all those below. The steps must stay in rising order: a higher stamp set first
    // would make upgrade_to skip a lower step as already done.
    if (*version < 4) {
        if (auto filled = backfill_receiver_resource_query_columns(connection); !filled) return filled;
    }
    if (*version < 5) {
        if (auto totalled = add_resource_totals(connection); !totalled) return totalled;
    }
    if (*version < 6) {
        if (auto split = split_base_parts(connection); !split) return split;
    }
    if (*version < resource_search_schema_version) {
        if (auto indexed = add_resource_search(connection); !indexed) return indexed;
    }
    if (*version < resource_marks_schema_version) {
        if (auto marked = add_resource_marks(connection); !marked) return marked;
    }
    if (*version < listing_indexes_schema_version) {
        if (auto indexed = add_listing_indexes(connection); !indexed) return indexed;
    }
    // Runs at every opening, also after the version 9 step has made the listing indexes. Names
    // that exist are left alone, so a missing index is put back and an up-to-date store sees no
    // change.
    for (const std::string_view sql : {create_indexes_sql, listing_indexes_sql}) {
        if (auto created = connection.exec(sql); !created) {
            return failure("unable to create receiver resource indexes", created.error());
        }
    }
    return {};
}

Result<sqlite::Connection> open_receiver_database(const std::filesystem::path& path) {
    const auto parent = path.parent_path();
    // A bare file name has an empty parent and means the current folder, which is not created
    // here.
    if (!parent.empty()) {
        if (auto made = sys::create_private_directory(parent); !made) {
            return fail(fmt::format("unable to create receiver metadata folder: {}", made.error().text()));
        }
    }
    // The store holds device names and paths: a new one is the owner's alone. SQLite gives its
    // -wal and -shm files the database file's mode, and would make a new file 0644. An empty
    // file is an empty database; a file made meanwhile by another opener (or a failure here,
    // which the opening then reports) is left to SQLite.
    struct stat st;
    // lstat does not follow a symbolic link, so a link counts as an existing entry even if its
    // target is missing. Errors other than ENOENT skip the creation too. The test for a NUL comes
    // first because c_str() would end the path there and look at a different file.
    if (!sys::has_nul(path) && ::lstat(path.c_str(), &st) != 0 && errno == ENOENT) {
        // O_EXCL creates the file or fails, so an existing one is not touched. It is closed before
        // SQLite opens it, because closing any descriptor of a file drops the process's POSIX
        // locks on it, which would include SQLite's own.
        if (auto made = sys::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600)) (void)made->close();
    }
    auto connection = sqlite::Connection::open(path);
    if (!connection) return failure("unable to open receiver index database", connection.error());
    // On failure the connection is a local that closes on return, so the caller gets either a
    // fully configured store or an error.
    if (auto configured = configure_receiver_database(*connection); !configured) {
        return fail(std::move(configured.error()));
    }
    return std::move(*connection);
}

}  // namespace kestrova::native_receiver
