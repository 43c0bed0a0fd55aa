#include "native_receiver/store/receiver_document_store.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <type_traits>
#include <functional>
#include <map>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/durable_file.hpp"
#include "common/parallel.hpp"
#include "common/json_reader.hpp"
#include "common/json_writer.hpp"
#include "common/receiver_time.hpp"
#include "common/utf8.hpp"
#include "native_receiver/store/base_parts.hpp"
#include "native_receiver/store/json_value.hpp"
#include "native_receiver/store/receiver_database.hpp"
#include "native_receiver/store/resource_rows.hpp"
#include "native_receiver/store/resource_state_writer.hpp"

namespace kestrova::native_receiver {
namespace {

constexpr std::string_view upsert_delta_sql =
    "INSERT INTO resource_state (resource_id, payload, status, received_bytes, size, updated_at, "
    "upload_id, device_id, resource_kind, captured_sort, search_text, device_name, stored, removed) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, 0) "
    "ON CONFLICT(resource_id) DO UPDATE SET payload = excluded.payload, status = excluded.status, "
    "received_bytes = excluded.received_bytes, size = excluded.size, updated_at = excluded.updated_at, "
    "upload_id = excluded.upload_id, device_id = excluded.device_id, "
    "resource_kind = excluded.resource_kind, captured_sort = excluded.captured_sort, "
    "search_text = excluded.search_text, device_name = excluded.device_name, stored = excluded.stored";

// A document split without building its resources: the base as a value and each resource as
// the span of its text. A key given twice keeps its later value, as a full parse would.
struct StreamedPayload {
    nlohmann::json base;
    std::map<std::string, std::string_view> resources;
};

Result<StreamedPayload> split_streamed(std::string_view document) {
    const auto unparsable = [](const std::string& cause) {
        return failure("unable to parse receiver index for storage", cause);
    };
    json::Reader reader(document);
    if (reader.peek() != '{') {
        if (auto skipped = reader.skip_value(); !skipped) return unparsable(skipped.error());
        if (auto finished = reader.finish(); !finished) return unparsable(finished.error());
        return fail("receiver index payload must be an object");
    }
    StreamedPayload out;
    out.base = nlohmann::json::object();
    bool resources_not_object = false;
    auto read = reader.read_object("", [&](std::string_view key, std::size_t) -> Status {
        if (key != "resources") return reader.read_value(out.base[std::string(key)]);
        out.resources.clear();
        resources_not_object = reader.peek() != '{';
        if (resources_not_object) return reader.skip_value();
        return reader.read_object("", [&](std::string_view id, std::size_t) -> Status {
            std::string name(id);  // the view ends when the value is read
            reader.peek();
            const std::size_t start = reader.offset();
            if (auto skipped = reader.skip_value(); !skipped) return skipped;
            out.resources.insert_or_assign(std::move(name), document.substr(start, reader.offset() - start));
            return {};
        });
    });
    if (!read) return unparsable(read.error());
    if (auto finished = reader.finish(); !finished) return unparsable(finished.error());
    if (resources_not_object) return fail("receiver index resources payload must be an object");
    out.base["resources"] = nlohmann::json::object();
    return out;
}

Status write_base_and_clear_resources(sqlite::Connection& connection, const nlohmann::json& base) {
    const std::string base_text = store_json::dump(base);
    if (auto written = upsert_receiver_database_base(connection, base_text); !written) return written;
    // Every row goes, those of resources no longer in the document included.
    if (auto cleared = connection.exec("DELETE FROM resource_state"); !cleared) {
        return failure("unable to merge receiver resource deltas", cleared.error());
    }
    return {};
}

Status replace_streamed(sqlite::Connection& connection, const StreamedPayload& split) {
    if (auto cleared = write_base_and_clear_resources(connection, split.base); !cleared) return cleared;
    auto writer = ResourceStateWriter::prepare(connection, split.base);
    if (!writer) return fail(std::move(writer.error()));
    // A batch of rows at a time: parsed, then written by one statement.
    std::vector<nlohmann::json> values;
    std::vector<ResourceStateWriter::Row> rows;
    values.reserve(ResourceStateWriter::batch_rows);
    rows.reserve(ResourceStateWriter::batch_rows);
    for (auto next = split.resources.begin(); next != split.resources.end();) {
        values.clear();
        rows.clear();
        for (; next != split.resources.end() && values.size() < ResourceStateWriter::batch_rows; ++next) {
            // Already read once whole, so this parse cannot fail on text it accepted then.
            auto resource = store_json::parse(next->second);
            if (!resource) return failure("unable to parse receiver index for storage", resource.error());
            values.push_back(std::move(*resource));
            rows.push_back({&next->first, nullptr, writer->listed_as_removed(next->first)});
        }
        for (std::size_t i = 0; i < rows.size(); ++i) rows[i].resource = &values[i];
        if (auto written = writer->write_rows(rows); !written) return written;
    }
    return {};
}

}  // namespace

Result<std::optional<std::string>> read_receiver_database_base(sqlite::Connection& connection) {
    {
        auto statement = connection.prepare("SELECT payload FROM receiver_state WHERE id = 1");
        if (!statement) return failure("unable to read receiver index database", statement.error());
        auto row = statement->step();
        if (!row) return failure("unable to read receiver index database", row.error());
        if (*row) {
            auto merged = merge_receiver_base_parts(connection, std::string(statement->column_text(0)));
            if (!merged) return fail(std::move(merged.error()));
            return std::optional<std::string>(std::move(*merged));
        }
    }
    auto statement = connection.prepare("SELECT EXISTS(SELECT 1 FROM resource_state)");
    if (!statement) return failure("unable to inspect receiver index resources", statement.error());
    auto row = statement->step();
    if (!row) return failure("unable to inspect receiver index resources", row.error());
    if (*row && statement->column_int64(0) != 0) {
        return fail("receiver index database has resources without a committed receiver state");
    }
    return std::optional<std::string>();
}

Result<std::optional<std::string>> read_receiver_database_payload(const std::filesystem::path& store_path) {
    auto connection = open_receiver_database(store_path);
    if (!connection) return fail(std::move(connection.error()));
    auto snapshot = sqlite::ReadTransaction::begin(*connection);
    if (!snapshot) return failure("unable to open receiver index snapshot", snapshot.error());

    auto base_text = read_receiver_database_base(*connection);
    if (!base_text) return fail(std::move(base_text.error()));
    if (!*base_text) return std::optional<std::string>();
    auto base = store_json::parse(**base_text);
    if (!base) return failure("receiver index database contains a damaged base payload", base.error());
    if (!base->is_object()) return fail("receiver index database base payload is not an object");
    auto& embedded = (*base)["resources"];
    if (embedded.is_null()) embedded = nlohmann::json::object();
    if (!embedded.is_object()) return fail("receiver index resources payload is not an object");

    auto rows = ResourceRows::prepare(*connection);
    if (!rows) return fail(std::move(rows.error()));

    // The combined object is written as it is read, key by key in ascending order, rather than
    // built whole: the rows arrive in id order, the order the object's keys take, and entries
    // embedded in the base row (normally none, opening moves them) are merged in between; a
    // row replaces an embedded entry of the same id.
    json::Writer out(json::Style::compact);
    out.begin_object();
    for (const auto& [key, value] : base->items()) {
        out.key(key);
        if (key != "resources") {
            out.value(value);
            continue;
        }
        out.begin_object();
        auto pending = embedded.items().begin();
        const auto pending_end = embedded.items().end();
        for (;;) {
            auto row = rows->next();
            if (!row) return fail(std::move(row.error()));
            if (!*row) break;
            const std::string id((*row)->resource_id);
            auto resource = store_json::parse((*row)->payload);
            if (!resource) {
                return fail(fmt::format("receiver resource delta {} is damaged: {}", lossy_utf8(id), resource.error()));
            }
            for (; pending != pending_end && pending.key() < id; ++pending) {
                out.key(pending.key());
                out.value(pending.value());
            }
            if (pending != pending_end && pending.key() == id) ++pending;
            out.key(id);
            out.value(*resource);
        }
        for (; pending != pending_end; ++pending) {
            out.key(pending.key());
            out.value(pending.value());
        }
        out.end_object();
    }
    out.end_object();
    return std::optional<std::string>(out.take());
}

Result<SplitReceiverPayload> split_receiver_database_payload(std::string_view document) {
    auto value = store_json::parse(document);
    if (!value) return failure("unable to parse receiver index for storage", value.error());
    if (!value->is_object()) return fail("receiver index payload must be an object");
    SplitReceiverPayload split;
    split.resources = nlohmann::json::object();
    if (const auto found = value->find("resources"); found != value->end()) {
        if (!found->is_object()) return fail("receiver index resources payload must be an object");
        split.resources = std::move(*found);
    }
    (*value)["resources"] = nlohmann::json::object();
    split.base = std::move(*value);
    return split;
}

Status upsert_receiver_database_base(sqlite::Connection& connection, std::string_view payload) {
    return write_receiver_base_document(connection, payload);
}

Status replace_receiver_database_payload(sqlite::Connection& connection, const nlohmann::json& base,
                                         const nlohmann::json& resources) {
    if (auto cleared = write_base_and_clear_resources(connection, base); !cleared) return cleared;
    return upsert_receiver_resource_values(connection, resources, base);
}

Status replace_receiver_database_text(sqlite::Connection& connection, std::string_view document) {
    auto split = split_streamed(document);
    if (!split) return fail(std::move(split.error()));
    return replace_streamed(connection, *split);
}

Status write_receiver_database_payload(const std::filesystem::path& store_path, std::string_view document) {
    // Checked whole before the store is opened: an invalid document neither touches nor
    // creates the file.
    auto split = split_streamed(document);
    if (!split) return fail(std::move(split.error()));
    auto connection = open_receiver_database(store_path);
    if (!connection) return fail(std::move(connection.error()));
    auto transaction = sqlite::ImmediateTransaction::begin(*connection);
    if (!transaction) return failure("unable to start receiver index transaction", transaction.error());
    if (auto replaced = replace_streamed(*connection, *split); !replaced) return replaced;
    if (auto committed = transaction->commit(); !committed) {
        return failure("unable to commit receiver index transaction", committed.error());
    }
    return sync_parent_directory(store_path);
}

Status write_receiver_resource_states(const std::filesystem::path& store_path,
                                      std::span<const NativeResource* const> resources,
                                      const std::unordered_map<std::string, NativeUpload>& uploads) {
    auto connection = open_receiver_database(store_path);
    if (!connection) return fail(std::move(connection.error()));
    return write_receiver_resource_states(*connection, resources, uploads);
}

Status write_receiver_resource_states(sqlite::Connection& connection, std::span<const NativeResource* const> resources,
                                      const std::unordered_map<std::string, NativeUpload>& uploads) {
    // One row (a chunk's checkpoint) is written by its statement alone, which SQLite runs as a
    // transaction of its own, committed as durably as any other. Inside an explicit transaction
    // the statement would keep every page it changes (its row in each listing index, the
    // totals, marks and search rows its triggers touch) for its own rollback, and that much
    // goes to a temporary file opened and written for each row.
    std::optional<sqlite::ImmediateTransaction> transaction;
    if (resources.size() != 1) {
        auto begun = sqlite::ImmediateTransaction::begin(connection);
        if (!begun) return failure("unable to start receiver resource transaction", begun.error());
        transaction.emplace(std::move(*begun));
    }
    {
        // Kept on the connection: compiling the row's triggers costs more than a chunk's write.
        auto prepared = connection.prepare_kept(upsert_delta_sql);
        if (!prepared) return failure("unable to prepare receiver resource delta", prepared.error());
        sqlite::Statement* statement = *prepared;
        for (const NativeResource* resource : resources) {
            const std::string payload = write_json(*resource);
            auto received_bytes = sqlite_integer_from_u64(resource->received_bytes, "received_bytes");
            if (!received_bytes) return fail(std::move(received_bytes.error()));
            auto size = sqlite_integer_from_u64(resource->size, "size");
            if (!size) return fail(std::move(size.error()));
            const auto upload = uploads.find(resource->upload_id);
            const auto fields =
                native_resource_query_fields(*resource, upload == uploads.end() ? nullptr : &upload->second);

            Status bound = statement->bind_text_unowned(1, resource->resource_id);
            if (bound) bound = statement->bind_text_unowned(2, payload);
            if (bound) bound = statement->bind_text_unowned(3, resource->status);
            if (bound) bound = statement->bind_int64(4, *received_bytes);
            if (bound) bound = statement->bind_int64(5, *size);
            if (bound) bound = statement->bind_text_unowned(6, resource->updated_at);
            if (bound) bound = statement->bind_text_unowned(7, fields.upload_id);
            if (bound) bound = statement->bind_text_unowned(8, fields.device_id);
            if (bound) bound = statement->bind_text_unowned(9, fields.resource_kind);
            if (bound) bound = statement->bind_text_unowned(10, fields.captured_sort);
            if (bound) bound = statement->bind_text_unowned(11, fields.search_text);
            if (bound) bound = statement->bind_text_unowned(12, fields.device_name);
            if (bound) bound = statement->bind_int64(13, fields.stored ? 1 : 0);
            if (bound) bound = statement->run();
            statement->reset();
            if (!bound) return failure("unable to write receiver resource delta", bound.error());
        }
    }
    if (!transaction) return {};
    if (auto committed = transaction->commit(); !committed) {
        return failure("unable to commit receiver resource delta", committed.error());
    }
    return {};
}

Status write_receiver_directory_grant(const std::filesystem::path& store_path, std::string_view client_device_id,
                                      const std::optional<DirectoryGrant>& grant) {
    auto connection = open_receiver_database(store_path);
    if (!connection) return fail(std::move(connection.error()));
    auto transaction = sqlite::ImmediateTransaction::begin(*connection);
    if (!transaction) return failure("unable to start receiver index transaction", transaction.error());
    auto base_text = read_receiver_database_base(*connection);
    if (!base_text) return fail(std::move(base_text.error()));
    if (!*base_text) return fail("receiver index database has no committed state");
    auto tree = store_json::parse(**base_text);
    if (!tree) return failure("receiver index database contains a damaged base payload", tree.error());
    if (!tree->is_object()) return fail("receiver index database base payload is not an object");
    const auto not_in_index = [] { return fail("Paired iPhone is not in the receiver index"); };
    const auto devices = tree->find("devices");
    if (devices == tree->end() || !devices->is_object()) return not_in_index();
    const auto device = devices->find(std::string(client_device_id));
    if (device == devices->end() || !device->is_object()) return not_in_index();
    if (grant) {
        auto value = json_value(*grant);
        if (!value) return failure("unable to serialize directory grant", value.error());
        (*device)["directory_grant"] = std::move(*value);
    } else {
        device->erase("directory_grant");
    }
    if (auto written = upsert_receiver_database_base(*connection, store_json::dump(*tree)); !written) return written;
    if (auto committed = transaction->commit(); !committed) {
        return failure("unable to commit receiver index transaction", committed.error());
    }
    return {};
}

Status delete_receiver_resource_rows(sqlite::Connection& connection, std::span<const std::string* const> resource_ids) {
    if (resource_ids.empty()) return {};
    auto remove = connection.prepare("DELETE FROM resource_state WHERE resource_id = ?1");
    if (!remove) return failure("unable to merge receiver resource deltas", remove.error());
    for (const std::string* id : resource_ids) {
        Status removed = remove->bind_text_unowned(1, *id);
        if (removed) removed = remove->run();
        remove->reset();
        if (!removed) return failure("unable to merge receiver resource deltas", removed.error());
    }
    return {};
}

std::optional<std::size_t> receiver_resource_row_count(sqlite::Connection& connection) {
    auto count = connection.prepare("SELECT coalesce(sum(resources), 0) FROM resource_totals");
    if (!count) return std::nullopt;
    auto row = count->step();
    if (!row || !*row || count->column_int64(0) < 0) return std::nullopt;
    return static_cast<std::size_t>(count->column_int64(0));
}

Result<bool> receiver_resource_rows_match(sqlite::Connection& connection, std::int64_t rows, std::int64_t removed) {
    // The running totals answer without a pass over the rows.
    auto count = connection.prepare(
        "SELECT coalesce(sum(resources), 0), coalesce(sum(resources * removed), 0) FROM resource_totals");
    if (!count) return failure("unable to inspect receiver index resources", count.error());
    auto row = count->step();
    if (!row) return failure("unable to inspect receiver index resources", row.error());
    return *row && count->column_int64(0) == rows && count->column_int64(1) == removed;
}

namespace {

Status read_rows(ResourceRows& rows, std::unordered_map<std::string, NativeResource>& resources) {
    for (;;) {
        auto row = rows.next();
        if (!row) return fail(std::move(row.error()));
        if (!*row) return {};
        auto resource = read_native_resource((*row)->payload);
        if (!resource) {
            return fail(fmt::format("receiver resource {} is damaged: {}", lossy_utf8((*row)->resource_id),
                                    resource.error()));
        }
        resources.insert_or_assign(std::string((*row)->resource_id), std::move(*resource));
    }
}

// The rows of one batch, their ids and payloads side by side in one text.
struct RowBatch {
    struct Row {
        std::size_t start = 0;
        std::size_t id_size = 0;
        std::size_t payload_size = 0;
    };
    std::string text;
    std::vector<Row> rows;

