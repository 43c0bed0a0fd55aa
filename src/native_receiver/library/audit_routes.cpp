#include "native_receiver/library/audit_routes.hpp"

#include "native_receiver/library/library_audit.hpp"
#include "native_receiver/library/resource_audit.hpp"

namespace kestrova::native_receiver::library {

void install_audit_routes(RouteHandlers& handlers) {
    handlers.resource_audit = route_resource_audit_request;
    handlers.library_audit = route_library_audit_request;
}

}  // namespace kestrova::native_receiver::library
