#pragma once
// POST /api/v1/uploads/{upload_id}/resources/{resource_id}/finish: proves that the staging file
// holds exactly the declared bytes (length and SHA-256), moves it into the archive folder under
// a name that overwrites nothing, and marks the resource verified; only then may the phone
// remove its copy (`cleanup_safe`).
//
// The core mutex is never held while a file is hashed: a short prepare under the lock marks the
// resource "verifying" (memory only), the verification runs without the lock, and the commit
// takes it again. The file is read only when the digest the chunks kept does not hold for it
// (core/staging_digest.hpp): after a restart, or when the file is no longer as the last chunk
// left it. A second finish of a verifying resource waits for the first one's outcome; a
// finish of a verified one answers at once with the same answer.
//
// On disk the commit goes: the record "committing" with its final path saved, then the rename
// (never over an existing file), the folder sync, and the record "verified" saved. A crash at
// any point leaves a verified final file or the staging file, and loading settles the record.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/digest.hpp"
#include "common/http_error.hpp"
#include "common/receiver_time.hpp"
#include "native_receiver/core/receiver_core.hpp"
#include "native_receiver/server/http_message.hpp"
#include "native_receiver/server/route_table.hpp"

namespace kestrova::native_receiver::uploads {

// What a finish was prepared with under the lock.
struct FinishResourcePlan {
    std::string upload_id;
    std::string resource_id;
    std::filesystem::path temp_path;
    std::string sha256;
    std::filesystem::path backup_root;
    std::string archive_rule;  // as the core holds it; normalized where used
    std::string filename;
    StorageDateParts storage_date_parts;
    std::string storage_date_source;
    std::string prepared_at;
    std::uint64_t size = 0;
    std::uint64_t prepared_at_unix = 0;
    // The digest the chunks kept over all `size` bytes, and the stamp of the file it holds for.
    std::optional<Sha256> digest;
    std::optional<FileStamp> stamp;
};

// Locks the core by itself; 500 "receiver lock failed" when it is poisoned.
HttpResponse route_finish_request(const SharedCore& core, const Authorization& authorization,
                                  std::string_view upload_id, std::string_view resource_id);

// With the core mutex held, after a successful verification: the finish answer, or an error.
HttpResult<nlohmann::json> commit_finish_resource(NativeReceiverCore& core, const FinishResourcePlan& plan,
                                                  std::uint64_t verification_elapsed_ms);

// With the core mutex held: a resource still "verifying" becomes "failed" with the text, saved
// while the backup folder is available. Never fails.
void fail_finish_resource(NativeReceiverCore& core, const FinishResourcePlan& plan, std::string_view error);

}  // namespace kestrova::native_receiver::uploads
