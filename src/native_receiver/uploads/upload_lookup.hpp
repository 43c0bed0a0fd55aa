#pragma once
// The two lookups every upload, library and restore route shares: an upload of the asking
// device, and a resource of that upload. Both run with the core mutex held and change nothing.

#include <optional>
#include <string_view>

#include "common/http_error.hpp"
#include "native_receiver/core/receiver_core.hpp"

namespace kestrova::native_receiver::uploads {

// 404 "upload not found"; 403 "upload does not belong to paired device" when another device
// owns it (exact comparison).
HttpResult<const NativeUpload*> upload_for_device(const NativeReceiverCore& core, std::string_view upload_id,
                                                  std::string_view device_id);

// 404 "resource not found" when no resource has the id or it belongs to another upload. The
// record is held in full for the change (NativeResourceRecords::find_mutable): the pointer lasts
// until the next change of the records.
HttpResult<NativeResource*> resource_for_upload_mut(NativeReceiverCore& core, std::string_view upload_id,
                                                    std::string_view resource_id);

// The same test without the error: a copy of the resource, or none.
std::optional<NativeResource> find_upload_resource(const NativeReceiverCore& core, std::string_view upload_id,
                                                   std::string_view resource_id);

}  // namespace kestrova::native_receiver::uploads
