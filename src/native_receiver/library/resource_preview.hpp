#pragma once
// The preview route: a verified photo or video of the library served straight from the backup
// space, whole or as one byte range so players can seek. Every request proves again that the
// file is still the verified one (a regular file inside the backup space, of the verified
// size, of a type that may be shown) before any byte goes out.

#include <optional>
#include <string>
#include <string_view>

#include "common/http_error.hpp"
#include "native_receiver/core/receiver_core.hpp"
#include "native_receiver/server/http_message.hpp"
#include "native_receiver/server/route_table.hpp"

namespace kestrova::native_receiver::library {

// 200 with the whole file, or 206 with "Content-Range" when `range` selects bytes; the body is
// streamed, once the core mutex is released, from the descriptor the checks were made on, so a
// large video is never read under the mutex and a path swapped meanwhile changes nothing. Refusals are the HttpErrors of the checks, first failing check first. Runs
// with the core mutex held and changes nothing.
HttpResult<HttpResponse> preview_resource(const NativeReceiverCore& core, std::string_view resource_id,
                                          std::string_view client_device_id,
                                          const std::optional<std::string>& range);

// GET /api/v1/library/resources/*/preview.
RouteTable preview_routes();

}  // namespace kestrova::native_receiver::library