    void clear() {
        text.clear();
        rows.clear();
    }
    void add(std::string_view id, std::string_view payload) {
        rows.push_back(Row{text.size(), id.size(), payload.size()});
        text.append(id);
        text.append(payload);
    }
    std::string_view id(std::size_t i) const { return std::string_view(text).substr(rows[i].start, rows[i].id_size); }
    std::string_view payload(std::size_t i) const {
        return std::string_view(text).substr(rows[i].start + rows[i].id_size, rows[i].payload_size);
    }
};

// The same, read in batches by this thread while `workers` threads check and parse the
// batches read before: parsing is most of a large library's load. On the thread that parsed
// it, `prepare(thread, id, resource)` (thread below workers + 1) makes of a record what `keep`
// then takes, in the order of the rows, on whichever thread finds the oldest batch parsed
// (one at a time). This thread parses a batch itself when too many wait, so it never waits
// for a worker that could not be started.
template <class Prepare, class Keep>
Status read_rows_in_batches(ResourceRows& rows, std::size_t workers, Prepare&& prepare, Keep&& keep) {
    using Prepared = std::invoke_result_t<Prepare&, std::size_t, std::string&&, NativeResource&&>;
    constexpr std::size_t batch_rows = 1024;
    struct Batch {
        RowBatch rows;
        std::vector<std::optional<Prepared>> prepared;
        std::optional<std::string> fault;
        bool claimed = false;
        bool done = false;
    };
    const std::size_t most_waiting = workers + 2;  // bounds the rows held at once

    const auto parse = [&](std::size_t thread, Batch& batch) {
        batch.prepared.resize(batch.rows.rows.size());
        for (std::size_t i = 0; i < batch.rows.rows.size(); ++i) {
            const std::string_view id = batch.rows.id(i);
            const std::string_view payload = batch.rows.payload(i);
            if (!ResourceRows::payload_is_valid(payload)) {
                batch.fault = fmt::format("unable to read receiver resource {}: payload is not valid UTF-8", lossy_utf8(id));
                return;
            }
            auto resource = read_native_resource(payload);
            if (!resource) {
                batch.fault = fmt::format("receiver resource {} is damaged: {}", lossy_utf8(id), resource.error());
                return;
            }
            batch.prepared[i].emplace(prepare(thread, std::string(id), std::move(*resource)));
        }
    };

    std::mutex lock;
    std::condition_variable changed;
    std::deque<Batch> queue;     // references stay valid as batches come and go at the ends
    std::vector<Batch> spare;    // kept batches, their storage reused for the next ones
    bool reading = true;
    bool keeping = false;        // a thread is keeping the parsed batches at the front
    std::optional<std::string> fault;

    // Keeps the parsed batches at the front of the queue in turn, unless another thread is.
    const auto keep_parsed = [&] {
        std::unique_lock held(lock);
        if (keeping) return;
        keeping = true;
        while (!queue.empty() && queue.front().done) {
            Batch batch = std::move(queue.front());
            queue.pop_front();
            const bool failed = fault.has_value();
            held.unlock();
            if (!failed && !batch.fault) {
                for (auto& prepared : batch.prepared) keep(std::move(*prepared));
            }
            batch.prepared.clear();
            held.lock();
            if (!failed && batch.fault) fault = std::move(batch.fault);
            batch.fault.reset();
            spare.push_back(std::move(batch));
            changed.notify_all();
        }
        keeping = false;
        changed.notify_all();
    };

    // Parses a batch no worker took; whether there was one.
    const auto parse_one = [&](std::unique_lock<std::mutex>& held, std::size_t thread) {
        const auto next = std::ranges::find_if(queue, [](const Batch& batch) { return !batch.claimed; });
        if (next == queue.end()) return false;
        Batch& batch = *next;
        batch.claimed = true;
        held.unlock();
        parse(thread, batch);
        held.lock();
        batch.done = true;
        held.unlock();
        keep_parsed();
        held.lock();
        return true;
    };

    const auto work = [&](std::size_t thread) {
        std::unique_lock held(lock);
        for (;;) {
            if (parse_one(held, thread)) continue;
            if (!reading) return;
            changed.wait(held);
        }
    };

    const auto read = [&] {
        for (bool more = true; more;) {
            Batch batch;
            {
                const std::lock_guard held(lock);
                if (fault) break;
                if (!spare.empty()) {
                    batch = std::move(spare.back());
                    spare.pop_back();
                }
            }
            batch.rows.clear();
            batch.claimed = batch.done = false;
            batch.rows.rows.reserve(batch_rows);
            while (batch.rows.rows.size() < batch_rows) {
                auto row = rows.next_unchecked();
                if (!row) {
                    const std::lock_guard held(lock);
                    if (!fault) fault = std::move(row.error());
                    more = false;
                    break;
                }
                if (!*row) {
                    more = false;
                    break;
                }
                batch.rows.add((*row)->resource_id, (*row)->payload);
            }
            if (batch.rows.rows.empty()) break;
            std::unique_lock held(lock);
            while (queue.size() >= most_waiting) {
                if (!parse_one(held, workers)) changed.wait(held);
            }
            queue.push_back(std::move(batch));
            changed.notify_all();
        }
        std::unique_lock held(lock);
        reading = false;
        changed.notify_all();
        // What no worker took, and the last batches kept.
        for (;;) {
            if (parse_one(held, workers)) continue;
            if (queue.empty() && !keeping) break;
            changed.wait(held);
        }
    };

    std::vector<std::function<void()>> pieces{read};
    for (std::size_t t = 0; t < workers; ++t) pieces.emplace_back([&work, t] { work(t); });
    run_side_by_side(pieces, workers > 0);
    if (fault) return fail(std::move(*fault));
    return {};
}

// Threads that parse beside the one reading the rows: none for a small library, where starting
// them costs more than they save.
std::size_t parsing_workers(std::optional<std::size_t> rows) {
    if (!rows || *rows < 4096) return 0;
    return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 6) - 1;
}

// A fault is reported as a walk in id order meets it first (the same one when there is one).
Status first_fault_in_id_order(sqlite::Connection& connection, ResourceRows& rows, Status read) {
    rows.finalize();
    auto ordered = ResourceRows::prepare(connection);
    if (!ordered) return fail(std::move(ordered.error()));
    std::unordered_map<std::string, NativeResource> ignored;
    if (auto again = read_rows(*ordered, ignored); !again) return again;
    return read;
}

}  // namespace

