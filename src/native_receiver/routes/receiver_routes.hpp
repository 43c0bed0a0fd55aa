#pragma once
// The running receiver's route table, collected from the rows each route-owning library
// declares (server/route_table.hpp for the row), and the connection services built on it.
//
// Adding a route: declare its row beside its handler in the owning library's *_routes()
// function, and, for a library not yet collected, link it to kestrova_routes in CMakeLists.txt
// and append its rows in receiver_route_table() (receiver_routes.cpp).

#include <cstdint>
#include <optional>
#include <string_view>

#include "native_receiver/core/receiver_core.hpp"
#include "native_receiver/server/listeners.hpp"
#include "native_receiver/server/route_table.hpp"

namespace kestrova::native_receiver {

// Every route of the receiver.
RouteTable receiver_route_table();

// The receiver's row of this method and declared path (as written in its row, "*" included),
// for tests that put a handler of their own behind a real row; none when there is no such row.
std::optional<Route> receiver_route(std::string_view method, std::string_view path);

// The body limit the running receiver gives a request (route_body_limit over its table).
std::uint64_t receiver_body_limit(std::string_view method, std::string_view target);

// What the accept loops of a running receiver need: the router over the receiver's table, the
// receiver log (skipped while the core mutex is poisoned, never waiting for it), the check of
// each request's head, the body limits and the sinks of the bodies taken as they come.
ConnectionServices receiver_connection_services(SharedCore core);

}  // namespace kestrova::native_receiver
