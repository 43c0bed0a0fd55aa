#include "native_receiver/routes/receiver_routes.hpp"

#include <memory>

#include "native_receiver/library/audit_routes.hpp"
#include "native_receiver/library/cleanup_events.hpp"
#include "native_receiver/library/library_listing.hpp"
#include "native_receiver/library/library_summary.hpp"
#include "native_receiver/library/media_import_loop.hpp"
#include "native_receiver/library/resource_preview.hpp"
#include "native_receiver/library/restore_events.hpp"
#include "native_receiver/pairing/pairing.hpp"
#include "native_receiver/server/backup_routes.hpp"
#include "native_receiver/uploads/upload_routes.hpp"

namespace kestrova::native_receiver {

RouteHandlers receiver_route_handlers() {
    RouteHandlers handlers;

    // Pairing and devices (pairing library).
    handlers.pair = [](NativeReceiverCore& core, nlohmann::json body, const std::string& source) {
        return pairing::pair_device_from_source(core, body, source);
    };
    // The route table asks only for the views with owner details.
    handlers.pairing_info = [](NativeReceiverCore& core, bool include_code, std::string_view discovery_mode) {
        return pairing::pairing_info(core, include_code, /*include_owner=*/true, discovery_mode);
    };
    handlers.public_pairing_info = [](NativeReceiverCore& core) { return pairing::public_pairing_info(core); };
    handlers.devices_payload = [](NativeReceiverCore& core) -> JsonResult { return pairing::devices_payload(core); };
    handlers.revoke_device = [](std::span<const std::string_view> segments, NativeReceiverCore& core,
                                const std::string& device) {
        return pairing::revoke_device(core, segments[3], device);
    };

    // Manifest, chunks, finish and upload status (uploads library).
    uploads::install_upload_routes(handlers);

    // Backup spaces created from the phone and the granted folders (server library).
    install_backup_routes(handlers);

    // Browsing, previews, restore, audits, cleanup events and media import (library).
    library::install_listing_routes(handlers);
    library::install_summary_routes(handlers);
    library::install_media_discovery_routes(handlers);
    library::install_audit_routes(handlers);
    library::install_cleanup_event_routes(handlers);
    library::install_preview_routes(handlers);
    library::install_restore_routes(handlers);

    // GET /health is answered by the route table itself.

    return handlers;
}

ConnectionServices receiver_connection_services(SharedCore core) {
    auto handlers = std::make_shared<const RouteHandlers>(receiver_route_handlers());
    ConnectionRouter router = [core, handlers](HttpRequest request, const std::string& peer) {
        return route_request_from_source(std::move(request), core, peer, *handlers);
    };
    ReceiverLogSink log = [core](const std::string& line) {
        if (auto held = core->lock()) (*held)->append_log(line);
    };
    // No body is read, nor room made for one, before its route and its caller are known.
    RequestHeadCheck head_check = [core](const HttpRequest& head, bool body_follows) {
        return check_request_head(head, body_follows, core);
    };
    return ConnectionServices{std::move(router), std::move(log), std::move(head_check)};
}

}  // namespace kestrova::native_receiver