Status read_receiver_resource_rows(sqlite::Connection& connection,
                                   std::unordered_map<std::string, NativeResource>& resources) {
    // The rows as the table holds them: the order does not matter to a map, and a walk of the
    // table is much cheaper than one of the id index with a look-up per row.
    auto rows = ResourceRows::prepare_in_storage_order(connection);
    if (!rows) return fail(std::move(rows.error()));
    const auto total = receiver_resource_row_count(connection);
    if (total) resources.reserve(resources.size() + *total);
    auto read = read_rows_in_batches(
        *rows, parsing_workers(total),
        [](std::size_t, std::string&& id, NativeResource&& resource) { return std::pair(std::move(id), std::move(resource)); },
        [&](std::pair<std::string, NativeResource>&& row) { resources.insert_or_assign(std::move(row.first), std::move(row.second)); });
    if (read) return read;
    return first_fault_in_id_order(connection, *rows, std::move(read));
}

Status read_receiver_resource_rows(sqlite::Connection& connection, NativeResourceRecords& resources) {
    auto rows = ResourceRows::prepare_in_storage_order(connection);
    if (!rows) return fail(std::move(rows.error()));
    const auto total = receiver_resource_row_count(connection);
    if (total) resources.reserve(resources.size() + *total);
    // Each record is packed on the thread that parsed it, so the full record never reaches a
    // map and its memory is reused by the next one.
    const std::size_t workers = parsing_workers(total);
    std::mutex pool_lock;
    std::deque<NativeResourceRecords::Preparer> preparers;
    for (std::size_t t = 0; t <= workers; ++t) preparers.emplace_back(resources, pool_lock);
    auto read = read_rows_in_batches(
        *rows, workers,
        [&](std::size_t thread, std::string&& id, NativeResource&& resource) {
            return preparers[thread].prepare(std::move(id), std::move(resource));
        },
        [&](NativeResourceRecords::Prepared&& prepared) { resources.keep_prepared(std::move(prepared)); });
    if (read) return read;
    return first_fault_in_id_order(connection, *rows, std::move(read));
}

}  // namespace kestrova::native_receiver
