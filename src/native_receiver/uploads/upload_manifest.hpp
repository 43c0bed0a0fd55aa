#pragma once
// Reading a phone's upload manifest: the whole request is refused at its first invalid member,
// or turned into the upload record, the records the transfer will fill and one answer entry per
// manifest entry. Each entry first looks for a copy the receiver already holds:
//
//   1. a verified resource of the same device with the same logical identity is reused as it
//      is: no record, nothing to send;
//   2. else a verified file the phone reported as removed, with the same content (any asset),
//      is taken over by a new record that is verified at once;
//   3. else a new "pending" record waits for its chunks and finish. A record already held under
//      the entry's id refuses the manifest (409), unless it is the same device's and "failed",
//      or "pending" without a byte and of the same size and digest: the new record then takes
//      its place and starts over (a failed verification or a lost staging file, or a manifest
//      whose answer was lost).
//
// Only reads the core (its mutex held by the caller); the manifest route inserts and saves.

#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/http_error.hpp"
#include "native_receiver/core/receiver_core.hpp"

namespace kestrova::native_receiver::uploads {

struct PreparedUploadManifest {
    NativeUpload upload;
    std::vector<NativeResource> new_resources;  // pending and taken-over records, in manifest order;
                                                // either may replace a record held under its id
    std::vector<nlohmann::json> answers;        // one per manifest entry, in manifest order
};

// `device_id` is the client device id behind the request's bearer token.
HttpResult<PreparedUploadManifest> prepare_upload_manifest(const NativeReceiverCore& core,
                                                           const nlohmann::json& manifest,
                                                           std::string_view device_id);

}  // namespace kestrova::native_receiver::uploads
