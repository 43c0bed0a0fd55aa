#pragma once
// The row writer behind upsert_receiver_resource_values, one resource at a time, for callers
// that produce the resources one by one instead of as one JSON object.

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

private:
    ResourceStateWriter(sqlite::Statement* statement, const nlohmann::json* uploads,
                        std::unordered_set<std::string> removed_ids)
        : statement_(statement), uploads_(uploads), removed_ids_(std::move(removed_ids)) {}

    sqlite::Statement* statement_;
    const nlohmann::json* uploads_;
    std::unordered_set<std::string> removed_ids_;
};

}  // namespace kestrova::native_receiver
