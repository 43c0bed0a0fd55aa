#include "native_receiver/core/receiver_core.hpp"

#include "common/receiver_time.hpp"
#include "common/text.hpp"
#include "native_receiver/core/crash_recovery.hpp"
#include "native_receiver/core/device_indexes.hpp"
#include "native_receiver/core/device_info.hpp"
#include "native_receiver/core/receiver_log.hpp"
#include "native_receiver/store/receiver_paths.hpp"

namespace kestrova::native_receiver {
namespace fs = std::filesystem;
namespace {

// Reduces the record's device information again and drops the folder name older versions
// kept; whether either changed.
template <class Record>
bool reconcile_device_fields(Record& record) {
    bool changed = false;
    auto normalized = normalized_device_info(record.device_info);
    if (normalized != record.device_info) {
        record.device_info = std::move(normalized);
        changed = true;
    }
    if (record.device_folder_name) {
        record.device_folder_name.reset();
        changed = true;
    }
    return changed;
}

}  // namespace

void NativeReceiverCore::append_log(std::string_view message) const {
    append_receiver_log(backup_root, backup_volume_uuid, message);
}

Status NativeReceiverCore::write_device_indexes() const {
    // The ledger's figures of each device, kept in step with the records, instead of a count
    // over every resource or upload for every save.
    const DeviceIndexContext context{backup_root, backup_space_name, backup_space_id, archive_rule};
    return write_device_indexes_from(context, devices, status_ledger.device_totals, resources, iso8601_now());
}

void NativeReceiverCore::rebuild_status_ledger() {
    // The journal is no figure of the records: what it holds still has to reach the store.
    ResourceChangeJournal journal = std::move(status_ledger.changes);
    status_ledger = native_receiver::rebuild_status_ledger(resources, uploads, cleanup_events);
    status_ledger.changes = std::move(journal);
}

void NativeReceiverCore::replace_status_resource(const NativeResource& previous) {
    native_receiver::replace_status_resource(status_ledger, previous, resources, uploads);
}

void NativeReceiverCore::set_new_pairing_code(std::string code) {
    pairing_code = std::move(code);
    rebind_authorized_device_id.reset();
    pairing_code_expires_at = now_secs() + PAIRING_CODE_LIFETIME_SECS;
    pairing_locked = false;
    pairing_failure_count = 0;
    pairing_failures_by_source.clear();
}

std::string_view NativeReceiverCore::storage_path_pattern() const {
    return native_receiver::storage_path_pattern(normalize_archive_rule(archive_rule));
}

bool NativeReceiverCore::reconcile_backup_space_metadata() {
    bool changed = false;
    for (auto& [id, device] : devices) changed |= reconcile_device_fields(device);
    for (auto& [id, upload] : uploads) changed |= reconcile_device_fields(upload);

    const fs::path legacy_staging = backup_root / legacy_staging_folder_name;
    // An absolute path that does not name the legacy staging folder cannot lie below it
    // (folding "." and ".." away adds no name); a verified resource is left alone then.
    const auto looked_at = [](std::string_view status, std::string_view temp_path) {
        if (temp_path.empty()) return false;
        return status != resource_status::verified || !temp_path.starts_with('/') ||
               temp_path.find(legacy_staging_folder_name) != std::string_view::npos;
    };
    resources.update_each_where(looked_at, [&](std::string_view, NativeResource& resource) {
        if (!looked_at(resource.status, resource.temp_path)) return false;
        const fs::path temp_path(resource.temp_path);
        std::optional<fs::path> moved;
        if (auto rest = path_below(temp_path, legacy_staging)) {
            moved = rest->empty() ? transfer_cache_directory : transfer_cache_directory / *rest;
        } else if (resource.status != resource_status::verified) {
            // A staging file recorded while the drive was mounted elsewhere belongs to this
            // staging folder now; a verified resource no longer needs its staging path.
            moved = rebased_staging_path(temp_path, transfer_cache_directory);
        }
        if (!moved) return false;
        std::string text = display_path(*moved);
        if (text == resource.temp_path) return false;
        resource.temp_path = std::move(text);
        changed = true;
        return true;
    });
    if (changed) append_log("reconcile_backup_space_metadata repaired legacy visible metadata paths");
    return changed;
}

}  // namespace kestrova::native_receiver
