/*
 * Finds uploads and resources in the core and checks that they belong together before a caller
 * uses them. An upload is matched against the device, a resource only against its upload id, so a
 * caller that needs the device check must look up the upload as well.
 */
#include "native_receiver/uploads/upload_lookup.hpp"

#include <string>

namespace kestrova::native_receiver::uploads {

HttpResult<const NativeUpload*> upload_for_device(const NativeReceiverCore& core, std::string_view upload_id,
                                                  std::string_view device_id) {
    const auto found = core.uploads.find(std::string(upload_id));
    if (found == core.uploads.end()) return http_fail(HttpError::not_found("upload not found"));
    if (found->second.device_id != device_id) {
        return http_fail(HttpError::forbidden("upload does not belong to paired device"));
    }
    // Points into the core's own map, so it must not be used once that entry is removed.
    return &found->second;
}

std::optional<NativeResource> find_upload_resource(const NativeReceiverCore& core, std::string_view upload_id,
                                                   std::string_view resource_id) {
    auto found = core.resources.find(resource_id);
    // A resource of another upload looks the same as an unknown one.
    if (!found || found->upload_id != upload_id) return std::nullopt;
    return found;
}

HttpResult<NativeResource*> resource_for_upload_mut(NativeReceiverCore& core, std::string_view upload_id,
                                                    std::string_view resource_id) {
    NativeResource* found = core.resources.find_mutable(resource_id);
    if (found == nullptr || found->upload_id != upload_id) return http_fail(HttpError::not_found("resource not found"));
    return found;
}

}  // namespace kestrova::native_receiver::uploads
