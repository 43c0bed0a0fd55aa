/*
 * Opens a backup space's receiver state for reading and answers status queries from it. Without a
 * store file the state is the parsed legacy document; otherwise an opening leases a reader
 * connection, begins a transaction on it and obtains the base payload with its outline, taken from
 * an earlier opening where that is still current. The row queries run on the same lease, so they
 * see the state the opening saw. Two process-wide maps keyed by store path outlive the index
 * objects, each behind its own mutex: the reader connections and the last base read.
 */
#include "native_receiver/store/status_index.hpp"

#include <sys/stat.h>

#include <mutex>

#include <fmt/format.h>

#include "common/fault_injection.hpp"
#include "common/json_reader.hpp"
#include "common/utf8.hpp"
#include "native_receiver/store/json_value.hpp"
#include "native_receiver/store/legacy_index.hpp"
#include "native_receiver/store/receiver_database.hpp"
#include "native_receiver/store/receiver_document_store.hpp"
#include "native_receiver/store/receiver_paths.hpp"
#include "native_receiver/store/resource_rows.hpp"

namespace kestrova::native_receiver {
namespace {

// Both sources of the base, the legacy document and the store's payload, report a parse failure in
// these words.
std::unexpected<std::string> unparsable(const std::string& cause) {
    return fail(fmt::format("unable to parse backup space receiver index: {}", cause));
}

// The reader connections of every store the desktop has looked at, kept for its next poll.
std::shared_ptr<ReceiverReadConnections> readers_of(const std::filesystem::path& store_path) {
    // The lock covers the map only; the pool it returns is used after the lock is released.
    // Entries are not erased here, so later openings of a store meet the same pool.
    static std::mutex mutex;
    static std::map<std::filesystem::path, std::shared_ptr<ReceiverReadConnections>> readers;
    std::lock_guard lock(mutex);
    auto& kept = readers[store_path];
    if (!kept) kept = std::make_shared<ReceiverReadConnections>();
    return kept;
}

// The base state as an opening on a kept connection read it, with the data_version it read and
// the rows it was merged from (stored_base_rows).
struct KeptBase {
    // SQLite's data_version can be compared only with an earlier value of the same connection, so
    // a kept base is useless without knowing which connection read it.
    std::uint64_t connection = 0;  // the connection's serial
    std::int64_t data_version = 0;
    std::shared_ptr<const ReceiverBaseOutline> outline;
    std::shared_ptr<const std::string> payload;
    // Set in every kept base, because open() keeps one only after reading these rows; the
    // comparison there dereferences it unchecked.
    std::shared_ptr<const std::string> rows;
};

// The last one of each store.
class KeptBases {
public:
    // The one read on `connection`, whatever the data_version it read.
    std::optional<KeptBase> find(const std::filesystem::path& store_path, std::uint64_t connection) {
        // The result is a copy whose shared pointers keep the payload and outline alive even if
        // another thread replaces or forgets the entry meanwhile. An entry of another connection
        // is left in place and simply not returned, which costs the caller a fresh read.
        std::lock_guard lock(mutex_);
        const auto found = kept_.find(store_path);
        if (found == kept_.end() || found->second.connection != connection) return std::nullopt;
        return found->second;
    }
    void keep(const std::filesystem::path& store_path, KeptBase base) {
        std::lock_guard lock(mutex_);
        // One entry per store: a base read on a second connection displaces that of the first.
        kept_.insert_or_assign(store_path, std::move(base));
    }
    void forget(const std::filesystem::path& store_path) {
        std::lock_guard lock(mutex_);
        kept_.erase(store_path);
    }

private:
    std::mutex mutex_;
    std::map<std::filesystem::path, KeptBase> kept_;
};

KeptBases& kept_bases() {
    static KeptBases bases;
    return bases;
}

// The store's data_version on this connection, read inside the snapshot (reading it begins the
// snapshot): it differs from the one read before on the same connection when another connection
// has committed since.
Result<std::int64_t> data_version(sqlite::Connection& connection) {
    auto statement = connection.prepare("PRAGMA data_version");
    if (!statement) return fail(std::move(statement.error()));
    auto row = statement->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) return fail("no data version was returned");
    return statement->column_int64(0);
}

// Every row the base payload is merged from, as stored: the base row, the uploads' rows in key
// order and the cleanup events' rows in position order, each text with its length in front, so
// that two equal results are the same rows. Reading them costs a fraction of merging and
// scanning them: each commit of a chunk's checkpoint changes the store, but not these rows.
Result<std::string> stored_base_rows(sqlite::Connection& connection) {
    // With a base row "{}", one upload "u1" holding "{}" and no cleanup events, the result is
    // "0:2:{};2:u12:{};;". Without the lengths, the pairs "ab", "c" and "a", "bc" would read the
    // same.
    std::string rows;
    // The empty literal gives the base row two columns like the others, so one loop serves all
    // three queries.
    for (const std::string_view sql : {"SELECT '', payload FROM receiver_state ORDER BY id",
                                       "SELECT upload_id, payload FROM upload_state ORDER BY upload_id",
                                       "SELECT position, payload FROM cleanup_event_state ORDER BY position"}) {
        auto statement = connection.prepare(sql);
        if (!statement) return fail(std::move(statement.error()));
        for (;;) {
            auto row = statement->step();
            if (!row) return fail(std::move(row.error()));
            if (!*row) break;
            for (int column = 0; column < 2; ++column) {
                const std::string_view text = statement->column_text(column);
                rows += fmt::format("{}:", text.size());
                rows += text;
            }
        }
        // Ends each table's part, even an empty one, so that a row cannot pass for a row of the
        // next table.
        rows += ';';
    }
    return rows;
}

// A document that is not an object gives an empty outline with null devices, not an error.
ReceiverBaseOutline outline_of(const nlohmann::json& base) {
    ReceiverBaseOutline outline;
    if (!base.is_object()) return outline;
    if (const auto uploads = base.find("uploads"); uploads != base.end() && uploads->is_object()) {
        for (const auto& [key, upload] : uploads->items()) {
            if (!upload.is_object()) continue;
            // Creates the entry before the date is known: an upload without a string "created_at"
            // is still listed, with no value.
            auto& created_at = outline.upload_created_at[key];
            if (const auto found = upload.find("created_at"); found != upload.end() && found->is_string()) {
                created_at = found->get<std::string>();
            }
        }
    }
    if (const auto devices = base.find("devices"); devices != base.end()) outline.devices = *devices;
    return outline;
}

// The outline read off the payload text without building the rest of it; as strict as a whole
// parse, with its errors.
Result<ReceiverBaseOutline> scan_outline(std::string_view payload) {
    json::Reader reader(payload);
    ReceiverBaseOutline outline;
    Status scanned;
    // A payload that is not an object is still checked as JSON and then yields the empty outline,
    // as outline_of gives for it.
    if (reader.peek() != '{') {
        scanned = reader.check_value();
    } else {
        scanned = reader.read_object("", [&](std::string_view key, std::size_t) -> Status {
            if (key == "devices") return reader.read_value(outline.devices);
            if (key != "uploads") return reader.check_value();
            // A repeated key: the later value is the one a parse keeps.
            outline.upload_created_at.clear();
            // An "uploads" of another type leaves the map as just cleared, so entries of an
            // earlier "uploads" do not survive it.
            if (reader.peek() != '{') return reader.check_value();
            return reader.read_object("", [&](std::string_view upload_key, std::size_t) -> Status {
                std::string name(upload_key);
                if (reader.peek() != '{') {
                    // The later value wins here too: for "a" given first as an object and then as
                    // 3, no entry "a" remains.
                    outline.upload_created_at.erase(name);
                    return reader.check_value();
                }
                std::optional<std::string> created_at;
                auto read = reader.read_object("", [&](std::string_view member, std::size_t) -> Status {
                    if (member != "created_at") return reader.check_value();
                    // A repeated "created_at" that ends in a non-string, such as "x" followed by
                    // 5, must leave no date.
                    created_at.reset();
                    if (reader.peek() != '"') return reader.check_value();
                    std::string text;
                    if (auto status = reader.read_string(text, ""); !status) return status;
                    created_at = std::move(text);
                    return {};
                });
                if (!read) return read;
                // Stored only once the whole object has been read, and replacing instead of
                // merging: a later object without a date also removes the date of an earlier one
                // with the same key.
                outline.upload_created_at.insert_or_assign(std::move(name), std::move(created_at));
                return {};
            });
        });
    }
    if (scanned) scanned = reader.finish();
    if (scanned) return outline;
    // The same text parsed whole names its fault as the parse always has.
    auto parsed = store_json::parse(payload);
    if (!parsed) return fail(std::move(parsed.error()));
    // The whole parse accepted a text the scan refused, so its result stands and the outline is
    // taken from the tree.
    return outline_of(*parsed);
}

}  // namespace

