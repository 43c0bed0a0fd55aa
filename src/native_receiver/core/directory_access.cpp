/*
 * Looks up a device's stored grant and checks it against the current backup folder on each call.
 * Every refusal gives the same error, so the caller cannot tell which check failed.
 */
#include "native_receiver/core/directory_access.hpp"

#include <string>

#include "common/text.hpp"
#include "native_receiver/folders/managed_directories.hpp"

namespace kestrova::native_receiver {

HttpResult<DirectoryGrant> directory_grant(const NativeReceiverCore& core, std::string_view client_device_id) {
    const auto refused = [] { return http_fail(HttpError::forbidden(std::string(DIRECTORY_ACCESS_UNAVAILABLE))); };
    // Trimmed, so padding around the desktop's id does not get past this check.
    if (trim(client_device_id) == DESKTOP_DEVICE_ID) return refused();
    const auto device = core.devices.find(std::string(client_device_id));
    if (device == core.devices.end() || !device->second.directory_grant) return refused();
    const DirectoryGrant& grant = *device->second.directory_grant;
    if (!folders::matches_backup_root(grant, core.backup_root)) return refused();
    return grant;
}

}  // namespace kestrova::native_receiver
