/*
 * Takes a chunk from request to counted bytes in three steps: prepare under the core lock, write
 * and sync the file without it, then commit under the lock again. The plan carries what the middle
 * step needs, and the entry in `chunk_writes_in_flight` keeps a second chunk of the same resource
 * out meanwhile. Since the records can change while the lock is free, the commit compares the
 * received count with the plan's offset once more. A running digest travels along in the plan and
 * is kept only with a committed chunk, so that hashing can go on from there at the next one.
 */
#include "native_receiver/uploads/chunk_upload.hpp"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <limits>
#include <variant>
#include <vector>

#include <fcntl.h>

#include <fmt/format.h>

#include "common/fault_injection.hpp"
#include "common/receiver_time.hpp"
#include "common/storage_error.hpp"
#include "native_receiver/core/receiver_log.hpp"
#include "native_receiver/uploads/chunk_file.hpp"
#include "native_receiver/uploads/storage_capacity.hpp"
#include "native_receiver/uploads/upload_constants.hpp"
#include "native_receiver/uploads/upload_lookup.hpp"

namespace kestrova::native_receiver::uploads {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Samples closer together than this are not evaluated; the span goes on growing until it is long
// enough to give a steady rate.
constexpr std::uint64_t SPEED_SAMPLE_MIN_MS = 200;
constexpr std::uint64_t SPEED_IDLE_RESET_MS = 1500;

// Paths compared by their components, so a doubled or trailing separator changes nothing.
bool same_path(const fs::path& a, const fs::path& b) {
    const auto parts = [](const fs::path& path) {
        std::vector<fs::path> out;
        for (const auto& part : path) {
            if (!part.empty()) out.push_back(part);
        }
        return out;
    };
    return parts(a) == parts(b);
}

// The running digest the chunk at `offset` goes on from: a fresh one for the first bytes, the
// kept one when it covers exactly the bytes before the chunk of this same file, else none.
void attach_running_digest(const NativeReceiverCore& core, ChunkWritePlan& plan) {
    if (plan.offset == 0) {
        plan.digest.emplace();
        return;
    }
    // All three must match, the resource, the byte count and the path: a digest over 4096 bytes is
    // of no use to a chunk at offset 5120, and one from another staging file covers other bytes.
    // The chunk is then written without a digest.
    const auto kept = core.staging_digests.find(plan.resource_id);
    if (kept == core.staging_digests.end() || kept->second.bytes != plan.offset ||
        !same_path(kept->second.temp_path, plan.temp_path)) {
        return;
    }
    // The plan works on a copy, so a chunk that fails leaves the kept digest at the count the
    // record still holds. The stamp lets ChunkFileWriter::open drop the copy if the file has
    // changed since.
    plan.digest = kept->second.digest.copy();
    plan.stamp = kept->second.stamp;
}

// Digests kept beyond this many are looked over for resources that went away meanwhile (a
// finish drops its own, but a revocation or a cleanup does not know of them).
constexpr std::size_t KEPT_DIGESTS_LOOKED_OVER = 1024;

// Keeps the digest a committed chunk carried on; a count moved without one has none.
void keep_running_digest(NativeReceiverCore& core, const ChunkWritePlan& plan) {
    // Without a digest or a stamp nothing can be continued, and an older entry would end before
    // the new received count, so it goes.
    if (!plan.digest || !plan.stamp) {
        core.staging_digests.erase(plan.resource_id);
        return;
    }
    // This is a threshold for tidying, not a cap: entries whose resource still names the same
    // staging file stay, so the map can grow beyond it. Replacing an existing entry adds nothing
    // and skips the sweep.
    if (core.staging_digests.size() >= KEPT_DIGESTS_LOOKED_OVER && !core.staging_digests.contains(plan.resource_id)) {
        std::erase_if(core.staging_digests, [&](const auto& kept) {
            const auto owner = core.resources.find(kept.first);
            return !owner || !same_path(fs::path(owner->temp_path), kept.second.temp_path);
        });
    }
    // The byte count is the offset the next chunk must have to go on from here: offset 4096 with
    // 1024 bytes is kept as 5120.
    core.staging_digests.insert_or_assign(
        plan.resource_id, StagingDigest{plan.temp_path, plan.offset + plan.chunk_bytes, plan.digest->copy(), *plan.stamp});
}

}  // namespace

// Kept apart from prepare_chunk_write because a streamed chunk is prepared silently when its head
// arrives and gets this line only once its body is in.
void log_chunk_prepare(const NativeReceiverCore& core, std::string_view upload_id, std::string_view resource_id,
                       std::uint64_t offset, std::uint64_t chunk_bytes) {
    core.append_log(fmt::format("write_chunk_prepare upload_id={} resource_id={} offset={} chunk_bytes={}", upload_id,
                                resource_id, offset, chunk_bytes));
}

