#pragma once
// Restore: a cleanup event the phone reported is also the unit it restores from. The manifest
// lists the event's stored files with their metadata; the download sends one of them back.
// Both serve only the device that reported the event, and both check every file again
// (still verified, present, inside the backup space, of the verified size) before offering or
// sending it.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/http_error.hpp"
#include "native_receiver/core/receiver_core.hpp"
#include "native_receiver/server/http_message.hpp"
#include "native_receiver/server/route_table.hpp"

namespace kestrova::native_receiver::library {

// The event's restore manifest, members in name order: album_titles, asset_id, captured_at,
// cleanup_event_id, device_id, favorite, hidden, location_latitude, location_longitude,
// resource_count, resources (one entry per listed id, in order), total_bytes. The first entry
// that fails ends the request with its error; there is no partial manifest. Runs with the core
// mutex held and changes nothing.
JsonResult restore_manifest(const NativeReceiverCore& core, std::string_view event_id,
                            std::string_view client_device_id);

// 200 with the resource's file from its first byte, exactly its recorded size, streamed once the
// core mutex is released from the descriptor it was checked on. Runs with the core mutex held
// and changes nothing.
HttpResult<HttpResponse> restore_resource_download(const NativeReceiverCore& core, std::string_view event_id,
                                                   std::string_view resource_id,
                                                   std::string_view client_device_id);

// The content type of a download, from the media type trimmed and lower-cased:
// "image/jpeg" (also for "image/jpg"), "image/png", "image/heic", "image/heif", "image/dng",
// "video/quicktime", "video/mp4", "video/x-m4v", else "application/octet-stream".
std::string_view restore_content_type(std::string_view media_type);

// GET /api/v1/restore-events/*/manifest and /api/v1/restore-events/*/resources/*/download (the
// download is prepared under the core mutex; its file is written after the lock is given back).
RouteTable restore_routes();

}  // namespace kestrova::native_receiver::library
