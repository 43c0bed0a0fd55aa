#pragma once
// The desktop commands that choose a folder with the system's picker and manage the one folder
// of a backup space that the space's paired phone may organise. The grant itself lives in the
// space's running receiver; these commands reach it only through the receiver handle, taking
// the sessions map's lock before the handle takes the receiver's core mutex. The picker may stay
// open for minutes, so no lock is held while it is shown: the grant re-reads the space and
// lets the handle compare the phone's pairing again when it saves.

#include <optional>
#include <string>
#include <string_view>

#include "common/json_record.hpp"
#include "common/result.hpp"
#include "desktop/folders/folder_picker.hpp"
#include "desktop/receivers/backup_space_receivers.hpp"

namespace kestrova::desktop {

inline constexpr std::string_view DEFAULT_BACKUP_DIRECTORY_PICKER_TITLE = "Choose a Kestrova backup directory";
inline constexpr std::string_view BACKUP_RECEIVER_NOT_RUNNING = "Backup receiver is not running";
inline constexpr std::string_view BACKUP_SPACE_CHANGED_WHILE_CHOOSING = "Backup space changed while choosing the folder";

// The answer of the three access commands.
struct BackupDirectoryAccess {
    bool supported = true;
    // Last component of the granted folder (invalid UTF-8 as U+FFFD); none without a usable grant.
    std::optional<std::string> root_name;

    bool operator==(const BackupDirectoryAccess&) const = default;
};

constexpr auto json_record(std::type_identity<BackupDirectoryAccess>) {
    using T = BackupDirectoryAccess;
    using json::field;
    using enum json::Presence;
    return json::record<T>("BackupDirectoryAccess",
                           field("supported", &T::supported, required),
                           field("root_name", &T::root_name, required));
}

// Compact, keys in declaration order, root_name null when absent; "null" for none.
std::string backup_directory_access_text(const BackupDirectoryAccess& access);
std::string backup_directory_access_text(const std::optional<BackupDirectoryAccess>& access);

// Shows the picker and gives the chosen folder as text (invalid UTF-8 as U+FFFD), none when
// cancelled. With a space id the picker opens in that space's folder. A title of nothing but
// white space gives "Choose a Kestrova backup directory"; any other is used untrimmed. The
// folder is not checked here. Errors: "backup space is not configured",
// "unable to read selected folder path: {}".
Result<std::optional<std::string>> choose_backup_directory(FolderPicker& picker,
                                                           const std::optional<std::string>& title,
                                                           const std::optional<std::string>& space_id);

// Lets the user choose a folder inside the space and grants it to the phone paired with the
// space's receiver, replacing an earlier grant. None when the picker was cancelled (nothing
// changes). Errors, each leaving the grant as it was: "backup space is not configured", the
// unavailable-folder message, "Receiver lock failed", "Backup receiver is not running",
// "Paired iPhone is unavailable", "Backup space changed while choosing the folder",
// "Backup space or device pairing changed", the folder-access messages ("Invalid backup
// directory name or path", …), "Unable to save directory access", and the picker's.
Result<std::optional<BackupDirectoryAccess>> grant_backup_directory_access(
    BackupSpaceReceiverSessions& sessions, FolderPicker& picker, std::string_view space_id,
    std::string_view client_device_id, const std::optional<std::string>& picker_title);

// The name of the phone's granted folder, null when it has none or the grant no longer matches
// its folder. Consults neither the settings nor the folder. Errors: "Receiver lock failed",
// "Backup receiver is not running", "Paired iPhone is unavailable".
Result<BackupDirectoryAccess> get_backup_directory_access(BackupSpaceReceiverSessions& sessions,
                                                          std::string_view space_id,
                                                          std::string_view client_device_id);

// Withdraws the phone's grant (a phone without one succeeds too); root_name is always null.
// The folder must be available first, so a missing drive is reported before a stopped
// receiver. Errors: as for the grant, without the picker's and the changed-space ones.
Result<BackupDirectoryAccess> revoke_backup_directory_access(BackupSpaceReceiverSessions& sessions,
                                                             std::string_view space_id,
                                                             std::string_view client_device_id);

}  // namespace kestrova::desktop
