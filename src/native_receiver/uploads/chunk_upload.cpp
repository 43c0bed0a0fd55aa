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
#include "native_receiver/uploads/storage_capacity.hpp"
#include "native_receiver/uploads/upload_constants.hpp"
#include "native_receiver/uploads/upload_lookup.hpp"

namespace kestrova::native_receiver::uploads {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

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

// Phase 1's outcome: an answer at once (a resend), or a reserved write.
using PreparedChunk = std::variant<nlohmann::json, ChunkWritePlan>;

HttpResult<PreparedChunk> prepare_chunk_write(NativeReceiverCore& core, const Authorization& authorization,
                                              std::string_view upload_id, std::string_view resource_id,
                                              std::uint64_t offset, std::uint64_t chunk_bytes) {
    auto device = require_auth(core.authorize(authorization_value(authorization)));
    if (!device) return http_fail(std::move(device.error()));
    if (auto upload = upload_for_device(core, upload_id, *device); !upload) return http_fail(std::move(upload.error()));
    core.append_log(fmt::format("write_chunk_prepare upload_id={} resource_id={} offset={} chunk_bytes={}", upload_id,
                                resource_id, offset, chunk_bytes));
    const bool in_flight = core.chunk_writes_in_flight.contains(resource_id);
    const NativeResource* resource = find_upload_resource(core, upload_id, resource_id);
    if (resource == nullptr) return http_fail(HttpError::not_found("resource not found"));
    if (offset > resource->size || chunk_bytes > resource->size - offset) {
        return http_fail(HttpError::bad_request("chunk offset is outside resource size"));
    }
    if (offset < resource->received_bytes) {
        nlohmann::json answer = chunk_answer(*resource);
        core.append_log(fmt::format(
            "write_chunk_prepare_duplicate_ack upload_id={} resource_id={} offset={} chunk_bytes={} received_bytes={} "
            "status={}",
            upload_id, resource_id, offset, chunk_bytes, resource->received_bytes, resource->status));
        return PreparedChunk(std::move(answer));
    }
    if (resource->status == resource_status::verified) {
        return http_fail(HttpError::bad_request("resource is already verified"));
    }
    if (offset != resource->received_bytes) return http_fail(HttpError::bad_request("chunk offset is not contiguous"));
    if (in_flight) return http_fail(HttpError{503, "a chunk for this resource is still being written", std::nullopt});

    ChunkWritePlan plan{std::string(upload_id), std::string(resource_id), offset, chunk_bytes,
                        fs::path(resource->temp_path), core.backup_root, core.backup_volume_uuid};
    if (auto capacity = storage_capacity_snapshot(core, 0); !capacity) return http_fail(std::move(capacity.error()));
    core.chunk_writes_in_flight.insert(plan.resource_id);
    return PreparedChunk(std::move(plan));
}

// Syncs the folder holding the path, so a staging file that was just created keeps its name
// through a crash once its first bytes are counted.
IoResult<void> sync_folder_of(const fs::path& path) {
    auto folder = sys::open(path.parent_path(), O_RDONLY | O_DIRECTORY);
    if (!folder) return io_fail(std::move(folder.error()));
    return sys::fsync(folder->get());
}

// Deletes the just-written staging file when no resource names it any more.
void remove_orphaned_chunk_file(NativeReceiverCore& core, const ChunkWritePlan& plan) {
    const NativeResource* owner = find_upload_resource(core, plan.upload_id, plan.resource_id);
    if (owner != nullptr && same_path(fs::path(owner->temp_path), plan.temp_path)) return;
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

}  // namespace

nlohmann::json chunk_answer(const NativeResource& resource) {
    return {{"received_bytes", resource.received_bytes},
            {"resource_id", resource.resource_id},
            {"size", resource.size},
            {"status", resource.status}};
}

void update_transfer_speed(NativeResource& resource, std::uint64_t received_bytes, std::uint64_t now_ms) {
    const auto restart_sample = [&] {
        resource.speed_sample_received_bytes = received_bytes;
        resource.speed_sample_at_unix_ms = now_ms;
    };
    if (resource.speed_sample_at_unix_ms == 0 || received_bytes < resource.speed_sample_received_bytes) {
        restart_sample();
        resource.bytes_per_second = 0.0;
        return;
    }
    const std::uint64_t elapsed =
        now_ms > resource.speed_sample_at_unix_ms ? now_ms - resource.speed_sample_at_unix_ms : 0;
    if (elapsed < SPEED_SAMPLE_MIN_MS) return;
    if (received_bytes > resource.speed_sample_received_bytes) {
        const double rate = static_cast<double>(received_bytes - resource.speed_sample_received_bytes) * 1000.0 /
                            static_cast<double>(elapsed);
        const double current = resource.bytes_per_second;
        resource.bytes_per_second = std::isfinite(current) && current > 0.0 ? 0.65 * rate + 0.35 * current : rate;
    } else if (elapsed >= SPEED_IDLE_RESET_MS) {
        resource.bytes_per_second = 0.0;
    }
    restart_sample();
}

HttpResult<void> write_chunk_file(const ChunkWritePlan& plan, std::string_view body) {
    if (auto available = require_backup_volume(plan.backup_root, plan.backup_volume_uuid); !available) {
        return available;
    }
    if (body.size() != plan.chunk_bytes) return http_fail(HttpError::bad_request("chunk body length changed during write"));
    if (auto made = sys::create_directories(plan.temp_path.parent_path(), 0777); !made) {
        return http_fail(storage_write_error("unable to create chunk directory", made.error()));
    }
    auto file = sys::open(plan.temp_path, O_RDWR | O_CREAT, 0666);
    if (!file) return http_fail(storage_write_error("unable to open chunk file", file.error()));
    constexpr auto largest_offset = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
    if (plan.offset > largest_offset) {
        return http_fail(storage_write_error("unable to seek chunk file", IoError::from_errno(EINVAL)));
    }
    if (auto written = sys::pwrite_all(file->get(), body.data(), body.size(), static_cast<off_t>(plan.offset));
        !written) {
        return http_fail(storage_write_error("unable to write chunk", written.error()));
    }
    if (auto synced = sys::fsync(file->get()); !synced) {
        return http_fail(storage_write_error("unable to sync chunk", synced.error()));
    }
    if (plan.offset == 0) {
        if (auto synced = sync_folder_of(plan.temp_path); !synced) {
            return http_fail(storage_write_error("unable to sync chunk", synced.error()));
        }
    }
    return {};
}

HttpResult<nlohmann::json> commit_chunk_write_with_orphan_cleanup(NativeReceiverCore& core,
                                                                  const ChunkWritePlan& plan) {
    if (auto available = require_backup_volume(core.backup_root, core.backup_volume_uuid); !available) {
        return http_fail(std::move(available.error()));
    }
    const std::uint64_t now_s = now_secs();
    const std::uint64_t now_ms = now_millis();
    const std::string now_text = iso8601_from_unix(now_s);

    const auto result = [&]() -> HttpResult<nlohmann::json> {
        auto found = resource_for_upload_mut(core, plan.upload_id, plan.resource_id);
        if (!found) return http_fail(std::move(found.error()));
        NativeResource& resource = **found;
        const NativeResource before = resource;
        if (resource.status == resource_status::verified) {
            return http_fail(HttpError::bad_request("resource is already verified"));
        }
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
            if (auto saved = core.save_resource_state(plan.resource_id); !saved) {
                // The chunk's bytes stay in the staging file uncounted; a resend rewrites them.
                core.resources.insert_or_assign(plan.resource_id, before);
                return http_fail(storage_operation_error("unable to save chunk checkpoint", saved.error()));
            }
            const NativeResource& now = core.resources.at(plan.resource_id);
            core.status_ledger.replace(before, &now, core.uploads);
            core.append_log(fmt::format(
                "write_chunk_commit upload_id={} resource_id={} offset={} chunk_bytes={} received_bytes={} size={} "
                "status={} bytes_per_second={:.2f}",
                plan.upload_id, plan.resource_id, plan.offset, plan.chunk_bytes, now.received_bytes, now.size, now.status,
                now.bytes_per_second));
            return answer;
        }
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

HttpResponse route_chunk_request(const SharedCore& core, const Authorization& authorization,
                                 std::string_view upload_id, std::string_view resource_id, std::uint64_t offset,
                                 std::string body) {
    ChunkWritePlan plan;
    {
        auto held = core->lock();
        if (!held) return lock_failed();
        auto prepared = prepare_chunk_write(**held, authorization, upload_id, resource_id, offset, body.size());
        if (!prepared) return HttpResponse::from(std::move(prepared.error()));
        if (auto* answer = std::get_if<nlohmann::json>(&*prepared)) return HttpResponse::json(200, std::move(*answer));
        plan = std::get<ChunkWritePlan>(std::move(*prepared));
    }

    const auto started = Clock::now();
    auto written = write_chunk_file(plan, body);
    body = std::string();  // the chunk's memory goes before the commit waits for the lock

    auto held = core->lock();
    if (!written) {
        if (held) {
            (*held)->chunk_writes_in_flight.erase(plan.resource_id);
            (*held)->append_log(fmt::format("write_chunk_file_failed upload_id={} resource_id={} offset={} chunk_bytes={} "
                                            "error={}",
                                            plan.upload_id, plan.resource_id, plan.offset, plan.chunk_bytes,
                                            written.error().message));
        }
        return HttpResponse::from(std::move(written.error()));
    }
    if (!held) return lock_failed();
    NativeReceiverCore& locked = **held;
    locked.append_log(fmt::format("write_chunk_file_done upload_id={} resource_id={} offset={} chunk_bytes={} elapsed_ms={}",
                                  plan.upload_id, plan.resource_id, plan.offset, plan.chunk_bytes,
                                  std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count()));
    locked.chunk_writes_in_flight.erase(plan.resource_id);
    auto committed = commit_chunk_write_with_orphan_cleanup(locked, plan);
    if (!committed) return HttpResponse::from(std::move(committed.error()));
    return HttpResponse::json(200, std::move(*committed));
}

}  // namespace kestrova::native_receiver::uploads
