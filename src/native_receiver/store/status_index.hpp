#pragma once
// The desktop's read-only view of a backup space's receiver state, for spaces whose receiver
// may or may not be running. It fixes one snapshot of the store when opened and serves every
// later read from it, while the receiver keeps writing through its own connections. Without a
// store file it describes the space from its legacy index document.
//
// One thread uses an index at a time; it never touches the receiver core. Dropping it closes its
// connection, which ends the read transaction without writing.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "native_receiver/store/sqlite.hpp"

namespace kestrova::native_receiver {

class ReceiverStatusIndex {
public:
    static Result<ReceiverStatusIndex> open(const std::filesystem::path& backup_root);

    // The base payload (the document with an empty `resources`), the whole legacy document, or
    // null when the space has neither.
    const nlohmann::json& base_state() const { return base_state_; }

    // Calls the visitor with every resource's JSON in id order, whatever its status or removed
    // flag. A failing row stops the walk after the rows before it were visited.
    Status visit_resources(const std::function<void(const nlohmann::json&)>& visitor);

    // The greatest non-empty `updated_at` among the upload's resources; absent without a store.
    Result<std::optional<std::string>> latest_resource_update(std::string_view upload_id);

private:
    ReceiverStatusIndex(nlohmann::json base_state, std::optional<sqlite::Connection> connection)
        : base_state_(std::move(base_state)), connection_(std::move(connection)) {}

    nlohmann::json base_state_;
    std::optional<sqlite::Connection> connection_;  // kept inside the read transaction of opening
};

}  // namespace kestrova::native_receiver
