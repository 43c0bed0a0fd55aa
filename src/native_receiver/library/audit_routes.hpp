#pragma once
// The two audit routes of the library in the route table: one resource, and the whole library
// page by page. Both lock the core themselves.

#include "native_receiver/server/route_table.hpp"

namespace kestrova::native_receiver::library {

// Sets `resource_audit` and `library_audit`.
void install_audit_routes(RouteHandlers& handlers);

}  // namespace kestrova::native_receiver::library