// On an error the local index is destroyed on return, and its lease goes with it; the caller never
// holds a half-opened index.
Result<ReceiverStatusIndex> ReceiverStatusIndex::open(const std::filesystem::path& backup_root, bool keep_connection) {
    const auto store_path = receiver_store_path(backup_root);
    struct stat st;
    ReceiverStatusIndex index;
    // A path with a NUL byte would be cut short by c_str() and stat would look at another file.
    // Any failure of stat leads to the legacy document.
    if (sys::has_nul(store_path) || ::stat(store_path.c_str(), &st) != 0) {
        auto legacy = read_receiver_index_json(backup_root);
        if (!legacy) return fail(std::move(legacy.error()));
        if (!*legacy) {
            // Neither source exists: the base is null, the outline stays the empty default, and
            // without a lease the row queries find nothing.
            index.base_state_ = nlohmann::json(nullptr);
            return index;
        }
        auto document = store_json::parse(**legacy);
        if (!document) return unparsable(document.error());
        // Must come before the next line, which moves the document away.
        index.outline_ = std::make_shared<const ReceiverBaseOutline>(outline_of(*document));
        index.base_state_ = std::move(*document);
        return index;
    }

    index.readers_ = readers_of(store_path);
    index.readers_->keep_returned(keep_connection);
    // Done before leasing, so that this opening does not start on a connection left idle by an
    // earlier one. A base remembered for a closed connection can serve no later opening and would
    // only hold memory.
    if (!keep_connection) {
        index.readers_->close_idle();
        kept_bases().forget(store_path);
    }
    auto lease = index.readers_->lease(store_path);
    if (!lease) return fail(std::move(lease.error()));
    index.lease_.emplace(std::move(*lease));
    sqlite::Connection& connection = index.lease_->connection();
    // Deferred: no lock until the first read, and from that read on one committed state.
    if (auto begun = connection.exec("BEGIN"); !begun) {
        return fail(fmt::format("unable to open receiver status snapshot: {}", begun.error()));
    }
    // Stays empty for an unkept connection or an unreadable version; then the base is neither
    // looked up nor remembered.
    std::optional<std::int64_t> version;
    if (keep_connection) {
        // A version that cannot be read only costs the reading of the base.
        if (auto read = data_version(connection)) version = *read;
    }
    std::shared_ptr<const std::string> rows;
    if (version) {
        if (auto kept = kept_bases().find(store_path, index.lease_->serial())) {
            bool same = kept->data_version == *version;
            if (!same) {
                // Another connection committed: reused while the base's own rows are unchanged.
                if (auto read = stored_base_rows(connection)) {
                    // Compared before the text is moved into `rows`, where it waits to be
                    // remembered with the new base if the two differ. If the rows cannot be read,
                    // `same` stays false and the base is read anew.
                    same = *read == *kept->rows;
                    rows = std::make_shared<const std::string>(std::move(*read));
                }
                if (same) {
                    // Say the base was kept at version 7 and a chunk's commit made it 8: with
                    // equal rows the entry is renewed at 8, and the next poll without a commit
                    // skips the row comparison.
                    kept->data_version = *version;
                    kept_bases().keep(store_path, *kept);
                }
            }
            if (same) {
                // Moves only from the local copy; the entry in the map has its own pointers.
                index.outline_ = std::move(kept->outline);
                index.payload_ = std::move(kept->payload);
                return index;
            }
        }
        // Still null when no base was kept for this connection or the comparison could not read
        // the rows. A failure here only prevents remembering. The rows and the base below come
        // from one snapshot, so they belong together.
        if (!rows) {
            if (auto read = stored_base_rows(connection)) rows = std::make_shared<const std::string>(std::move(*read));
        }
    }
    auto base = read_receiver_database_base(connection);
    if (!base) return fail(std::move(base.error()));
    if (!*base) return fail("receiver index database has no committed state; refusing to treat it as empty");
    auto outline = scan_outline(**base);
    if (!outline) return unparsable(outline.error());
    index.outline_ = std::make_shared<const ReceiverBaseOutline>(std::move(*outline));
    // Moved only after the scan, which reads this text; the outline owns its strings and does not
    // point into it.
    index.payload_ = std::make_shared<const std::string>(std::move(**base));
    if (version && rows) {
        kept_bases().keep(store_path, KeptBase{index.lease_->serial(), *version, index.outline_, index.payload_, rows});
    }
    return index;
}

