#pragma once
// Where the route table meets the handlers of the subsystems that own the routes. The route
// table (server/route_table.hpp) knows every route but calls only the handlers set in its
// RouteHandlers; this library, above the server and the route-owning libraries, fills them.
// A slot left empty answers 404 "endpoint not found", as an unknown route does.
//
// Wiring a route: link the owning library to kestrova_routes in CMakeLists.txt and set its
// slot in receiver_route_handlers() (receiver_routes.cpp), adapting the handler's signature in
// a small lambda there if needed.

#include <string>

#include "native_receiver/core/receiver_core.hpp"
#include "native_receiver/server/listeners.hpp"
#include "native_receiver/server/route_table.hpp"

namespace kestrova::native_receiver {

// Every handler wired so far.
RouteHandlers receiver_route_handlers();

// What the accept loops of a running receiver need: the route table over the wired handlers,
// and the receiver log (each line under the core mutex; skipped when it is poisoned).
ConnectionServices receiver_connection_services(SharedCore core);

}  // namespace kestrova::native_receiver
