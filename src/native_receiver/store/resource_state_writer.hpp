#pragma once
// The row writer behind upsert_receiver_resource_values, for callers that produce the
// resources one by one or a batch at a time instead of as one JSON object.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "native_receiver/store/sqlite.hpp"

namespace kestrova::native_receiver {

class ResourceStateWriter {
public:
    // Prepares the upsert once per connection (kept there: its triggers are costly to compile,
    // and a save writes a few rows). `base` (its `uploads` and `cleanup_events`) must outlive the
    // writer. Error: "unable to prepare receiver resource state: {}".
    static Result<ResourceStateWriter> prepare(sqlite::Connection& connection, const nlohmann::json& base);

    // Prepared for rows whose `removed` flag the caller decides; `uploads` (the document's
    // "uploads" value; only an object's entries are looked at) must outlive the writer.
    static Result<ResourceStateWriter> prepare_for_uploads(sqlite::Connection& connection,
                                                           const nlohmann::json& uploads);

    // The row of one resource under `key`, inside the caller's transaction; `removed` when the
    // base's cleanup events name the key.
    Status write(const std::string& key, const nlohmann::json& resource);
    Status write(const std::string& key, const nlohmann::json& resource, bool removed);

    // The same rows as `write` gives them one by one, in order, written a batch per statement
    // (power-of-two sizes up to `batch_rows`, each kept by the connection): the search index
    // flushes what it holds at every statement of a transaction, so rows written a statement
    // each would each cost it a segment of its own.
    struct Row {
        const std::string* key;
        const nlohmann::json* resource;
        bool removed;
    };
    static constexpr std::size_t batch_rows = 128;
    Status write_rows(std::span<const Row> rows);

    // Whether the base's cleanup events name the key (always false for prepare_for_uploads).
    bool listed_as_removed(const std::string& key) const { return removed_ids_.contains(key); }

private:
    ResourceStateWriter(sqlite::Connection& connection, sqlite::Statement* statement, const nlohmann::json* uploads,
                        std::unordered_set<std::string> removed_ids)
        : connection_(&connection), statement_(statement), uploads_(uploads), removed_ids_(std::move(removed_ids)) {}

    sqlite::Connection* connection_;
    sqlite::Statement* statement_;  // the one-row upsert, kept by the connection
    const nlohmann::json* uploads_;
    std::unordered_set<std::string> removed_ids_;
};

}  // namespace kestrova::native_receiver
