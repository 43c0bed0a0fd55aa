#include "native_receiver/uploads/create_upload.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>

#include <fmt/format.h>

#include "common/fault_injection.hpp"
#include "common/saturating.hpp"
#include "common/storage_error.hpp"
#include "native_receiver/core/crash_recovery.hpp"
#include "native_receiver/uploads/storage_capacity.hpp"
#include "native_receiver/uploads/upload_constants.hpp"
#include "native_receiver/uploads/upload_manifest.hpp"

namespace kestrova::native_receiver::uploads {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::uint64_t elapsed_ms(Clock::time_point since) {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// What a record still owes: its size less the bytes received, counted up to its size.
std::uint64_t owed_bytes(const NativeResource& resource) {
    return saturating_sub(resource.size, std::min(resource.received_bytes, resource.size));
}

// The staging file of a record that was started over, once the records no longer name it, and
// its upload's folder when that is left empty. A path outside the staging folder is never touched.
void remove_replaced_staging_file(const NativeReceiverCore& core, const NativeResource& old_record,
                                  const NativeResource& new_record) {
    if (old_record.temp_path.empty()) return;
    const fs::path& staging_root = core.transfer_cache_directory;
    const auto rest = path_below(fs::path(old_record.temp_path), staging_root);
    if (!rest || rest->empty()) return;
    const fs::path file = staging_root / *rest;
    if (path_below(fs::path(new_record.temp_path), staging_root) == rest) return;
    if (auto unlinked = sys::unlink(file); !unlinked && unlinked.error().os_code != ENOENT) {
        core.append_log(fmt::format("staging_cleanup_warning operation=remove_file resource_id={} error_kind={}",
                                    old_record.resource_id, unlinked.error().kind_name()));
    }
    // Only an empty folder goes; the upload's other records may still have theirs there.
    if (file.parent_path() != staging_root) (void)sys::unlink_at(AT_FDCWD, file.parent_path(), AT_REMOVEDIR);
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

    // Records this manifest replaces no longer owe anything once it is recorded.
    std::uint64_t released = 0;
    for (const auto& record : prepared->new_resources) {
        if (const auto held = core.resources.find(record.resource_id)) released = saturating_add(released, owed_bytes(*held));
    }
    auto capacity = storage_capacity_snapshot(core, total_bytes, released);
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
    // A pending record that replaced one starts it over; the upload it came from goes when it is
    // left without a record, as a revocation drops an emptied upload.
    std::vector<std::pair<const NativeResource*, const NativeResource*>> restarted;  // old, new
    const std::string upload_id = upload.upload_id;
    std::vector<std::string> changed_ids;
    changed_ids.reserve(prepared->new_resources.size());
    // The ledger follows record by record, as every other change of a resource does.
    if (const auto held = core.uploads.find(upload_id); held != core.uploads.end()) {
        const NativeUpload before = std::exchange(held->second, upload);
        core.status_ledger.remove_upload(before, core.uploads);
    } else {
        core.uploads.emplace(upload_id, upload);
    }
    core.status_ledger.add_upload(upload);
    for (auto& record : prepared->new_resources) {
        const std::string id = record.resource_id;
        changed_ids.push_back(id);
        if (auto held = core.resources.find(id)) {
            const NativeResource& old_record = replaced.emplace(id, std::move(*held)).first->second;
            core.resources.insert_or_assign(id, record);
            core.status_ledger.replace(old_record, &record, core.uploads);
            if (record.status != resource_status::verified) restarted.emplace_back(&old_record, &record);
        } else {
            core.resources.insert_or_assign(id, record);
            core.status_ledger.add(record, core.uploads);
        }
    }
    std::vector<NativeUpload> emptied;
    for (const auto& [old_record, record] : restarted) {
        // The ledger has no figures left for an upload without records.
        if (core.status_ledger.upload_aggregate(old_record->upload_id) != nullptr) continue;
        if (auto node = core.uploads.extract(old_record->upload_id)) {
            core.status_ledger.remove_upload(node.mapped(), core.uploads);
            emptied.push_back(std::move(node.mapped()));
        }
    }
    core.status_ledger.refresh_latest_upload();

    const auto save_started = Clock::now();
    if (auto saved = core.save_changes(changed_ids); !saved) {
        // Each record is taken out of the ledger while its upload is still held, and the one it
        // replaced put back with its own upload held again: the identity indexes find both.
        for (auto& old_upload : emptied) {
            core.status_ledger.add_upload(old_upload);
            core.uploads.insert_or_assign(old_upload.upload_id, std::move(old_upload));
        }
        for (const auto& record : prepared->new_resources) {
            const auto added = core.resources.extract(record.resource_id);
            if (!added) continue;
            if (auto old_record = replaced.find(record.resource_id); old_record != replaced.end()) {
                core.status_ledger.replace(*added, &old_record->second, core.uploads);
                core.resources.insert_or_assign(record.resource_id, std::move(old_record->second));
            } else {
                core.status_ledger.replace(*added, nullptr, core.uploads);
            }
        }
        core.uploads.erase(upload_id);
        core.status_ledger.remove_upload(upload, core.uploads);
        core.status_ledger.refresh_latest_upload();
        if (has_pending) {
            std::error_code ignored;
            std::filesystem::remove_all(staging_folder, ignored);
        }
        (void)core.save();
        return http_fail(storage_operation_error("unable to persist upload manifest", saved.error()));
    }
    const std::uint64_t save_elapsed = elapsed_ms(save_started);
    for (const auto& [old_record, record] : restarted) {
        core.append_log(fmt::format(
            "create_upload restarted upload_id={} resource_id={} previous_upload_id={} previous_status={} "
            "previous_received_bytes={}",
            upload_id, record->resource_id, old_record->upload_id, old_record->status, old_record->received_bytes));
        remove_replaced_staging_file(core, *old_record, *record);
    }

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
