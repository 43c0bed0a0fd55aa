/*
 * Declares the POST rows for backup spaces and directories, whose handlers take what they need
 * from the call, run one function on the core and wrap its result as a route answer.
 */
#include "native_receiver/server/backup_routes.hpp"

#include "native_receiver/server/backup_directory_routes.hpp"
#include "native_receiver/server/backup_space_routes.hpp"

namespace kestrova::native_receiver {

RouteTable backup_routes() {
    using enum RouteAuthentication;
    // Designated initializers have to follow the order in which Route declares its members; one
    // left out, as body_limit is in the first row, keeps its default.
    return {
        // The pairing code in the body is what authorizes it.
        {.method = "POST",
         .path = "/api/v1/backup-spaces/create",
         .authentication = none,
         .body = RouteBody::json,
         .handler = [](RouteCall& call) { return route_answer(create_backup_space_from_ios(*call.core, call.json)); }},
        {.method = "POST",
         .path = "/api/v1/backup-directories/list",
         .authentication = token,
         .body = RouteBody::raw,
         .body_limit = DIRECTORY_BODY_LIMIT,
         .handler = [](RouteCall& call) {
             // The device is dereferenced without a check, which relies on this row asking for
             // token authentication.
             return route_answer(list_backup_directories(*call.core, call.request.body, *call.device));
         }},
        {.method = "POST",
         .path = "/api/v1/backup-directories/create",
         .authentication = token,
         .body = RouteBody::raw,
         .body_limit = DIRECTORY_BODY_LIMIT,
         .handler = [](RouteCall& call) {
             return route_answer(create_backup_directory(*call.core, call.request.body, *call.device));
         }},
    };
}

}  // namespace kestrova::native_receiver