// Call with the core lock held. A plan in the result means that the resource is now reserved, and
// the caller must see that the reservation is given back, through finish_chunk_write or by erasing
// it; a JSON answer or an error adds no reservation.
HttpResult<PreparedChunk> prepare_chunk_write(NativeReceiverCore& core, const Authorization& authorization,
                                              std::string_view upload_id, std::string_view resource_id,
                                              std::uint64_t offset, std::uint64_t chunk_bytes, bool log_lines,
                                              const ChunkReservationRelease& release) {
    auto device = require_auth(core.authorize(authorization_value(authorization)));
    if (!device) return http_fail(std::move(device.error()));
    if (auto upload = upload_for_device(core, upload_id, *device); !upload) return http_fail(std::move(upload.error()));
    if (log_lines) log_chunk_prepare(core, upload_id, resource_id, offset, chunk_bytes);
    const bool in_flight = core.chunk_writes_in_flight.contains(resource_id);
    const auto resource = find_upload_resource(core, upload_id, resource_id);
    if (!resource) return http_fail(HttpError::not_found("resource not found"));
    // Written as a subtraction because offset + chunk_bytes could wrap around; the first test
    // keeps the subtraction itself from going below zero. For size 100 and offset 90, a chunk of
    // 20 exceeds the 10 left and is refused.
    if (offset > resource->size || chunk_bytes > resource->size - offset) {
        return http_fail(HttpError::bad_request("chunk offset is outside resource size"));
    }
    // Stands before the checks for a verified resource and a write in flight, so a resend of
    // counted bytes is acknowledged in both cases. Nothing is written even if the chunk reaches
    // past the count: with 300 received, a chunk of 200 at offset 200 is just told 300.
    if (offset < resource->received_bytes) {
        nlohmann::json answer = chunk_answer(*resource);
        if (log_lines) {
            core.append_log(fmt::format(
                "write_chunk_prepare_duplicate_ack upload_id={} resource_id={} offset={} chunk_bytes={} "
                "received_bytes={} status={}",
                upload_id, resource_id, offset, chunk_bytes, resource->received_bytes, resource->status));
        }
        return PreparedChunk(std::move(answer));
    }
    if (resource->status == resource_status::verified) {
        return http_fail(HttpError::bad_request("resource is already verified"));
    }
    // Smaller offsets were answered above, so this refuses only a gap, which would otherwise end
    // up counted as received.
    if (offset != resource->received_bytes) return http_fail(HttpError::bad_request("chunk offset is not contiguous"));
    // The release callback is asked only after the offset has proved to be the next one expected,
    // so a misplaced request cannot take a running chunk's reservation away. Without a callback, a
    // write in flight always means 503.
    if (in_flight && !(release && release(core))) {
        return http_fail(HttpError{503, "a chunk for this resource is still being written", std::nullopt});
    }

    ChunkWritePlan plan{std::string(upload_id), std::string(resource_id), offset, chunk_bytes,
                        fs::path(resource->temp_path), core.backup_root, core.backup_volume_uuid};
    if (auto capacity = storage_capacity_snapshot(core, 0); !capacity) return http_fail(std::move(capacity.error()));
    attach_running_digest(core, plan);
    // Reserved last, after every check that can refuse, so no error return above leaves this
    // request's reservation behind.
    core.chunk_writes_in_flight.insert(plan.resource_id);
    return PreparedChunk(std::move(plan));
}

void remove_orphaned_chunk_file(NativeReceiverCore& core, const ChunkWritePlan& plan) {
    const auto owner = find_upload_resource(core, plan.upload_id, plan.resource_id);
    // While the record still names this file, its bytes belong to a live upload, and a resend
    // continues in it. Only when the record is gone or points elsewhere is the file removed.
    if (owner && same_path(fs::path(owner->temp_path), plan.temp_path)) return;
    core.staging_digests.erase(plan.resource_id);
    if (auto removed = sys::unlink(plan.temp_path); removed) {
        core.append_log(fmt::format("write_chunk_orphan_removed upload_id={} resource_id={} offset={} chunk_bytes={}",
                                    plan.upload_id, plan.resource_id, plan.offset, plan.chunk_bytes));
    } else if (removed.error().os_code != ENOENT) {
        core.append_log(
            fmt::format("write_chunk_orphan_remove_failed upload_id={} resource_id={} offset={} chunk_bytes={} error={}",
                        plan.upload_id, plan.resource_id, plan.offset, plan.chunk_bytes, removed.error().text()));
    }
    // Only an empty folder goes.
    (void)sys::unlink_at(AT_FDCWD, plan.temp_path.parent_path(), AT_REMOVEDIR);
}


