#pragma once
// The desktop's read-only view of a backup space's receiver state, for spaces whose receiver
// may or may not be running. It fixes one snapshot of the store when opened and serves every
// later read from it, while the receiver keeps writing through its own connections. Without a
// store file it describes the space from its legacy index document.
//
// One thread uses an index at a time; it never touches the receiver core. Dropping it ends its
// read transaction without writing. Its connection is opened for it and closed with it, or, when
// asked to be kept, one the process keeps for the store (read_connections.hpp) and hands on to the
// next index: a status poll then pays no opening. Kept connections hold the store's files open,
// so they are for spaces whose receiver runs (and holds the folder anyway); an index opened
// without keeping closes the ones kept for its store, so that a stopped space's drive can go.
//
// The base payload is looked through once at opening for what the local status needs (the
// uploads' creation times and the devices), and parsed whole only when base_state() is asked.
// On a kept connection, what was read of it is kept too, and serves the next opening on that
// connection while the store's data_version shows no commit of another connection since, or,
// after one (a chunk's checkpoint, say), while the rows the base is merged from read the same.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "native_receiver/store/read_connections.hpp"
#include "native_receiver/store/resource_totals.hpp"
#include "native_receiver/store/sqlite.hpp"

namespace kestrova::native_receiver {

// What the base state holds of its uploads and devices.
struct ReceiverBaseOutline {
    // Every entry of "uploads" that is an object, by key (a repeated key: the later entry), with
    // its "created_at" when that is a string.
    std::map<std::string, std::optional<std::string>> upload_created_at;
    // The "devices" value as it reads, or null when the base has none.
    nlohmann::json devices;
};

class ReceiverStatusIndex {
public:
    static Result<ReceiverStatusIndex> open(const std::filesystem::path& backup_root, bool keep_connection = false);

    ReceiverStatusIndex(ReceiverStatusIndex&&) = default;
    ReceiverStatusIndex& operator=(ReceiverStatusIndex&&) = delete;

    // The base payload (the document with an empty `resources`), the whole legacy document, or
    // null when the space has neither.
    const nlohmann::json& base_state() const;
    const ReceiverBaseOutline& base_outline() const { return *outline_; }

    // Calls the visitor with every resource's JSON in id order, whatever its status or removed
    // flag. A failing row stops the walk after the rows before it were visited.
    Status visit_resources(const std::function<void(const nlohmann::json&)>& visitor);

    // The same walk over the rows whose stored status is one of `statuses`, or that belong to
    // the upload (its upload_id column), with the same errors; nothing without a store.
    Status visit_resources_with_status(std::span<const std::string_view> statuses,
                                       const std::function<void(const nlohmann::json&)>& visitor);
    Status visit_upload_resources(std::string_view upload_id,
                                  const std::function<void(const nlohmann::json&)>& visitor);

    // The store's running totals (resource_totals.hpp); none without a store.
    Result<std::optional<std::vector<ResourceTotalsRow>>> resource_totals();

    // The greatest non-empty `updated_at` among the upload's resources; absent without a store.
    Result<std::optional<std::string>> latest_resource_update(std::string_view upload_id);

private:
    ReceiverStatusIndex() = default;

    Status visit_rows(std::string_view condition, std::span<const std::string> parameters,
                      const std::function<void(const nlohmann::json&)>& visitor);

    std::shared_ptr<const ReceiverBaseOutline> outline_ = std::make_shared<const ReceiverBaseOutline>();
    std::shared_ptr<const std::string> payload_;  // the base payload of a store
    mutable std::optional<nlohmann::json> base_state_;
    // Declared before the lease, which goes first and hands its connection back to it.
    std::shared_ptr<ReceiverReadConnections> readers_;
    std::optional<ReceiverReadConnections::Lease> lease_;  // inside the read transaction of opening
};

}  // namespace kestrova::native_receiver
