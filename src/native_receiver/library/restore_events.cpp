/*
 * Lets a phone fetch back the media named by one of its cleanup events. The manifest lists each
 * resource of the event with its checksum, size and download path, and the phone then requests
 * those paths one at a time. Both requests walk the same chain: the event must belong to the
 * device, the resource to the event's asset, the upload to the device, and the file must pass the
 * verified-path check. The download repeats the whole chain, since it does not rely on a manifest
 * having been requested before.
 */
#include "native_receiver/library/restore_events.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "common/json_record.hpp"
#include "common/media_types.hpp"
#include "common/text.hpp"
#include "native_receiver/library/library_file.hpp"
#include "native_receiver/records/cleanup_event.hpp"
#include "native_receiver/uploads/archive_placement.hpp"
#include "native_receiver/uploads/upload_lookup.hpp"

namespace kestrova::native_receiver::library {
namespace {

using Json = nlohmann::json;

constexpr std::string_view OCTET_STREAM = "application/octet-stream";

// JSON has no notation for NaN or infinity, so such a coordinate is reported as null, just like an
// absent one.
Json coordinate(const std::optional<double>& value) {
    if (!value || !std::isfinite(*value)) return nullptr;
    return *value;
}

// An absent text becomes null, which keeps its key present in the manifest.
Json optional_text(const std::optional<std::string>& value) {
    if (!value) return nullptr;
    return json::text_value(*value);
}

// Starts from an explicit array, because a default JSON value is null and an event without albums
// should give [].
Json text_array(const std::vector<std::string>& texts) {
    Json array = Json::array();
    for (const auto& text : texts) array.push_back(json::text_value(text));
    return array;
}

// An event of another device is not found either: the phone learns nothing about it.
const NativeCleanupEvent* event_of_device(const NativeReceiverCore& core, std::string_view event_id,
                                          std::string_view client_device_id) {
    // The result points into the core's own event list, so it must be used before that list
    // changes.
    for (const auto& event : core.cleanup_events) {
        if (event.cleanup_event_id == event_id && event.device_id == client_device_id) return &event;
    }
    return nullptr;
}

// The asset must match as well: a resource id listed by the event but now recorded under another
// asset counts as missing.
std::optional<NativeResource> resource_of_asset(const NativeReceiverCore& core, std::string_view resource_id,
                                                std::string_view asset_id) {
    auto found = core.resources.find(resource_id);
    if (!found || found->asset_id != asset_id) return std::nullopt;
    return found;
}

// Builds one manifest row, or returns the error that makes restore_manifest give up the whole
// answer.
HttpResult<Json> manifest_entry(const NativeReceiverCore& core, const NativeCleanupEvent& event,
                                std::string_view resource_id, std::string_view client_device_id) {
    const auto resource = resource_of_asset(core, resource_id, event.asset_id);
    if (!resource) return http_fail(HttpError::not_found("restore resource not found"));
    const auto upload = core.uploads.find(resource->upload_id);
    if (upload == core.uploads.end() || upload->second.device_id != client_device_id) {
        return http_fail(HttpError::not_found("restore resource upload not found"));
    }
    // Just the success of this check matters here; the path is not put in the entry. It keeps the
    // manifest from offering a resource that the download, which makes the same check, would
    // refuse.
    if (auto path = uploads::verified_resource_path(*resource, core.backup_root); !path) {
        return http_fail(std::move(path.error()));
    }
    Json entry = Json::object();
    // Has to keep the shape of the download pattern in restore_routes, or the phone would be sent
    // to a path that no route answers.
    entry["download_path"] = json::text_value(
        fmt::format("/api/v1/restore-events/{}/resources/{}/download", event.cleanup_event_id, resource_id));
    entry["extension"] = json::text_value(ascii_lowercase(resource_summary_extension(resource->filename)));
    entry["filename"] = json::text_value(resource->filename);
    entry["media_type"] = json::text_value(resource->media_type);
    entry["resource_id"] = json::text_value(resource_id);
    entry["resource_type"] = json::text_value(resource->resource_type);
    entry["sha256"] = json::text_value(resource->sha256);
    entry["size"] = resource->size;
    entry["upload_id"] = json::text_value(resource->upload_id);
    return entry;
}

}  // namespace

// Trimmed and lowercased before the lookup, so " Image/JPEG " is looked up as "image/jpeg". A type
// the table does not know is sent as plain bytes.
std::string_view restore_content_type(std::string_view media_type) {
    return media_types::download_by_media_type(ascii_lowercase(trim(media_type))).value_or(OCTET_STREAM);
}

// It is all or nothing: the first resource that cannot be restored fails the request, so a phone
// does not take a partial list for the full one. An event without resources gives an empty array
// and zero totals.
JsonResult restore_manifest(const NativeReceiverCore& core, std::string_view event_id,
                            std::string_view client_device_id) {
    const NativeCleanupEvent* event = event_of_device(core, event_id, client_device_id);
    if (event == nullptr) return http_fail(HttpError::not_found("restore event not found"));

    Json resources = Json::array();
    std::uint64_t total_bytes = 0;
    for (const auto& resource_id : event->resource_ids) {
        auto entry = manifest_entry(core, *event, resource_id, client_device_id);
        if (!entry) return http_fail(std::move(entry.error()));
        // Read before the entry is moved into the array. The test below compares with the room
        // left, since the sum itself could wrap: with 10 left below the maximum and a size of 20,
        // 20 > 10 and the total becomes the maximum.
        const auto size = (*entry)["size"].get<std::uint64_t>();
        // Sizes are recorded by phones; a sum past 64 bits stops at the largest value.
        total_bytes = size > std::numeric_limits<std::uint64_t>::max() - total_bytes
                          ? std::numeric_limits<std::uint64_t>::max()
                          : total_bytes + size;
        resources.push_back(std::move(*entry));
    }

    Json manifest = Json::object();
    manifest["album_titles"] = text_array(event->album_titles);
    manifest["asset_id"] = json::text_value(event->asset_id);
    manifest["captured_at"] = optional_text(event->captured_at);
    manifest["cleanup_event_id"] = json::text_value(event->cleanup_event_id);
    manifest["device_id"] = json::text_value(event->device_id);
    manifest["favorite"] = event->favorite;
    manifest["hidden"] = event->hidden;
    manifest["location_latitude"] = coordinate(event->location_latitude);
    manifest["location_longitude"] = coordinate(event->location_longitude);
    // Counted before the next line moves the array away; afterwards its size would no longer be
    // the count.
    manifest["resource_count"] = static_cast<std::uint64_t>(resources.size());
    manifest["resources"] = std::move(resources);
    manifest["total_bytes"] = total_bytes;
    return manifest;
}

HttpResult<HttpResponse> restore_resource_download(const NativeReceiverCore& core, std::string_view event_id,
                                                   std::string_view resource_id,
                                                   std::string_view client_device_id) {
    // Stricter than event_of_device: the event must also list the resource, so knowing a resource
    // id is not enough to download it through an unrelated event.
    const auto listed = std::find_if(core.cleanup_events.begin(), core.cleanup_events.end(), [&](const auto& event) {
        return event.cleanup_event_id == event_id && event.device_id == client_device_id &&
               std::find(event.resource_ids.begin(), event.resource_ids.end(), resource_id) !=
                   event.resource_ids.end();
    });
    if (listed == core.cleanup_events.end()) {
        return http_fail(HttpError::not_found("restore event resource not found"));
    }
    const auto resource = resource_of_asset(core, resource_id, listed->asset_id);
    if (!resource) return http_fail(HttpError::not_found("restore resource not found"));
    // The upload is looked up just for its ownership check; its contents are not needed.
    if (auto upload = uploads::upload_for_device(core, resource->upload_id, client_device_id); !upload) {
        return http_fail(std::move(upload.error()));
    }
    auto path = uploads::verified_resource_path(*resource, core.backup_root);
    if (!path) return http_fail(std::move(path.error()));
    // The file checked again on the descriptor the answer is streamed from.
    std::error_code ec;
    // The overload with an error code is used so that a missing backup folder becomes a 404
    // instead of an exception.
    const std::filesystem::path root = std::filesystem::canonical(core.backup_root, ec);
    if (ec) return http_fail(HttpError::not_found("backup space is unavailable"));
    auto opened = open_library_file(root, *path);
    if (!opened) return http_fail(HttpError::internal(opened.error()));
    // The descriptor is tested first, because the status is meaningful only for a file that was
    // opened. An equal size also guarantees that the length promised in the body below matches the
    // file as it was opened.
    if (!opened->descriptor || static_cast<std::uint64_t>(opened->status.st_size) != resource->size) {
        return http_fail(HttpError::forbidden("restore resource size no longer matches the verified backup"));
    }

    HttpResponse response;
    response.status = 200;
    response.reason = reason_phrase(200);
    response.content_type = std::string(restore_content_type(resource->media_type));
    // Ownership of the descriptor passes to the response. The two numbers are the first byte and
    // the byte count, so a file of 1000 bytes is sent as 0 and 1000; ranges are not offered here,
    // unlike in the preview.
    response.body.value = HttpResponseBody::File{std::move(opened->descriptor), 0, resource->size};
    // "attachment" asks for the file to be saved rather than shown, and "nosniff" tells browsers
    // to keep to the declared type.
    response.headers = {{"Content-Disposition", "attachment"}, {"X-Content-Type-Options", "nosniff"}};
    return response;
}

RouteTable restore_routes() {
    return {
        {.method = "GET",
         .path = "/api/v1/restore-events/*/resources/*/download",
         .authentication = RouteAuthentication::token,
         .handler = [](RouteCall& call) {
             // Segments count from zero after the leading slash: "api" is 0, "v1" is 1,
             // "restore-events" is 2, so the event id is 3 and the resource id 5. Changing the
             // path pattern means changing these indexes too.
             return route_answer(
                 restore_resource_download(*call.core, call.segments[3], call.segments[5], *call.device));
         }},
        {.method = "GET",
         .path = "/api/v1/restore-events/*/manifest",
         .authentication = RouteAuthentication::token,
         .handler = [](RouteCall& call) {
             return route_answer(restore_manifest(*call.core, call.segments[3], *call.device));
         }},
    };
}

}  // namespace kestrova::native_receiver::library