nlohmann::json chunk_answer(const NativeResource& resource) {
    return {{"received_bytes", resource.received_bytes},
            {"resource_id", resource.resource_id},
            {"size", resource.size},
            {"status", resource.status}};
}

// Measures bytes per second since the last sample and blends it with the previous value, 65 to 35,
// to soften jumps. For example, 1,000,000 new bytes in 500 ms are a rate of 2,000,000; with a
// current value of 1,000,000 the result is 1,300,000 + 350,000 = 1,650,000.
void update_transfer_speed(NativeResource& resource, std::uint64_t received_bytes, std::uint64_t now_ms) {
    const auto restart_sample = [&] {
        resource.speed_sample_received_bytes = received_bytes;
        resource.speed_sample_at_unix_ms = now_ms;
    };
    // A sample time of zero means there is no sample yet. A count below the sampled one would wrap
    // in the unsigned subtraction, so measuring starts over there too.
    if (resource.speed_sample_at_unix_ms == 0 || received_bytes < resource.speed_sample_received_bytes) {
        restart_sample();
        resource.bytes_per_second = 0.0;
        return;
    }
    // A wall clock set back gives zero instead of a huge wrapped value, and the call then returns
    // below.
    const std::uint64_t elapsed =
        now_ms > resource.speed_sample_at_unix_ms ? now_ms - resource.speed_sample_at_unix_ms : 0;
    // The sample stays as it is, so quick chunks add up: with one every 80 ms, the third is
    // measured over 240 ms.
    if (elapsed < SPEED_SAMPLE_MIN_MS) return;
    if (received_bytes > resource.speed_sample_received_bytes) {
        const double rate = static_cast<double>(received_bytes - resource.speed_sample_received_bytes) * 1000.0 /
                            static_cast<double>(elapsed);
        const double current = resource.bytes_per_second;
        // The first usable rate is taken as it is, since blending it with zero would show too low
        // a speed.
        resource.bytes_per_second = std::isfinite(current) && current > 0.0 ? 0.65 * rate + 0.35 * current : rate;
    } else if (elapsed >= SPEED_IDLE_RESET_MS) {
        resource.bytes_per_second = 0.0;
    }
    restart_sample();
}

// Runs without the core lock and touches only the plan and the file. The volume is checked first
// because opening the writer creates missing folders.
HttpResult<void> write_chunk_file(ChunkWritePlan& plan, std::string_view body) {
    if (auto available = require_backup_volume(plan.backup_root, plan.backup_volume_uuid); !available) {
        return available;
    }
    // The commit counts plan.chunk_bytes, not the bytes written, so the two must agree.
    if (body.size() != plan.chunk_bytes) return http_fail(HttpError::bad_request("chunk body length changed during write"));
    auto writer = ChunkFileWriter::open(plan);
    if (!writer) return http_fail(std::move(writer.error()));
    if (auto written = writer->write(body); !written) return written;
    // Fed only after the write succeeded and before the sync, which drops the digest again if the
    // file cannot be stamped.
    if (plan.digest) plan.digest->update(body);
    return writer->sync();
}

