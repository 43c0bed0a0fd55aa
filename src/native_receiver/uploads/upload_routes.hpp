#pragma once
// The upload library's four routes in the route table: the manifest, chunks, finish and the
// upload status.

#include "native_receiver/server/route_table.hpp"

namespace kestrova::native_receiver::uploads {

// POST …/finish and PUT …/chunk of /api/v1/uploads/*/resources/* (both lock the core
// themselves), POST /api/v1/manifest, GET /api/v1/uploads/*/status.
RouteTable upload_routes();

}  // namespace kestrova::native_receiver::uploads
