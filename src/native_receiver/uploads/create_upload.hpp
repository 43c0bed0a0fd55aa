#pragma once
// POST /api/v1/manifest: opens an upload. The manifest is read (upload_manifest.hpp), the
// volume must hold what is still owed plus the 2 GiB reserve, the upload's staging folder is
// made, and the upload with its new records is put in memory and saved; the answer tells the
// phone per entry what to send, the upload id and the chunk size. A manifest whose entries are
// all stored already records nothing. A record it starts over (a failed one, or one a manifest
// whose answer was lost left pending) leaves its old upload, which goes once it holds no record;
// what that record still owed no longer counts, and its staging file is deleted once the save
// succeeded. Runs with the core mutex held for the whole call.

#include <string_view>

#include <nlohmann/json.hpp>

#include "common/http_error.hpp"
#include "native_receiver/core/receiver_core.hpp"

namespace kestrova::native_receiver::uploads {

HttpResult<nlohmann::json> create_upload(NativeReceiverCore& core, nlohmann::json manifest,
                                         std::string_view device_id);

}  // namespace kestrova::native_receiver::uploads
