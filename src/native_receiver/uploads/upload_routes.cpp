#include "native_receiver/uploads/upload_routes.hpp"

#include "native_receiver/uploads/chunk_upload.hpp"
#include "native_receiver/uploads/create_upload.hpp"
#include "native_receiver/uploads/finish_resource.hpp"
#include "native_receiver/uploads/upload_status.hpp"

namespace kestrova::native_receiver::uploads {

void install_upload_routes(RouteHandlers& handlers) {
    handlers.create_upload = [](NativeReceiverCore& core, nlohmann::json body, const std::string& device) {
        return create_upload(core, std::move(body), device);
    };
    handlers.chunk = route_chunk_request;
    handlers.finish = route_finish_request;
    handlers.upload_status = [](NativeReceiverCore& core, std::string_view upload_id, const std::string& device) {
        return upload_status(core, upload_id, device);
    };
}

}  // namespace kestrova::native_receiver::uploads
