#pragma once
// PUT /api/v1/uploads/{upload_id}/resources/{resource_id}/chunk?offset=N: the bytes of one
// resource, in order, each chunk starting exactly where the received bytes end.
//
// The core mutex is never held while chunk data is written. Under the lock the request is
// checked, the free space too, and the resource is reserved in `chunk_writes_in_flight`; the
// write and its sync run without the lock; under the lock again the reservation is released
// and the new received count is committed to memory and to the resource's store row, so an
// interrupted upload resumes from its last committed byte. A chunk below the received count
// (a resend after a lost answer) is acknowledged without writing.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/backup_volume.hpp"
#include "common/http_error.hpp"
#include "native_receiver/core/receiver_core.hpp"
#include "native_receiver/server/http_message.hpp"
#include "native_receiver/server/route_table.hpp"

namespace kestrova::native_receiver::uploads {

// What a chunk write was prepared with under the lock and is committed against.
struct ChunkWritePlan {
    std::string upload_id;
    std::string resource_id;
    std::uint64_t offset = 0;  // the resource's received bytes when the plan was made
    std::uint64_t chunk_bytes = 0;
    std::filesystem::path temp_path;
    std::filesystem::path backup_root;
    std::optional<backup_volume::VolumeUuid> backup_volume_uuid;
};

// Locks the core by itself; 500 "receiver lock failed" when it is poisoned.
HttpResponse route_chunk_request(const SharedCore& core, const Authorization& authorization,
                                 std::string_view upload_id, std::string_view resource_id, std::uint64_t offset,
                                 std::string body);

// Writes the body at the plan's offset into the staging file (created when missing, never
// truncated) and syncs it; no lock is held. Errors are the chunk route's answers.
HttpResult<void> write_chunk_file(const ChunkWritePlan& plan, std::string_view body);

// With the core mutex held: the new count when the resource still stands at the plan's offset,
// a duplicate acknowledgement when it already covers the chunk, else an error; a staging file
// that no resource names any more is deleted.
HttpResult<nlohmann::json> commit_chunk_write_with_orphan_cleanup(NativeReceiverCore& core,
                                                                  const ChunkWritePlan& plan);

// {"received_bytes", "resource_id", "size", "status"} of the resource as it is now.
nlohmann::json chunk_answer(const NativeResource& resource);

// The speed estimate after a commit that brings the count to `received_bytes` at `now_ms`:
// samples of at least 200 ms, smoothed 0.65 new to 0.35 old; 0 after 1.5 s without bytes.
void update_transfer_speed(NativeResource& resource, std::uint64_t received_bytes, std::uint64_t now_ms);

}  // namespace kestrova::native_receiver::uploads
