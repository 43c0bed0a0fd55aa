/*
 * Answers a paired device's folder requests as a chain of steps, where the first one that fails
 * ends the call with its own HTTP error: the device's grant, the parsed body, then the folder
 * work. Listing changes nothing, while creating hands the folder code a callback that stores the
 * updated grant in the core.
 */
#include "native_receiver/server/backup_directory_routes.hpp"

#include "native_receiver/folders/managed_directories.hpp"
#include "native_receiver/core/directory_access.hpp"

namespace kestrova::native_receiver {

HttpResult<nlohmann::json> list_backup_directories(NativeReceiverCore& core, std::string_view body,
                                                   const std::string& device) {
    auto grant = directory_grant(core, device);
    if (!grant) return http_fail(std::move(grant.error()));
    auto request = folders::read_list_directories(body);
    if (!request) return http_fail(std::move(request.error()));
    auto names = folders::list(*grant, request->parent);
    // Listing fails with a directory error that has to be turned into an HTTP error here;
    // create_directory's error goes out as it is.
    if (!names) return http_fail(folders::directory_http_error(names.error()));
    return nlohmann::json{{"directories", std::move(*names)}};
}

HttpResult<nlohmann::json> create_backup_directory(NativeReceiverCore& core, std::string_view body,
                                                   const std::string& device) {
    if (auto grant = directory_grant(core, device); !grant) return http_fail(std::move(grant.error()));
    auto request = folders::read_create_directory(body);
    if (!request) return http_fail(std::move(request.error()));
    // Reading the body changed nothing, but the grant is taken afresh for the change itself.
    auto grant = directory_grant(core, device);
    if (!grant) return http_fail(std::move(grant.error()));
    // Borrows core and device by reference, so it must not be kept beyond this call.
    const folders::SaveGrant save = [&core, &device](const DirectoryGrant& updated) {
        return core.store_directory_grant(device, updated);
    };
    auto name = folders::create_directory(*grant, *request, save);
    if (!name) return http_fail(std::move(name.error()));
    return nlohmann::json{{"name", std::move(*name)}};
}

}  // namespace kestrova::native_receiver
