#pragma once
// The receiver's persisted document and its own two records: paired devices and uploads.
// The JSON form is the storage form (the store's base row and rows, older index files).

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json_record.hpp"
#include "common/result.hpp"
#include "native_receiver/records/cleanup_event.hpp"
#include "native_receiver/records/directory_grant.hpp"
#include "native_receiver/records/resource.hpp"

namespace kestrova::native_receiver {

// One paired phone, or the desktop's pseudo device "desktop-ui".
struct NativeDevice {
    std::string client_device_id;
    std::string client_device_name;
    std::optional<nlohmann::json> device_info;  // any JSON value, kept as read
    std::optional<std::string> device_folder_name;
    std::vector<std::string> previous_device_names;
    std::string paired_at;
    std::optional<std::string> last_seen_at;
    std::optional<DirectoryGrant> directory_grant;  // left out of the JSON when absent

    bool operator==(const NativeDevice&) const = default;
};

constexpr auto json_record(std::type_identity<NativeDevice>) {
    using T = NativeDevice;
    using json::field;
    using enum json::Presence;
    return json::record<T>("NativeDevice",
                           field("client_device_id", &T::client_device_id),
                           field("client_device_name", &T::client_device_name),
                           field("device_info", &T::device_info, defaulted),
                           field("device_folder_name", &T::device_folder_name, defaulted),
                           field("previous_device_names", &T::previous_device_names, defaulted),
                           field("paired_at", &T::paired_at),
                           // May be missing as a key, but not as a position of the array form.
                           field("last_seen_at", &T::last_seen_at, defaulted_in_object),
                           field("directory_grant", &T::directory_grant, defaulted, json::Absent::omit));
}

// One manifest of resources sent by a device, or the pseudo upload "legacy-import".
struct NativeUpload {
    std::string upload_id;
    std::string device_id;
    std::string device_name;
    std::optional<nlohmann::json> device_info;
    std::optional<std::string> device_folder_name;
    std::string created_at;

    bool operator==(const NativeUpload&) const = default;
};

constexpr auto json_record(std::type_identity<NativeUpload>) {
    using T = NativeUpload;
    using json::field;
    using enum json::Presence;
    return json::record<T>("NativeUpload",
                           field("upload_id", &T::upload_id),
                           field("device_id", &T::device_id),
                           field("device_name", &T::device_name),
                           field("device_info", &T::device_info, defaulted),
                           field("device_folder_name", &T::device_folder_name, defaulted),
                           field("created_at", &T::created_at));
}

// Everything of one receiver that survives a restart. The empty object is an empty document.
struct NativeReceiverPersist {
    std::string receiver_id;
    std::unordered_map<std::string, NativeDevice> devices;         // by client_device_id
    std::unordered_map<std::string, std::string> token_hashes;     // token_hash -> client_device_id
    std::unordered_map<std::string, NativeUpload> uploads;         // by upload_id
    std::unordered_map<std::string, NativeResource> resources;     // by resource_id
    std::vector<NativeCleanupEvent> cleanup_events;                // in recording order

    bool operator==(const NativeReceiverPersist&) const = default;
};

constexpr auto json_record(std::type_identity<NativeReceiverPersist>) {
    using T = NativeReceiverPersist;
    using json::field;
    using enum json::Presence;
    return json::record<T>("NativeReceiverPersist",
                           field("receiver_id", &T::receiver_id, defaulted),
                           field("devices", &T::devices, defaulted),
                           field("token_hashes", &T::token_hashes, defaulted),
                           field("uploads", &T::uploads, defaulted),
                           field("resources", &T::resources, defaulted),
                           field("cleanup_events", &T::cleanup_events, defaulted));
}

// A device's grant root that is not valid UTF-8 makes these writes fail with
// "path contains invalid UTF-8 characters". Map entries come out in key order.
Result<std::string> write_json(const NativeReceiverPersist& document);
Result<std::string> write_json_pretty(const NativeReceiverPersist& document);
Result<nlohmann::json> json_value(const NativeReceiverPersist& document);
// One whole text: nothing but white space may follow the document.
Result<NativeReceiverPersist> read_native_receiver_persist(std::string_view text);

Result<std::string> write_json(const NativeDevice& device);
Result<std::string> write_json_pretty(const NativeDevice& device);
Result<nlohmann::json> json_value(const NativeDevice& device);
Result<NativeDevice> read_native_device(std::string_view text);

std::string write_json(const NativeUpload& upload);
std::string write_json_pretty(const NativeUpload& upload);
nlohmann::json json_value(const NativeUpload& upload);
Result<NativeUpload> read_native_upload(std::string_view text);

}  // namespace kestrova::native_receiver
