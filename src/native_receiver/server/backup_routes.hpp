#pragma once
// The backup-space and backup-directory routes in the route table: a backup space created from
// the phone, and the folders a paired phone lists and creates inside its granted folder.

#include "native_receiver/server/route_table.hpp"

namespace kestrova::native_receiver {

// POST /api/v1/backup-spaces/create, /api/v1/backup-directories/list and
// /api/v1/backup-directories/create.
RouteTable backup_routes();

}  // namespace kestrova::native_receiver
