#include "native_receiver/server/backup_routes.hpp"

#include "native_receiver/server/backup_directory_routes.hpp"
#include "native_receiver/server/backup_space_routes.hpp"

namespace kestrova::native_receiver {

void install_backup_routes(RouteHandlers& handlers) {
    handlers.create_backup_space = [](NativeReceiverCore& core, nlohmann::json body) {
        return create_backup_space_from_ios(core, body);
    };
    handlers.list_backup_directories = [](NativeReceiverCore& core, const std::string& body,
                                          const std::string& device) {
        return list_backup_directories(core, body, device);
    };
    handlers.create_backup_directory = [](NativeReceiverCore& core, const std::string& body,
                                          const std::string& device) {
        return create_backup_directory(core, body, device);
    };
}

}  // namespace kestrova::native_receiver
