#include "native_receiver/uploads/create_upload.hpp"

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>

#include <fmt/format.h>

#include "common/fault_injection.hpp"
#include "common/storage_error.hpp"
#include "native_receiver/uploads/storage_capacity.hpp"
#include "native_receiver/uploads/upload_constants.hpp"
#include "native_receiver/uploads/upload_manifest.hpp"

namespace kestrova::native_receiver::uploads {
namespace {

using Clock = std::chrono::steady_clock;

std::uint64_t elapsed_ms(Clock::time_point since) {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

nlohmann::json manifest_answer(const PreparedUploadManifest& prepared, std::uint64_t reserved) {
    return {{"chunk_size", CHUNK_SIZE},
            {"remaining_bytes_reserved", reserved},
            {"resources", prepared.answers},
            {"storage_safety_reserve_bytes", STORAGE_SAFETY_RESERVE_BYTES},
            {"upload_id", prepared.upload.upload_id}};
}

}  // namespace

HttpResult<nlohmann::json> create_upload(NativeReceiverCore& core, nlohmann::json manifest,
                                         std::string_view device_id) {
    const auto started = Clock::now();
    auto prepared = prepare_upload_manifest(core, manifest, device_id);
    if (!prepared) return http_fail(std::move(prepared.error()));
    const NativeUpload& upload = prepared->upload;

    std::uint64_t total_bytes = 0;
    bool has_pending = false;
    for (const auto& record : prepared->new_resources) {
        if (record.status == resource_status::verified) continue;
        has_pending = true;
        if (__builtin_add_overflow(total_bytes, record.size, &total_bytes)) {
            return http_fail(HttpError::payload_too_large("manifest byte total is too large"));
        }
    }

    if (prepared->new_resources.empty()) {
        // Nothing new: the upload id of this answer is known to nobody afterwards.
        core.append_log(fmt::format(
            "create_upload reused_only upload_id={} device_id={} device_name={} reused_resources={} total_elapsed_ms={}",
            upload.upload_id, upload.device_id, upload.device_name, prepared->answers.size(), elapsed_ms(started)));
        return manifest_answer(*prepared, 0);
    }

    auto capacity = storage_capacity_snapshot(core, total_bytes);
    if (!capacity) return http_fail(std::move(capacity.error()));

    const std::filesystem::path staging_folder = core.transfer_cache_directory / upload.upload_id;
    if (has_pending) {
        // Only this folder, not its parents: a missing staging root is a failure of its own.
        if (auto made = sys::mkdir(staging_folder, 0777); !made) {
            return http_fail(storage_write_error("unable to create upload staging directory", made.error()));
        }
    }

    // A taken-over record may carry the id of a record already held; it is kept so a failed
    // save can put it back and memory still matches the store.
    std::map<std::string, NativeResource> replaced;
    const std::string upload_id = upload.upload_id;
    core.uploads.insert_or_assign(upload_id, upload);
    for (auto& record : prepared->new_resources) {
        const std::string id = record.resource_id;
        if (auto held = core.resources.find(id); held != core.resources.end()) {
            replaced.emplace(id, std::move(held->second));
            held->second = record;
        } else {
            core.resources.emplace(id, record);
        }
    }
    core.rebuild_status_ledger();

    const auto save_started = Clock::now();
    if (auto saved = core.save(); !saved) {
        core.uploads.erase(upload_id);
        for (const auto& record : prepared->new_resources) core.resources.erase(record.resource_id);
        for (auto& [id, record] : replaced) core.resources.insert_or_assign(id, std::move(record));
        core.rebuild_status_ledger();
        if (has_pending) {
            std::error_code ignored;
            std::filesystem::remove_all(staging_folder, ignored);
        }
        (void)core.save();
        return http_fail(storage_operation_error("unable to persist upload manifest", saved.error()));
    }
    const std::uint64_t save_elapsed = elapsed_ms(save_started);

    core.append_log(fmt::format(
        "create_upload accepted upload_id={} device_id={} device_name={} accepted_resources={} total_bytes={} "
        "outstanding_before={} available_bytes={} safety_reserve_bytes={} chunk_size={} save_elapsed_ms={} "
        "total_elapsed_ms={}",
        upload_id, upload.device_id, upload.device_name, prepared->answers.size(), total_bytes,
        capacity->outstanding_bytes, capacity->available_bytes, STORAGE_SAFETY_RESERVE_BYTES, CHUNK_SIZE, save_elapsed,
        elapsed_ms(started)));
    return manifest_answer(*prepared, total_bytes);
}

}  // namespace kestrova::native_receiver::uploads
