/*
 * Takes away a device's trust, either for one id or for all phones at once. Both entry points
 * follow the same order: snapshot disk and memory, remove records from the core, detach unfinished
 * uploads, save, and only then delete staging files. The snapshots have to come before the first
 * removal, since a failed save is undone from them. File deletion comes last because it cannot be
 * rolled back, and its problems are logged without failing the revocation.
 */
#include "native_receiver/pairing/device_revocation.hpp"

#include <cerrno>

#include <fcntl.h>
#include <fmt/format.h>

#include "common/fault_injection.hpp"
#include "common/text.hpp"
#include "native_receiver/core/crash_recovery.hpp"

namespace kestrova::native_receiver::pairing {
namespace fs = std::filesystem;
DetachedUploads detach_unfinished_resources_for_devices(NativeReceiverCore& core,
                                                        const std::set<std::string, std::less<>>& device_ids) {
    DetachedUploads detached;
    if (device_ids.empty()) return detached;
    std::set<std::string, std::less<>> upload_ids;
    for (const auto& [upload_id, upload] : core.uploads) {
        if (device_ids.contains(upload.device_id)) upload_ids.insert(upload_id);
    }
    if (upload_ids.empty()) return detached;

    // The ids are collected first and extracted in a second loop, so the resource collection is
    // not changed while it is being walked.
    std::vector<std::string> resource_ids;
    core.resources.for_each_unverified([&](std::string_view resource_id, const NativeResource& resource) {
        if (upload_ids.contains(resource.upload_id)) {
            resource_ids.emplace_back(resource_id);
        }
    });
    for (const auto& resource_id : resource_ids) {
        auto resource = core.resources.extract(resource_id);
        // The ledger looks the id up in `resources`, where it is gone now, and still finds the
        // upload in `uploads`.
        core.replace_status_resource(*resource);
        detached.resources.push_back(std::move(*resource));
    }

    // A second pass over what is left finds the uploads still in use. An upload with two verified
    // resources and one unfinished keeps its record and loses one resource; an upload with two
    // unfinished ones, or with none at all, is taken out too.
    std::set<std::string, std::less<>> referenced;
    core.resources.for_each([&](std::string_view, const NativeResource& resource) {
        if (upload_ids.contains(resource.upload_id)) referenced.insert(resource.upload_id);
    });
    for (const auto& upload_id : upload_ids) {
        if (referenced.contains(upload_id)) continue;
        // Extracting the node lets the record be moved out whole instead of copied.
        if (auto node = core.uploads.extract(upload_id)) detached.uploads.push_back(std::move(node.mapped()));
    }
    return detached;
}

void remove_detached_staging_files(const NativeReceiverCore& core, const std::vector<NativeResource>& removed) {
    const fs::path& staging_root = core.transfer_cache_directory;
    std::set<fs::path> folders;
    for (const auto& resource : removed) {
        if (resource.temp_path.empty()) continue;
        // Resolved lexically, so "tmp/../../x" is seen as lying outside; the path deleted is
        // the one that was checked.
        const auto rest = path_below(fs::path(resource.temp_path), staging_root);
        // No remainder means the path lies outside the staging folder, and an empty one means it
        // is the staging folder itself; both are skipped.
        if (!rest || rest->empty()) continue;
        const fs::path file = staging_root / *rest;
        if (auto unlinked = sys::unlink(file); !unlinked && unlinked.error().os_code != ENOENT) {
            core.append_log(fmt::format("staging_cleanup_warning operation=remove_file resource_id={} error_kind={}",
                                        resource.resource_id, unlinked.error().kind_name()));
        }
        // Collected in a set, so a folder shared by several files is tried once, after all the
        // files are gone. A file directly in the staging root adds no folder.
        if (file.parent_path() != staging_root) folders.insert(file.parent_path());
    }
    for (const auto& folder : folders) {
        // AT_REMOVEDIR removes a directory only when it is empty, so a folder that still holds
        // other files stays, and the refusal is logged.
        if (auto removed_folder = sys::unlink_at(AT_FDCWD, folder, AT_REMOVEDIR);
            !removed_folder && removed_folder.error().os_code != ENOENT) {
            core.append_log(fmt::format("staging_cleanup_warning operation=remove_upload_directory error_kind={}",
                                        removed_folder.error().kind_name()));
        }
    }
}

HttpResult<nlohmann::json> revoke_device(NativeReceiverCore& core, std::string_view target,
                                         std::string_view requester) {
    if (requester != DESKTOP_DEVICE_ID && requester != target) {
        return http_fail(HttpError::forbidden("only the local Desktop session can revoke another device"));
    }
    // Taken before the first change, and a failure here leaves the core as it was.
    auto disk = core.persistence_snapshot();
    if (!disk) return http_fail(HttpError::internal(std::move(disk.error())));
    auto memory = core.mutation_snapshot();

    const std::string id(target);
    bool revoked = core.devices.erase(id) > 0;
    // The |= operator evaluates its right side even when revoked is already true, so each removal
    // runs; a short-circuiting || would skip the later ones.
    revoked |= core.recent_pairings.erase(id) > 0;
    core.device_activity.erase(id);
    revoked |= std::erase_if(core.token_hashes, [&](const auto& entry) { return entry.second == id; }) > 0;
    auto detached = detach_unfinished_resources_for_devices(core, {id});
    revoked |= !detached.resources.empty() || !detached.uploads.empty();
    core.rebuild_status_ledger();

    if (auto saved = core.save(); !saved) {
        return http_fail(HttpError::internal(
            core.restore_failed_mutation(std::move(memory), std::move(*disk), std::move(saved.error()))));
    }
    // Reached only after a successful save. Earlier, a rollback could bring back resources whose
    // files were already deleted.
    remove_detached_staging_files(core, detached.resources);
    nlohmann::json answer = nlohmann::json::object();
    answer["client_device_id"] = id;
    answer["revoked"] = revoked;
    return answer;
}

Result<bool> revoke_ios_devices(NativeReceiverCore& core) {
    auto disk = core.persistence_snapshot();
    if (!disk) return fail(std::move(disk.error()));
    auto memory = core.mutation_snapshot();

    // Gathers ids from device records, token hashes and replay records, so that uploads are
    // detached even for a phone that has lost its device record but left one of the others.
    std::set<std::string, std::less<>> revoked_ids;
    bool removed_any = false;
    for (auto it = core.devices.begin(); it != core.devices.end();) {
        if (trim(it->second.client_device_id) == DESKTOP_DEVICE_ID) {
            ++it;
            continue;
        }
        revoked_ids.insert(it->second.client_device_id);
        core.device_activity.erase(it->second.client_device_id);
        // erase returns the next valid iterator, so the loop advances here and not in its header.
        // The id is read on the lines above because the entry is gone afterwards.
        it = core.devices.erase(it);
        removed_any = true;
    }
    for (auto it = core.token_hashes.begin(); it != core.token_hashes.end();) {
        if (it->second == DESKTOP_DEVICE_ID) {
            ++it;
            continue;
        }
        revoked_ids.insert(it->second);
        it = core.token_hashes.erase(it);
        removed_any = true;
    }
    // Only collects ids; erasing inside this loop would invalidate the iterator it runs on.
    for (const auto& [id, record] : core.recent_pairings) {
        if (!is_desktop_device_id(id)) revoked_ids.insert(id);
    }
    for (const auto& id : revoked_ids) removed_any |= core.recent_pairings.erase(id) > 0;
    auto detached = detach_unfinished_resources_for_devices(core, revoked_ids);
    removed_any |= !detached.resources.empty() || !detached.uploads.empty();
    core.rebuild_status_ledger();
    // Nothing was removed from the core by this point, so there is nothing to save and the
    // snapshots are simply discarded.
    if (!removed_any) return false;

    if (auto saved = core.save(); !saved) {
        return fail(core.restore_failed_mutation(std::move(memory), std::move(*disk), std::move(saved.error())));
    }
    remove_detached_staging_files(core, detached.resources);
    return true;
}

}  // namespace kestrova::native_receiver::pairing
