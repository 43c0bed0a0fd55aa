#pragma once
// The two audit routes of the library in the route table: one resource, and the whole library
// page by page. Both lock the core themselves.

#include "native_receiver/server/route_table.hpp"

namespace kestrova::native_receiver::library {

// POST /api/v1/uploads/*/resources/*/audit and POST /api/v1/library/audit. The library audit
// reads its body before it demands the desktop session; its head needs a recognised token.
RouteTable audit_routes();

}  // namespace kestrova::native_receiver::library
