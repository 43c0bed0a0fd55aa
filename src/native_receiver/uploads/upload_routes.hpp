#pragma once
// The upload library's four routes in the route table: the manifest, chunks, finish and the
// upload status. The running receiver calls install_upload_routes once on its handlers.

#include "native_receiver/server/route_table.hpp"

namespace kestrova::native_receiver::uploads {

// Sets `create_upload`, `chunk`, `finish` and `upload_status`.
void install_upload_routes(RouteHandlers& handlers);

}  // namespace kestrova::native_receiver::uploads
