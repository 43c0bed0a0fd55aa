#include "native_receiver/store/status_index.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "common/fault_injection.hpp"
#include "common/utf8.hpp"
#include "native_receiver/store/json_value.hpp"
#include "native_receiver/store/legacy_index.hpp"
#include "native_receiver/store/receiver_database.hpp"
#include "native_receiver/store/receiver_document_store.hpp"
#include "native_receiver/store/receiver_paths.hpp"
#include "native_receiver/store/resource_rows.hpp"

namespace kestrova::native_receiver {
namespace {

std::unexpected<std::string> unparsable(const std::string& cause) {
    return fail(fmt::format("unable to parse backup space receiver index: {}", cause));
}

}  // namespace

Result<ReceiverStatusIndex> ReceiverStatusIndex::open(const std::filesystem::path& backup_root) {
    const auto store_path = receiver_store_path(backup_root);
    struct stat st;
    if (sys::has_nul(store_path) || ::stat(store_path.c_str(), &st) != 0) {
        auto legacy = read_receiver_index_json(backup_root);
        if (!legacy) return fail(std::move(legacy.error()));
        if (!*legacy) return ReceiverStatusIndex(nullptr, std::nullopt);
        auto document = store_json::parse(**legacy);
        if (!document) return unparsable(document.error());
        return ReceiverStatusIndex(std::move(*document), std::nullopt);
    }

    auto connection = open_receiver_database(store_path);
    if (!connection) return fail(std::move(connection.error()));
    // Deferred: no lock until the first read, and from that read on one committed state.
    if (auto begun = connection->exec("BEGIN"); !begun) {
        return fail(fmt::format("unable to open receiver status snapshot: {}", begun.error()));
    }
    auto base = read_receiver_database_base(*connection);
    if (!base) return fail(std::move(base.error()));
    if (!*base) return fail("receiver index database has no committed state; refusing to treat it as empty");
    auto state = store_json::parse(**base);
    if (!state) return unparsable(state.error());
    return ReceiverStatusIndex(std::move(*state), std::move(*connection));
}

Status ReceiverStatusIndex::visit_resources(const std::function<void(const nlohmann::json&)>& visitor) {
    if (!connection_) {
        if (!base_state_.is_object()) return {};
        const auto resources = base_state_.find("resources");
        if (resources == base_state_.end() || !resources->is_object()) return {};
        for (const auto& [id, resource] : resources->items()) visitor(resource);
        return {};
    }
    auto rows = ResourceRows::prepare(*connection_);
    if (!rows) return fail(std::move(rows.error()));
    for (;;) {
        auto row = rows->next();
        if (!row) return fail(std::move(row.error()));
        if (!*row) return {};
        auto resource = store_json::parse((*row)->payload);
        if (!resource) {
            return fail(fmt::format("receiver resource {} is damaged: {}", lossy_utf8((*row)->resource_id),
                                    resource.error()));
        }
        visitor(*resource);
    }
}

Result<std::optional<std::string>> ReceiverStatusIndex::latest_resource_update(std::string_view upload_id) {
    if (!connection_) return std::optional<std::string>();
    const auto failure = [](const std::string& cause) {
        return fail(fmt::format("unable to read latest receiver update: {}", cause));
    };
    auto statement = connection_->prepare(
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
