/*
 * Builds the device listing by joining three collections of the core: devices to uploads by device
 * id, then uploads to resources by upload id. Nothing is cached, so the uploads are walked once
 * for each device, and the resources too when that device has uploads.
 */
#include "native_receiver/pairing/device_list.hpp"

#include <unordered_set>

#include "common/saturating.hpp"
#include "native_receiver/pairing/pairing_request.hpp"

namespace kestrova::native_receiver::pairing {

nlohmann::json devices_payload(const NativeReceiverCore& core) {
    nlohmann::json list = nlohmann::json::array();
    const std::string_view pattern = core.storage_path_pattern();
    for (const auto& [key, device] : core.devices) {
        // The views point at the keys of core.uploads, so the map must not change while this set
        // is in use.
        std::unordered_set<std::string_view> upload_ids;
        for (const auto& [upload_id, upload] : core.uploads) {
            if (upload.device_id == device.client_device_id) upload_ids.insert(upload_id);
        }
        std::uint64_t resource_count = 0;
        std::uint64_t verified_count = 0;
        std::uint64_t verified_bytes = 0;
        if (!upload_ids.empty()) {
            core.resources.for_each([&](std::string_view, const NativeResource& resource) {
                // Returns from the lambda only, which skips this resource and goes on with the
                // next.
                if (!upload_ids.contains(resource.upload_id)) return;
                ++resource_count;
                if (resource.status == resource_status::verified) {
                    ++verified_count;
                    // Stops at the largest 64-bit value instead of wrapping to a small one. For
                    // one upload with three resources, two of them verified with 10 and 20 bytes,
                    // the counts are 3 and 2 and the bytes 30.
                    verified_bytes = saturating_add(verified_bytes, resource.size);
                }
            });
        }
        nlohmann::json entry = nlohmann::json::object();
        entry["client_device_id"] = device.client_device_id;
        entry["client_device_name"] = device.client_device_name;
        entry["device_info"] = device.device_info ? *device.device_info : nlohmann::json(nullptr);
        entry["last_seen_at"] = device.last_seen_at ? nlohmann::json(*device.last_seen_at) : nlohmann::json(nullptr);
        entry["paired_at"] = device.paired_at;
        entry["resource_count"] = resource_count;
        entry["storage_layout"] = STORAGE_LAYOUT;
        entry["storage_path_pattern"] = pattern;
        // Counts uploads that have no resource as well, so it can be above zero while
        // resource_count is zero.
        entry["upload_count"] = upload_ids.size();
        entry["verified_bytes"] = verified_bytes;
        entry["verified_resource_count"] = verified_count;
        list.push_back(std::move(entry));
    }
    return nlohmann::json{{"devices", std::move(list)}};
}

}  // namespace kestrova::native_receiver::pairing