HttpResult<nlohmann::json> commit_chunk_write_with_orphan_cleanup(NativeReceiverCore& core,
                                                                  const ChunkWritePlan& plan) {
    // This return comes before the orphan cleanup, so without the volume neither the file nor the
    // record is touched.
    if (auto available = require_backup_volume(core.backup_root, core.backup_volume_uuid); !available) {
        return http_fail(std::move(available.error()));
    }
    const std::uint64_t now_s = now_secs();
    const std::uint64_t now_ms = now_millis();
    const std::string now_text = iso8601_from_unix(now_s);

    // Wrapped in a lambda so that every failure inside passes the one cleanup after it.
    const auto result = [&]() -> HttpResult<nlohmann::json> {
        auto found = resource_for_upload_mut(core, plan.upload_id, plan.resource_id);
        if (!found) return http_fail(std::move(found.error()));
        NativeResource& resource = **found;
        // The copy serves twice: it restores the record when the save fails, and it tells the
        // status ledger which state is being replaced.
        const NativeResource before = resource;
        if (resource.status == resource_status::verified) {
            return http_fail(HttpError::bad_request("resource is already verified"));
        }
        // Equality shows that no other chunk was counted while the lock was free, so these bytes
        // directly follow the received ones.
        if (resource.received_bytes == plan.offset) {
            const std::uint64_t count = plan.offset + plan.chunk_bytes;
            update_transfer_speed(resource, count, now_ms);
            resource.received_bytes = count;
            resource.status = std::string(resource_status::uploading);
            if (!resource.started_at) resource.started_at = now_text;
            resource.updated_at = now_text;
            resource.last_saved_received_bytes = count;
            resource.last_saved_at_unix = now_s;
            nlohmann::json answer = chunk_answer(resource);
            // Saved before the ledger, the digest and the log line follow, so a failed save has
            // only the record to put back.
            if (auto saved = core.save_resource_state(plan.resource_id); !saved) {
                // The chunk's bytes stay in the staging file uncounted; a resend rewrites them.
                core.resources.insert_or_assign(plan.resource_id, before);
                return http_fail(storage_operation_error("unable to save chunk checkpoint", saved.error()));
            }
            // The save reads the records only, so the record changed above is still the one held.
            const NativeResource& now = resource;
            core.status_ledger.replace(before, &now, core.uploads);
            keep_running_digest(core, plan);
            core.append_log(fmt::format(
                "write_chunk_commit upload_id={} resource_id={} offset={} chunk_bytes={} received_bytes={} size={} "
                "status={} bytes_per_second={:.2f}",
                plan.upload_id, plan.resource_id, plan.offset, plan.chunk_bytes, now.received_bytes, now.size, now.status,
                now.bytes_per_second));
            return answer;
        }
        // The count moved during the write. For a chunk covering 4096 to 5120, a count of 5120 or
        // more includes it and is acknowledged; 4608 covers only part of it and is rejected below.
        if (resource.received_bytes >= plan.offset + plan.chunk_bytes) {
            core.append_log(fmt::format(
                "write_chunk_commit_duplicate_ack upload_id={} resource_id={} offset={} chunk_bytes={} received_bytes={} "
                "status={}",
                plan.upload_id, plan.resource_id, plan.offset, plan.chunk_bytes, resource.received_bytes,
                resource.status));
            return chunk_answer(resource);
        }
        core.append_log(fmt::format(
            "write_chunk_commit_rejected upload_id={} resource_id={} expected_offset={} actual_received_bytes={}",
            plan.upload_id, plan.resource_id, plan.offset, resource.received_bytes));
        return http_fail(HttpError::bad_request("chunk offset changed during write"));
    }();
    if (!result) remove_orphaned_chunk_file(core, plan);
    return result;
}

// Call with the core lock held. The reservation ends on both paths; after a failed write the
// received count is unchanged, so the same offset can be sent again.
HttpResponse finish_chunk_write(NativeReceiverCore& core, const ChunkWritePlan& plan, const HttpResult<void>& written,
                                std::chrono::steady_clock::duration write_elapsed) {
    if (!written) {
        core.chunk_writes_in_flight.erase(plan.resource_id);
        core.append_log(fmt::format("write_chunk_file_failed upload_id={} resource_id={} offset={} chunk_bytes={} error={}",
                                    plan.upload_id, plan.resource_id, plan.offset, plan.chunk_bytes,
                                    written.error().message));
        return HttpResponse::from(written.error());
    }
    core.append_log(fmt::format("write_chunk_file_done upload_id={} resource_id={} offset={} chunk_bytes={} elapsed_ms={}",
                                plan.upload_id, plan.resource_id, plan.offset, plan.chunk_bytes,
                                std::chrono::duration_cast<std::chrono::milliseconds>(write_elapsed).count()));
    // Released before the commit so that no commit error can leave it behind; the lock held by the
    // caller keeps other requests from slipping in between.
    core.chunk_writes_in_flight.erase(plan.resource_id);
    auto committed = commit_chunk_write_with_orphan_cleanup(core, plan);
    if (!committed) return HttpResponse::from(std::move(committed.error()));
    return HttpResponse::json(200, std::move(*committed));
}

HttpResponse route_chunk_request(const SharedCore& core, const Authorization& authorization,
                                 std::string_view upload_id, std::string_view resource_id, std::uint64_t offset,
                                 std::string body) {
    ChunkWritePlan plan;
    {
        // The lock is held only for this block, so a slow disk does not keep other requests
        // waiting during the write.
        auto held = core->lock();
        if (!held) return lock_failed();
        auto prepared = prepare_chunk_write(**held, authorization, upload_id, resource_id, offset, body.size());
        if (!prepared) return HttpResponse::from(std::move(prepared.error()));
        if (auto* answer = std::get_if<nlohmann::json>(&*prepared)) return HttpResponse::json(200, std::move(*answer));
        plan = std::get<ChunkWritePlan>(std::move(*prepared));
    }
    write_deferred_receiver_log();

    const auto started = Clock::now();
    const auto written = write_chunk_file(plan, body);
    const auto elapsed = Clock::now() - started;
    body = std::string();  // the chunk's memory goes before the commit waits for the lock

    auto held = core->lock();
    // Poisoned: a failed write still gets its own answer; a good one stays reserved.
    if (!held) return written ? lock_failed() : HttpResponse::from(written.error());
    return finish_chunk_write(**held, plan, written, elapsed);
}

}  // namespace kestrova::native_receiver::uploads
