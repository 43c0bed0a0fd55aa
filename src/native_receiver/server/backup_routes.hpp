#pragma once
// The backup-space and backup-directory routes in the route table. The running receiver calls
// install_backup_routes once on its handlers.

#include "native_receiver/server/route_table.hpp"

namespace kestrova::native_receiver {

// Sets `create_backup_space`, `list_backup_directories` and `create_backup_directory`.
void install_backup_routes(RouteHandlers& handlers);

}  // namespace kestrova::native_receiver
