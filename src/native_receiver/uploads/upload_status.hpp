#pragma once
// What the phone learns about its uploads: the finish answer of one resource, and the status of
// a whole upload, whose `received_bytes` per resource is the offset of its next chunk. And the
// desktop's count of transfers under way in a backup space, read from the store without a
// receiver (to keep the computer awake while uploads run).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/http_error.hpp"
#include "common/result.hpp"
#include "native_receiver/core/receiver_core.hpp"

namespace kestrova::native_receiver::uploads {

// `cleanup_safe` true, the ids, status, size, digest and storage place; absent texts as "".
nlohmann::json finish_payload(const NativeResource& resource);

// Seventeen members of one resource; absent texts and a non-finite speed as null.
nlohmann::json resource_status_payload(const NativeResource& resource);

// GET /api/v1/uploads/{upload_id}/status, with the core mutex held: the upload of the asking
// device with every one of its resources (404 "upload not found", 403 "upload does not belong
// to paired device").
HttpResult<nlohmann::json> upload_status(NativeReceiverCore& core, std::string_view upload_id,
                                         std::string_view device_id);

// Resources of the backup folder's store that are "verifying" or "committing", or "uploading"
// with bytes still missing, updated at or after `since` (UTC text). None when the folder has no
// store; nothing is created.
Result<std::optional<std::uint64_t>> count_recent_active_uploads(const std::filesystem::path& backup_root,
                                                                  std::string_view since);

}  // namespace kestrova::native_receiver::uploads
