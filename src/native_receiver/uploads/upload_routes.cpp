/*
 * Binds the phone's transfer requests to the functions that carry them out. The finish and chunk
 * handlers pass on the shared state and the authorization value, while the manifest and status
 * handlers work on a core and device already resolved in the call. A chunk may pass through two
 * callbacks: one opens a sink for its bytes, then the handler produces the answer.
 */
#include "native_receiver/uploads/upload_routes.hpp"

#include "native_receiver/uploads/chunk_stream.hpp"
#include "native_receiver/uploads/chunk_upload.hpp"
#include "native_receiver/uploads/create_upload.hpp"
#include "native_receiver/uploads/finish_resource.hpp"
#include "native_receiver/uploads/upload_status.hpp"

namespace kestrova::native_receiver::uploads {

// The indexes count path pieces from 0: in "/api/v1/uploads/U/resources/R/finish", "api" is 0, so
// U is 3 and R is 5. A changed pattern needs its indexes changed too.
RouteTable upload_routes() {
    using enum RouteAuthentication;
    return {
        {.method = "POST",
         .path = "/api/v1/uploads/*/resources/*/finish",
         .authentication = token,
         .locking = RouteLocking::handler,
         .handler = [](RouteCall& call) {
             return route_finish_request(call.shared, call.authorization, call.segments[3], call.segments[5]);
         }},
        {.method = "PUT",
         .path = "/api/v1/uploads/*/resources/*/chunk",
         .authentication = token,
         .locking = RouteLocking::handler,
         .body = RouteBody::raw,
         .body_limit = CHUNK_BODY_LIMIT,
         .handler =
             [](RouteCall& call) {
                 const auto offset = chunk_offset(call.url);
                 if (!offset) return HttpResponse::from(std::move(offset.error()));
                 // With a sink the bytes have gone there, so the answer comes from the sink and
                 // not from `request.body`.
                 if (call.request.body_sink) {
                     return route_streamed_chunk_request(call.authorization, *call.request.body_sink);
                 }
                 return route_chunk_request(call.shared, call.authorization, call.segments[3], call.segments[5],
                                            *offset, std::move(call.request.body));
             },
         .body_sink = [](RouteCall& call, std::uint64_t length) -> std::shared_ptr<RequestBodySink> {
             const auto offset = chunk_offset(call.url);
             // No error can be returned from here; the handler parses the same URL again and
             // answers with it.
             if (!offset) return nullptr;
             return open_chunk_body_sink(call.shared, call.authorization, call.segments[3], call.segments[5], *offset,
                                         length);
         }},
        {.method = "POST",
         .path = "/api/v1/manifest",
         .authentication = token,
         .body = RouteBody::json,
         .handler = [](RouteCall& call) {
             return route_answer(create_upload(*call.core, std::move(call.json), *call.device));
         }},
        {.method = "GET",
         .path = "/api/v1/uploads/*/status",
         .authentication = token,
         .handler = [](RouteCall& call) {
             return route_answer(upload_status(*call.core, call.segments[3], *call.device));
         }},
    };
}

}  // namespace kestrova::native_receiver::uploads
