/*
 * Disconnects the phones paired with one configured backup space. The command first settles
 * everything that can fail without a lock: the space, its folder and the device id. Then, under
 * the lock on the session map, it picks one of two paths: a running receiver does the revocation
 * itself, or the folder lock is taken and carried out in a Revocation. On the second path the
 * index JSON is read, filtered and written back after the map is free again, while that Revocation
 * still owns the folder lock.
 */
#include "desktop/library/backup_space_device_revocation.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/json_record.hpp"
#include "common/text.hpp"
#include "desktop/receivers/library_query.hpp"
#include "native_receiver/core/receiver_core.hpp"
#include "native_receiver/server/receiver_handle.hpp"
#include "native_receiver/store/legacy_index.hpp"
#include "settings/desktop_settings.hpp"
#include "settings/folder_checks.hpp"

namespace kestrova::desktop {
namespace {

namespace fs = std::filesystem;
using native_receiver::DESKTOP_DEVICE_ID;

// Ids are compared without trimming, so "a " does not find "a". The first match is copied into the
// result, and the caller keeps that copy for the whole command.
Result<settings::BackupSpace> space_with_exact_id(std::string_view space_id) {
    for (const auto& space : settings::read_desktop_settings().backup_spaces) {
        if (space.id == space_id) return space;
    }
    return fail(std::string(settings::BACKUP_SPACE_NOT_CONFIGURED));
}

// What the map lock decides: the running receiver's revocation, or the folder's lock for an
// edit of the stored index.
struct Revocation {
    // When true, `revoked` is already final and `folder_lock` stays empty; when false, `revoked`
    // means nothing until the index edit has run.
    bool through_receiver = false;
    bool revoked = false;
    // Owned here so that the lock outlives revoke_or_lock and covers the caller's index edit.
    sys::Fd folder_lock;
};

Result<Revocation> revoke_or_lock(const settings::BackupSpace& space, const fs::path& folder,
                                  BackupSpaceReceiverSessions& receiver_sessions) {
    auto receivers = receiver_sessions.lock();
    if (!receivers) return fail(std::string(BACKUP_SPACE_RECEIVER_SESSION_LOCK_FAILED));
    const auto found = (*receivers)->find(space.id);
    // An entry may hold no receiver or a stopped one; both count as not running and go on to the
    // folder lock.
    if (found != (*receivers)->end() && found->second && found->second->is_running()) {
        // Runs with the map still held, so the entry found above cannot be replaced through the
        // map during the call.
        auto revoked = found->second->revoke_ios_devices();
        if (!revoked) return fail(std::move(revoked.error()));
        return Revocation{.through_receiver = true, .revoked = *revoked};
    }
    // Taken while the map is held, so the space's own receiver cannot start in between; the
    // map is released before the index is touched.
    auto lock = native_receiver::lock_backup_folder(folder);
    if (!lock) return fail(std::move(lock.error()));
    return Revocation{.folder_lock = std::move(*lock)};
}

}  // namespace

Result<BackupSpaceRevokeDeviceResult> revoke_backup_space_device(std::string_view space_id,
                                                                 std::string_view client_device_id,
                                                                 BackupSpaceReceiverSessions& receiver_sessions) {
    auto space = space_with_exact_id(space_id);
    if (!space) return fail(std::move(space.error()));
    if (auto available = settings::require_available_backup_space(*space); !available) {
        return fail(std::move(available.error()));
    }
    if (auto writable = settings::validate_backup_root_for_confirmation(space->path); !writable) {
        return fail(std::move(writable.error()));
    }
    auto device = safe_url_segment(client_device_id);
    if (!device) return fail(std::move(device.error()));

    const fs::path folder(std::string(trim(space->path)));
    auto revocation = revoke_or_lock(*space, folder, receiver_sessions);
    if (!revocation) return fail(std::move(revocation.error()));
    bool revoked = revocation->revoked;
    // `revocation` must stay alive through this block, because it owns the folder lock the edit
    // relies on.
    if (!revocation->through_receiver) {
        auto edited = revoke_backup_space_ios_devices_from_index(folder);
        if (!edited) return fail(std::move(edited.error()));
        revoked = *edited;
    }
    return BackupSpaceRevokeDeviceResult{.space_id = space->id, .client_device_id = std::move(*device),
                                         .revoked = revoked};
}

Result<bool> revoke_backup_space_ios_devices_from_index(const fs::path& folder) {
    const fs::path root(std::string(trim(folder.native())));
    auto text = native_receiver::read_receiver_index_json(root);
    if (!text) return fail(std::move(text.error()));
    // An absent index means nothing was ever stored to revoke, which is a success with false, not
    // an error.
    if (!*text) return false;

    auto parsed = json::read<nlohmann::json>(**text);
    if (!parsed) return fail(fmt::format("unable to read backup space index: {}", parsed.error()));
    nlohmann::json& index = *parsed;

    std::vector<std::string> removed_keys;
    // A missing `devices`, or one that is not an object, is skipped instead of failing, so the
    // token pass below still runs.
    if (auto devices = index.find("devices"); devices != index.end() && devices->is_object()) {
        for (auto entry = devices->begin(); entry != devices->end();) {
            // The key is only the fallback id. An entry under "k1" whose `client_device_id` is "
            // desktop-ui " stays, while one under "desktop-ui" that names "phone-7" goes.
            std::string id = entry.key();
            if (entry->is_object()) {
                const auto named = entry->find("client_device_id");
                if (named != entry->end() && named->is_string() && !trim(named->get_ref<const std::string&>()).empty()) {
                    id = std::string(trim(named->get_ref<const std::string&>()));
                }
            }
            if (trim(id) != DESKTOP_DEVICE_ID) {
                // The raw key is recorded, not the id, because token owners are matched against
                // keys. It has to be copied before the erase, which invalidates `entry`.
                removed_keys.push_back(entry.key());
                entry = devices->erase(entry);
            } else {
                ++entry;
            }
        }
    }

    bool removed_tokens = false;
    if (auto hashes = index.find("token_hashes"); hashes != index.end() && hashes->is_object()) {
        for (auto entry = hashes->begin(); entry != hashes->end();) {
            bool remove = false;
            if (entry->is_string()) {
                const std::string& owner = entry->get_ref<const std::string&>();
                const bool names_removed = std::find(removed_keys.begin(), removed_keys.end(), owner) != removed_keys.end();
                // Owner "phone-7" goes even if no device has that key. The padded owner "
                // desktop-ui " goes only if a device with exactly that key was removed. Plain
                // "desktop-ui" stays even when its key is among the removed ones.
                remove = owner != DESKTOP_DEVICE_ID && (names_removed || trim(owner) != DESKTOP_DEVICE_ID);
            }
            if (remove) {
                removed_tokens = true;
                entry = hashes->erase(entry);
            } else {
                ++entry;
            }
        }
    }
    // Removed tokens alone are enough to store the index and answer true, even if no device entry
    // went.
    if (removed_keys.empty() && !removed_tokens) return false;

    std::string document;
    // dump throws on strings that are not valid UTF-8. Catching it here turns that into an
    // ordinary error before anything is written.
    try {
        document = index.dump(2);
    } catch (const nlohmann::json::exception& error) {
        return fail(fmt::format("unable to serialize backup space index: {}", error.what()));
    }
    if (auto written = native_receiver::write_receiver_index_json(root, document); !written) {
        return fail(std::move(written.error()));
    }
    return true;
}

}  // namespace kestrova::desktop
