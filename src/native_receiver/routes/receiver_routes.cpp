#include "native_receiver/routes/receiver_routes.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <utility>

#include "native_receiver/core/receiver_log.hpp"
#include "native_receiver/library/audit_routes.hpp"
#include "native_receiver/library/cleanup_events.hpp"
#include "native_receiver/library/library_listing.hpp"
#include "native_receiver/library/library_summary.hpp"
#include "native_receiver/library/media_import_loop.hpp"
#include "native_receiver/library/resource_preview.hpp"
#include "native_receiver/library/restore_events.hpp"
#include "native_receiver/server/backup_routes.hpp"
#include "native_receiver/server/pairing_routes.hpp"
#include "native_receiver/uploads/upload_routes.hpp"

namespace kestrova::native_receiver {

RouteTable receiver_route_table() {
    RouteTable table;
    const auto add = [&table](RouteTable rows) {
        for (Route& row : rows) table.push_back(std::move(row));
    };
    // No two rows select the same request, so their order decides nothing.
    add(health_routes());
    // Pairing and devices, backup spaces from the phone and granted folders (server library).
    add(pairing_routes());
    add(backup_routes());
    // Manifest, chunks, finish and upload status (uploads library).
    add(uploads::upload_routes());
    // Browsing, previews, restore, audits, cleanup events and media import (library).
    add(library::listing_routes());
    add(library::summary_routes());
    add(library::preview_routes());
    add(library::restore_routes());
    add(library::cleanup_event_routes());
    add(library::audit_routes());
    add(library::media_discovery_routes());
    return table;
}

std::optional<Route> receiver_route(std::string_view method, std::string_view path) {
    for (Route& row : receiver_route_table()) {
        if (row.method == method && row.path == path) return std::move(row);
    }
    return std::nullopt;
}

std::uint64_t receiver_body_limit(std::string_view method, std::string_view target) {
    static const RouteTable table = receiver_route_table();
    return route_body_limit(table, method, target);
}

ConnectionServices receiver_connection_services(SharedCore core) {
    auto table = std::make_shared<const RouteTable>(receiver_route_table());
    ConnectionRouter router = [core, table](HttpRequest request, const std::string& peer) {
        // What the route logs, under the core mutex or not, reaches the log once it is done,
        // before the connection writes its answer.
        const DeferredReceiverLog deferred;
        return route_request_from_source(std::move(request), core, peer, *table);
    };
    // The backup root and its volume never change once loaded, so the connection lines need
    // no core mutex, only that it is not poisoned (then they are skipped, as under the lock).
    std::optional<std::pair<std::filesystem::path, std::optional<backup_volume::VolumeUuid>>> place;
    if (auto held = core->lock()) place.emplace((*held)->backup_root, (*held)->backup_volume_uuid);
    ReceiverLogSink log = [core, place = std::move(place)](const std::string& line) {
        if (!place) {
            if (auto held = core->lock()) (*held)->append_log(line);
        } else if (!core->is_poisoned()) {
            append_receiver_log(place->first, place->second, line);
        }
    };
    // No body is read, nor room made for one, before its route and its caller are known.
    RequestHeadCheck head_check = [core, table](const HttpRequest& head, bool body_follows) {
        return check_request_head(*table, head, body_follows, core);
    };
    RequestBodyLimit body_limit = [table](std::string_view method, std::string_view target) {
        return route_body_limit(*table, method, target);
    };
    // Chunks go to their staging files as they arrive (uploads/chunk_stream.hpp).
    RequestBodySinkOpener body_sink = [core, table](const HttpRequest& head, std::uint64_t length) {
        return open_route_body_sink(*table, head, length, core);
    };
    return ConnectionServices{std::move(router), std::move(log), std::move(head_check), std::move(body_limit),
                              std::move(body_sink)};
}

}  // namespace kestrova::native_receiver
