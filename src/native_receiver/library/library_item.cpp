/*
 * Turns one stored resource into the item a library listing shows, either as a nlohmann value or
 * as text sent straight to a json::Writer. library_resource_payload finds the resource's upload in
 * the core and passes it on to library_item_payload, while write_library_item expects a caller
 * that has already looked the upload up. Both builders take presence and device from shown_of and
 * map absent values by the same rules. They must be changed together: a member, a null rule or a
 * fallback altered in only one makes the two forms of the same item differ.
 */
#include "native_receiver/library/library_item.hpp"

#include <cmath>
#include <optional>
#include <string>

#include "common/json_record.hpp"
#include "native_receiver/core/status_ledger.hpp"

namespace kestrova::native_receiver::library {
namespace {

using Json = nlohmann::json;

// Only a missing text becomes null; one that is present but empty stays an empty string.
Json optional_text(const std::optional<std::string>& text) {
    return text ? kestrova::json::text_value(*text) : Json(nullptr);
}

// JSON has no NaN or infinity, so a coordinate that is not finite becomes null just like a missing
// one. A real 0.0 is kept, because the test asks whether a value is there, not whether it is
// nonzero.
Json coordinate(const std::optional<double>& value) {
    return value && std::isfinite(*value) ? Json(*value) : Json(nullptr);
}

// What an item shows beside the record's own fields.
struct Shown {
    // One of the literals "present", "removed" or "unknown", set in shown_of.
    std::string_view presence;
    // Both device fields are views into the caller's row columns or into the upload, so a Shown
    // must not outlive either of them.
    std::string_view device_id;
    std::string_view device_name;
};

Shown shown_of(const NativeResource& resource, const NativeUpload* upload, bool removed,
               std::string_view row_device_id, std::string_view row_device_name, bool desktop) {
    Shown shown;
    // A first answer that the desktop case below may replace: a folder import whose row is flagged
    // removed reads "unknown" on the desktop and "removed" on a phone.
    shown.presence = removed ? "removed" : "present";
    // Nobody knows whether a phone still has media found in the folder; only the desktop is
    // told so; a phone sees them by the row's flag like its own.
    if (desktop && resource.upload_id == LEGACY_IMPORT_UPLOAD_ID) shown.presence = "unknown";

    // The row's column wins, then the upload, then an empty text. Id and name fall back
    // separately: with row id "A", an empty row name and an upload named "Phone", the item shows
    // "A" and "Phone".
    shown.device_id = !row_device_id.empty() ? row_device_id
                      : upload != nullptr   ? std::string_view(upload->device_id)
                                            : std::string_view();
    shown.device_name = !row_device_name.empty() ? row_device_name
                        : upload != nullptr     ? std::string_view(upload->device_name)
                                                : std::string_view();
    return shown;
}

// The key is written before the test, so each branch has to write exactly one value; a branch
// without one would leave the key with nothing after it.
void write_optional_text(json::Writer& writer, std::string_view key, const std::optional<std::string>& text) {
    writer.key(key);
    if (text) {
        writer.string(*text);
    } else {
        writer.null();
    }
}

// Has to apply the same finite test as coordinate, or the text would differ from the untyped item.
void write_coordinate(json::Writer& writer, std::string_view key, const std::optional<double>& value) {
    writer.key(key);
    if (value && std::isfinite(*value)) {
        writer.number(*value);
    } else {
        writer.null();
    }
}

}  // namespace

Json library_resource_payload(const NativeReceiverCore& core, const NativeResource& resource, bool removed,
                              std::string_view row_device_id, std::string_view row_device_name, bool desktop) {
    // Stays null when the core holds no such upload, which the item builder accepts. Otherwise it
    // points into core.uploads, so that map must not lose the entry before the item is built.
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
    const Shown shown = shown_of(resource, upload, removed, row_device_id, row_device_name, desktop);

    // A resource without albums gives an empty array, not null.
    Json albums = Json::array();
    for (const std::string& title : resource.album_titles) albums.push_back(kestrova::json::text_value(title));

    // The order of these assignments does not affect the output, since nlohmann's default object
    // sorts its keys.
    Json item = Json::object();
    item["album_titles"] = std::move(albums);
    item["asset_id"] = kestrova::json::text_value(resource.asset_id);
    item["captured_at"] = optional_text(resource.captured_at);
    item["captured_month"] = optional_text(resource.captured_month);
    item["captured_year"] = optional_text(resource.captured_year);
    item["device_id"] = kestrova::json::text_value(shown.device_id);
    // The pointer is tested before the optional, so nothing is read from a missing upload; no
    // upload and an upload without device info both give null.
    item["device_info"] = upload != nullptr && upload->device_info ? *upload->device_info : Json(nullptr);
    item["device_name"] = kestrova::json::text_value(shown.device_name);
    item["device_presence"] = shown.presence;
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
    // Without an upload this is an empty string, whereas device_info is null in the same case.
    item["upload_created_at"] = upload != nullptr ? kestrova::json::text_value(upload->created_at) : Json("");
    item["upload_id"] = kestrova::json::text_value(resource.upload_id);
    return item;
}

// The members in the byte order of their keys, as the untyped object holds them. The writer's
// texts turn stray bytes into U+FFFD as text_value does, and its numbers are nlohmann's own.
void write_library_item(json::Writer& writer, const NativeResource& resource, const NativeUpload* upload,
                        std::string_view storage_path_pattern, bool removed, std::string_view row_device_id,
                        std::string_view row_device_name, bool desktop) {
    const Shown shown = shown_of(resource, upload, removed, row_device_id, row_device_name, desktop);
    // The writer is handed members one by one, so a new key belongs at its sorted place:
    // "duration", for instance, would go after "device_presence" and before "error".
    writer.begin_object();
    writer.key("album_titles");
    writer.begin_array();
    for (const std::string& title : resource.album_titles) writer.string(title);
    writer.end_array();
    writer.key("asset_id");
    writer.string(resource.asset_id);
    write_optional_text(writer, "captured_at", resource.captured_at);
    write_optional_text(writer, "captured_month", resource.captured_month);
    write_optional_text(writer, "captured_year", resource.captured_year);
    writer.key("device_id");
    writer.string(shown.device_id);
    writer.key("device_info");
    if (upload != nullptr && upload->device_info) {
        // The device info is itself JSON and goes in as a nested value; writing it with string
        // would turn it into quoted text.
        writer.value(*upload->device_info);
    } else {
        writer.null();
    }
    writer.key("device_name");
    writer.string(shown.device_name);
    writer.key("device_presence");
    writer.string(shown.presence);
    write_optional_text(writer, "error", resource.error);
    writer.key("favorite");
    writer.boolean(resource.favorite);
    writer.key("filename");
    writer.string(resource.filename);
    write_optional_text(writer, "final_path", resource.final_path);
    writer.key("hidden");
    writer.boolean(resource.hidden);
    write_coordinate(writer, "location_latitude", resource.location_latitude);
    write_coordinate(writer, "location_longitude", resource.location_longitude);
    writer.key("media_type");
    writer.string(resource.media_type);
    writer.key("received_bytes");
    writer.unsigned_integer(resource.received_bytes);
    writer.key("resource_id");
    writer.string(resource.resource_id);
    writer.key("resource_type");
    writer.string(resource.resource_type);
    writer.key("sha256");
    writer.string(resource.sha256);
    writer.key("size");
    writer.unsigned_integer(resource.size);
    writer.key("status");
    writer.string(resource.status);
    write_optional_text(writer, "storage_date_source", resource.storage_date_source);
    writer.key("storage_layout");
    writer.string(LIBRARY_STORAGE_LAYOUT);
    writer.key("storage_path_pattern");
    writer.string(storage_path_pattern);
    write_optional_text(writer, "storage_relative_path", resource.storage_relative_path);
    writer.key("updated_at");
    writer.string(resource.updated_at);
    writer.key("upload_created_at");
    // The default view is written as an empty string, matching the Json("") of
    // library_item_payload.
    writer.string(upload != nullptr ? std::string_view(upload->created_at) : std::string_view());
    writer.key("upload_id");
    writer.string(resource.upload_id);
    // Closes the item alone. The surrounding array and the writer's finished text stay with the
    // caller, which can write the next item right after.
    writer.end_object();
}

}  // namespace kestrova::native_receiver::library