// The first call parses and stores the tree in a mutable member, so this const method is no more
// fit for concurrent calls than the others. The reference is valid as long as the index.
const nlohmann::json& ReceiverStatusIndex::base_state() const {
    if (!base_state_) {
        // Read whole once already, so this parse cannot fail on it.
        auto parsed = payload_ ? store_json::parse(*payload_) : Result<nlohmann::json>(nlohmann::json(nullptr));
        base_state_ = parsed ? std::move(*parsed) : nlohmann::json(nullptr);
    }
    return *base_state_;
}

// With a store, the base payload's `resources` is empty, so the resources come from the rows;
// without one they are members of the legacy document.
Status ReceiverStatusIndex::visit_resources(const std::function<void(const nlohmann::json&)>& visitor) {
    if (!lease_) {
        const nlohmann::json& base = base_state();
        if (!base.is_object()) return {};
        const auto resources = base.find("resources");
        if (resources == base.end() || !resources->is_object()) return {};
        // nlohmann::json keeps object members sorted by key, which gives the id order.
        for (const auto& [id, resource] : resources->items()) visitor(resource);
        return {};
    }
    return visit_rows("", {}, visitor);
}

Status ReceiverStatusIndex::visit_resources_with_status(std::span<const std::string_view> statuses,
                                                        const std::function<void(const nlohmann::json&)>& visitor) {
    // No statuses can match no row, so no query is made.
    if (!lease_ || statuses.empty()) return {};
    std::string condition = "status IN (";
    std::vector<std::string> parameters;
    for (std::size_t i = 0; i < statuses.size(); ++i) {
        // Two statuses give "status IN (?, ?)"; the values travel separately as parameters and
        // never become part of the SQL text.
        condition += i == 0 ? "?" : ", ?";
        parameters.emplace_back(statuses[i]);
    }
    condition += ")";
    return visit_rows(condition, parameters, visitor);
}

