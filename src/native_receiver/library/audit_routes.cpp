/*
 * Builds the table entries that hand audit requests to their handlers, passing on the shared
 * state, the authorization and either path segments or the raw body.
 */
#include "native_receiver/library/audit_routes.hpp"

#include "native_receiver/library/library_audit.hpp"
#include "native_receiver/library/resource_audit.hpp"

namespace kestrova::native_receiver::library {

RouteTable audit_routes() {
    return {
        {.method = "POST",
         .path = "/api/v1/uploads/*/resources/*/audit",
         .authentication = RouteAuthentication::token,
         .locking = RouteLocking::handler,
         .handler = [](RouteCall& call) {
             // Segments count from 0 after the leading slash: "api" is 0 and "uploads" 2, so the
             // wildcards are 3 and 5.
             return route_resource_audit_request(call.shared, call.authorization, call.segments[3], call.segments[5]);
         }},
        {.method = "POST",
         .path = "/api/v1/library/audit",
         .authentication = RouteAuthentication::token,
         .locking = RouteLocking::handler,
         .body = RouteBody::raw,
         .handler = [](RouteCall& call) {
             // The body is given away here; nothing may read it from the call afterwards.
             return route_library_audit_request(call.shared, call.authorization, std::move(call.request.body));
         }},
    };
}

}  // namespace kestrova::native_receiver::library
