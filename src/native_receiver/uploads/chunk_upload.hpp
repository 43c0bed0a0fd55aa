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
//
// This is the chunk whose body came whole, in memory. Over a connection a chunk that will be
// written is taken as it arrives instead (chunk_stream.hpp), through the same phases.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "common/backup_volume.hpp"
#include "common/digest.hpp"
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
    // The running digest of the file's first `offset` bytes, when one is known, and the stamp of
    // the file it holds for. The write carries it on over the chunk and stamps the file anew; the
    // commit keeps both for the next chunk and the finish (core/staging_digest.hpp).
    std::optional<Sha256> digest;
    std::optional<FileStamp> stamp;
};

// Phase 1's outcome: an answer at once (a resend), or a reserved write.
using PreparedChunk = std::variant<nlohmann::json, ChunkWritePlan>;

// Asked, under the lock, when the resource is reserved by another chunk: whether it gave that
// reservation up (the route then goes on as if there had been none).
using ChunkReservationRelease = std::function<bool(NativeReceiverCore& core)>;

// Phase 1 with the core mutex held: the checks, the log lines and the reservation of a chunk of
// `chunk_bytes` at `offset`. Without `log_lines` nothing is written to the log (a streamed
// chunk's lines come once its body is in, see chunk_stream.hpp).
HttpResult<PreparedChunk> prepare_chunk_write(NativeReceiverCore& core, const Authorization& authorization,
                                              std::string_view upload_id, std::string_view resource_id,
                                              std::uint64_t offset, std::uint64_t chunk_bytes, bool log_lines = true,
                                              const ChunkReservationRelease& release = {});

// "write_chunk_prepare upload_id={} resource_id={} offset={} chunk_bytes={}".
void log_chunk_prepare(const NativeReceiverCore& core, std::string_view upload_id, std::string_view resource_id,
                       std::uint64_t offset, std::uint64_t chunk_bytes);

// Phase 3 after the write, with the core mutex held: the write's outcome logged, the reservation
// released and, after a good write, the commit. `write_elapsed` is the time the write took.
HttpResponse finish_chunk_write(NativeReceiverCore& core, const ChunkWritePlan& plan, const HttpResult<void>& written,
                                std::chrono::steady_clock::duration write_elapsed);

// With the core mutex held: deletes the plan's staging file when no resource names it any more.
void remove_orphaned_chunk_file(NativeReceiverCore& core, const ChunkWritePlan& plan);

// Locks the core by itself; 500 "receiver lock failed" when it is poisoned.
HttpResponse route_chunk_request(const SharedCore& core, const Authorization& authorization,
                                 std::string_view upload_id, std::string_view resource_id, std::uint64_t offset,
                                 std::string body);

// Writes the body at the plan's offset into the staging file (created when missing, never
// truncated) and syncs it, the plan's digest carried on over it (chunk_file.hpp); no lock is
// held. Errors are the chunk route's answers.
HttpResult<void> write_chunk_file(ChunkWritePlan& plan, std::string_view body);

// With the core mutex held: the new count when the resource still stands at the plan's offset
// (and the plan's digest kept for it), a duplicate acknowledgement when it already covers the
// chunk, else an error; a staging file that no resource names any more is deleted.
HttpResult<nlohmann::json> commit_chunk_write_with_orphan_cleanup(NativeReceiverCore& core,
                                                                  const ChunkWritePlan& plan);

// {"received_bytes", "resource_id", "size", "status"} of the resource as it is now.
nlohmann::json chunk_answer(const NativeResource& resource);

// The speed estimate after a commit that brings the count to `received_bytes` at `now_ms`:
// samples of at least 200 ms, smoothed 0.65 new to 0.35 old; 0 after 1.5 s without bytes.
void update_transfer_speed(NativeResource& resource, std::uint64_t received_bytes, std::uint64_t now_ms);

}  // namespace kestrova::native_receiver::uploads
