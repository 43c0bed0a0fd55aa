#include "native_receiver/library/library_item.hpp"

#include <cmath>
#include <optional>
#include <string>

#include "common/json_record.hpp"
#include "native_receiver/core/status_ledger.hpp"

namespace kestrova::native_receiver::library {
namespace {

using Json = nlohmann::json;

Json optional_text(const std::optional<std::string>& text) {
    return text ? kestrova::json::text_value(*text) : Json(nullptr);
}

Json coordinate(const std::optional<double>& value) {
    return value && std::isfinite(*value) ? Json(*value) : Json(nullptr);
}

}  // namespace

Json library_resource_payload(const NativeReceiverCore& core, const NativeResource& resource, bool removed,
                              std::string_view row_device_id, std::string_view row_device_name, bool desktop) {
    const NativeUpload* upload = nullptr;
    if (!core.uploads.empty()) {
        if (const auto found = core.uploads.find(resource.upload_id); found != core.uploads.end()) {
            upload = &found->second;
        }
    }
    return library_item_payload(resource, upload, core.storage_path_pattern(), removed, row_device_id, row_device_name,
                                desktop);
}

Json library_item_payload(const NativeResource& resource, const NativeUpload* upload,
                          std::string_view storage_path_pattern, bool removed, std::string_view row_device_id,
                          std::string_view row_device_name, bool desktop) {

    std::string_view presence = removed ? "removed" : "present";
    // Nobody knows whether a phone still has media found in the folder; only the desktop is
    // told so; a phone sees them by the row's flag like its own.
    if (desktop && resource.upload_id == LEGACY_IMPORT_UPLOAD_ID) presence = "unknown";

    const std::string_view device_id = !row_device_id.empty() ? row_device_id
                                       : upload != nullptr   ? std::string_view(upload->device_id)
                                                             : std::string_view();
    const std::string_view device_name = !row_device_name.empty() ? row_device_name
                                         : upload != nullptr     ? std::string_view(upload->device_name)
                                                                 : std::string_view();

    Json albums = Json::array();
    for (const std::string& title : resource.album_titles) albums.push_back(kestrova::json::text_value(title));

    Json item = Json::object();
    item["album_titles"] = std::move(albums);
    item["asset_id"] = kestrova::json::text_value(resource.asset_id);
    item["captured_at"] = optional_text(resource.captured_at);
    item["captured_month"] = optional_text(resource.captured_month);
    item["captured_year"] = optional_text(resource.captured_year);
    item["device_id"] = kestrova::json::text_value(device_id);
    item["device_info"] = upload != nullptr && upload->device_info ? *upload->device_info : Json(nullptr);
    item["device_name"] = kestrova::json::text_value(device_name);
    item["device_presence"] = presence;
    item["error"] = optional_text(resource.error);
    item["favorite"] = resource.favorite;
    item["filename"] = kestrova::json::text_value(resource.filename);
    item["final_path"] = optional_text(resource.final_path);
    item["hidden"] = resource.hidden;
    item["location_latitude"] = coordinate(resource.location_latitude);
    item["location_longitude"] = coordinate(resource.location_longitude);
    item["media_type"] = kestrova::json::text_value(resource.media_type);
    item["received_bytes"] = resource.received_bytes;
    item["resource_id"] = kestrova::json::text_value(resource.resource_id);
    item["resource_type"] = kestrova::json::text_value(resource.resource_type);
    item["sha256"] = kestrova::json::text_value(resource.sha256);
    item["size"] = resource.size;
    item["status"] = kestrova::json::text_value(resource.status);
    item["storage_date_source"] = optional_text(resource.storage_date_source);
    item["storage_layout"] = LIBRARY_STORAGE_LAYOUT;
    item["storage_path_pattern"] = storage_path_pattern;
    item["storage_relative_path"] = optional_text(resource.storage_relative_path);
    item["updated_at"] = kestrova::json::text_value(resource.updated_at);
    item["upload_created_at"] = upload != nullptr ? kestrova::json::text_value(upload->created_at) : Json("");
    item["upload_id"] = kestrova::json::text_value(resource.upload_id);
    return item;
}

}  // namespace kestrova::native_receiver::library