Status ReceiverStatusIndex::visit_upload_resources(std::string_view upload_id,
                                                   const std::function<void(const nlohmann::json&)>& visitor) {
    if (!lease_) return {};
    const std::string parameters[] = {std::string(upload_id)};
    return visit_rows("upload_id = ?", parameters, visitor);
}

// Needs a lease, which its callers check first. One resource is parsed at a time and freed after
// its visit, so a visitor must copy what it wants to keep.
Status ReceiverStatusIndex::visit_rows(std::string_view condition, std::span<const std::string> parameters,
                                       const std::function<void(const nlohmann::json&)>& visitor) {
    auto rows = ResourceRows::prepare(lease_->connection(), condition, parameters);
    if (!rows) return fail(std::move(rows.error()));
    for (;;) {
        auto row = rows->next();
        if (!row) return fail(std::move(row.error()));
        if (!*row) return {};
        auto resource = store_json::parse((*row)->payload);
        if (!resource) {
            // The id goes through lossy_utf8 because a damaged row may hold bytes that are not
            // valid UTF-8.
            return fail(fmt::format("receiver resource {} is damaged: {}", lossy_utf8((*row)->resource_id),
                                    resource.error()));
        }
        visitor(*resource);
    }
}

// No value means there is no store; an empty vector means a store without totals rows.
Result<std::optional<std::vector<ResourceTotalsRow>>> ReceiverStatusIndex::resource_totals() {
    if (!lease_) return std::optional<std::vector<ResourceTotalsRow>>();
    auto totals = read_resource_totals(lease_->connection());
    if (!totals) return fail(std::move(totals.error()));
    return std::optional<std::vector<ResourceTotalsRow>>(std::move(*totals));
}

Result<std::optional<std::string>> ReceiverStatusIndex::latest_resource_update(std::string_view upload_id) {
    if (!lease_) return std::optional<std::string>();
    const auto failure = [](const std::string& cause) {
        return fail(fmt::format("unable to read latest receiver update: {}", cause));
    };
    // Leaving out empty strings makes an upload whose resources carry no update time yield no
    // value instead of an empty one.
    auto statement = lease_->connection().prepare(
        "SELECT updated_at FROM resource_state\n"
        "    WHERE upload_id = ?1 AND updated_at <> '' ORDER BY updated_at DESC LIMIT 1");
    if (!statement) return failure(statement.error());
    if (auto bound = statement->bind_text(1, upload_id); !bound) return failure(bound.error());
    auto row = statement->step();
    if (!row) return failure(row.error());
    if (!*row) return std::optional<std::string>();
    return std::optional<std::string>(std::string(statement->column_text(0)));
}

}  // namespace kestrova::native_receiver
