#pragma once
// Disconnecting a backup space from its phone: every paired device but the desktop's own
// session loses its pairing and token, whether the space's receiver runs or not, so a new phone
// can pair.
//
// While the space's receiver runs, the revocation goes through it (in memory, saved by the
// receiver), and its stored index is left to it. When none runs, the stored index is edited
// while this desktop holds the folder's receiver lock (".kestrova/receiver.lock"), so a receiver
// that starts meanwhile is refused until the edit is stored instead of loading the old index
// and saving it back over the edit.

#include <filesystem>
#include <string>
#include <string_view>

#include "common/json_record.hpp"
#include "common/result.hpp"
#include "desktop/receivers/backup_space_receivers.hpp"

namespace kestrova::desktop {

struct BackupSpaceRevokeDeviceResult {
    std::string space_id;
    std::string client_device_id;  // as given, trimmed; it does not select what is revoked
    bool revoked = false;          // whether any device was removed

    bool operator==(const BackupSpaceRevokeDeviceResult&) const = default;
};

constexpr auto json_record(std::type_identity<BackupSpaceRevokeDeviceResult>) {
    using T = BackupSpaceRevokeDeviceResult;
    using json::field;
    return json::record<T>("BackupSpaceRevokeDeviceResult", field("space_id", &T::space_id),
                           field("client_device_id", &T::client_device_id), field("revoked", &T::revoked));
}

// The command. The space is found by exactly this id, its folder must be available on its
// recorded volume and writable, and the device id must be a safe path segment, before any lock
// is taken or file read. Errors: "backup space is not configured", the unavailable-folder text,
// the folder check's texts, "URL path segment contains unsupported characters", "backup space
// receiver session lock failed", the running receiver's ("receiver lock failed", a failed save),
// "another receiver is already using this backup folder" (a receiver outside the space's entry,
// such as the default one, serves the folder) and those of the index edit.
Result<BackupSpaceRevokeDeviceResult> revoke_backup_space_device(std::string_view space_id,
                                                                 std::string_view client_device_id,
                                                                 BackupSpaceReceiverSessions& receiver_sessions);

// The stored index's edit: every `devices` entry whose id (its `client_device_id` when that is
// a text not blank after trimming, else its key) is not "desktop-ui" goes, and every
// `token_hashes` entry whose value is a text other than exactly "desktop-ui" that names a
// removed key or is, trimmed, not "desktop-ui". Everything else is written back unchanged;
// nothing is written when nothing went. No index at all: false. The caller holds the folder's
// receiver lock. Errors: those of reading and writing the index, "unable to read backup space
// index: {}", "unable to serialize backup space index: {}".
Result<bool> revoke_backup_space_ios_devices_from_index(const std::filesystem::path& folder);

}  // namespace kestrova::desktop
