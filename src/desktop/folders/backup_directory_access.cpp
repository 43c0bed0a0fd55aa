/*
 * Lets the user choose a folder and keeps the choice as a grant inside a backup space's running
 * receiver. One helper turns an optional title and space id into a picker call, the other finds
 * the receiver handle and runs a callback on it while the sessions map is locked. Granting has
 * three phases: note the space and the phone's pairing, show the picker, then look everything up
 * again and save against the noted pairing. Querying and revoking need a single locked visit to
 * the handle.
 */
#include "desktop/folders/backup_directory_access.hpp"

#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "common/text.hpp"
#include "settings/desktop_settings.hpp"

namespace kestrova::desktop {
namespace {

using settings::backup_space_by_id;
using settings::require_available_backup_space;

namespace fs = std::filesystem;
using native_receiver::NativeReceiverHandle;

// The picker's answer as a path: the grant needs the folder's own bytes, not its display text.
Result<std::optional<fs::path>> pick_backup_directory(FolderPicker& picker, const std::optional<std::string>& title,
                                                      const std::optional<std::string>& space_id) {
    std::optional<fs::path> start_folder;
    // An unknown space id ends the call here, before a dialog appears.
    if (space_id) {
        auto space = backup_space_by_id(*space_id);
        if (!space) return fail(std::move(space.error()));
        start_folder = fs::path(space->path);
    }
    // Trimming only decides whether the title counts as blank: "  Photos" is shown with its
    // spaces, while "   " gives way to the default.
    const std::string_view shown_title =
        title && !trim(*title).empty() ? std::string_view(*title) : DEFAULT_BACKUP_DIRECTORY_PICKER_TITLE;
    auto chosen = picker.pick_folder(shown_title, start_folder);
    if (!chosen) return fail(fmt::format("unable to read selected folder path: {}", chosen.error()));
    // A cancelled dialog passes through as a success holding an empty optional, so callers test
    // the Result first and the optional second.
    return std::move(*chosen);
}

// Runs `use` on the space's receiver handle under the sessions map's lock, released on return.
template <class Use>
auto with_space_receiver(BackupSpaceReceiverSessions& sessions, std::string_view space_id, Use&& use)
    -> decltype(use(std::declval<NativeReceiverHandle&>())) {
    // The guard lives until the return, after `use` has finished. `use` has to return a Result,
    // because the two failures below are converted to its return type.
    auto held = sessions.lock();
    if (!held) return fail(std::string(RECEIVER_SESSIONS_LOCK_FAILED));
    const auto found = (*held)->find(std::string(space_id));
    // A missing entry and an entry with a null handle are reported alike.
    if (found == (*held)->end() || found->second == nullptr) return fail(std::string(BACKUP_RECEIVER_NOT_RUNNING));
    return use(*found->second);
}

}  // namespace

std::string backup_directory_access_text(const BackupDirectoryAccess& access) { return json::write(access); }

std::string backup_directory_access_text(const std::optional<BackupDirectoryAccess>& access) {
    return access ? json::write(*access) : std::string("null");
}

Result<std::optional<std::string>> choose_backup_directory(FolderPicker& picker,
                                                           const std::optional<std::string>& title,
                                                           const std::optional<std::string>& space_id) {
    auto chosen = pick_backup_directory(picker, title, space_id);
    if (!chosen) return fail(std::move(chosen.error()));
    if (!*chosen) return std::optional<std::string>();
    // This text is for showing. Bytes that are not valid UTF-8 are replaced in it, so it may not
    // lead back to the folder; the grant below works from the path itself.
    return std::optional<std::string>(display_path(**chosen));
}

Result<std::optional<BackupDirectoryAccess>> grant_backup_directory_access(
    BackupSpaceReceiverSessions& sessions, FolderPicker& picker, std::string_view space_id,
    std::string_view client_device_id, const std::optional<std::string>& picker_title) {
    // This copy of the space is what the settings are compared with once the picker has closed.
    auto space = backup_space_by_id(space_id);
    if (!space) return fail(std::move(space.error()));
    // Checked before the dialog, so the user is not asked to choose a folder on a drive that is
    // absent.
    if (auto available = require_available_backup_space(*space); !available) return fail(std::move(available.error()));

    // Taken before the picker opens, so a phone that pairs again meanwhile is noticed at the save.
    auto binding = with_space_receiver(sessions, space->id, [&](NativeReceiverHandle& handle) {
        return handle.directory_pairing_binding(client_device_id);
    });
    if (!binding) return fail(std::move(binding.error()));

    auto chosen = pick_backup_directory(picker, picker_title, std::string(space_id));
    if (!chosen) return fail(std::move(chosen.error()));
    // The handle has not been asked to change anything yet, so an earlier grant stays in force.
    if (!*chosen) return std::optional<BackupDirectoryAccess>();

    // The user may have moved or re-pinned the space in the settings while the picker was open.
    auto current = backup_space_by_id(space_id);
    if (!current) return fail(std::move(current.error()));
    // The path alone is not enough: another volume can be mounted at the same path while the
    // dialog is open.
    if (current->path != space->path || current->volume_uuid != space->volume_uuid) {
        return fail(std::string(BACKUP_SPACE_CHANGED_WHILE_CHOOSING));
    }
    // The first check may be minutes old by now, and the drive can have been removed since.
    if (auto available = require_available_backup_space(*current); !available) {
        return fail(std::move(available.error()));
    }

    // The receiver is looked up afresh, since it may have been stopped or replaced while no lock
    // was held. The binding from before the dialog is passed, not a new one; a fresh one would
    // hide a pairing that changed in between.
    auto name = with_space_receiver(sessions, current->id, [&](NativeReceiverHandle& handle) {
        return handle.set_directory_grant(client_device_id, *binding, fs::path(current->path), **chosen);
    });
    if (!name) return fail(std::move(name.error()));
    return std::optional<BackupDirectoryAccess>(BackupDirectoryAccess{.supported = true, .root_name = std::move(*name)});
}

Result<BackupDirectoryAccess> get_backup_directory_access(BackupSpaceReceiverSessions& sessions,
                                                          std::string_view space_id,
                                                          std::string_view client_device_id) {
    // The id goes straight to the sessions map, so an id unknown to the settings gives the
    // not-running error, not the not-configured one.
    auto name = with_space_receiver(sessions, space_id, [&](NativeReceiverHandle& handle) {
        return handle.directory_grant_name(client_device_id);
    });
    if (!name) return fail(std::move(name.error()));
    return BackupDirectoryAccess{.supported = true, .root_name = std::move(*name)};
}

Result<BackupDirectoryAccess> revoke_backup_directory_access(BackupSpaceReceiverSessions& sessions,
                                                             std::string_view space_id,
                                                             std::string_view client_device_id) {
    auto space = backup_space_by_id(space_id);
    if (!space) return fail(std::move(space.error()));
    if (auto available = require_available_backup_space(*space); !available) return fail(std::move(available.error()));

    // One hold of the map for both steps, so the handle cannot be stopped or replaced in between;
    // a phone pairing again meanwhile is caught by the binding check inside the handle.
    auto withdrawn = with_space_receiver(
        sessions, space->id, [&](NativeReceiverHandle& handle) -> Result<std::optional<std::string>> {
            // The lambda spells out its return type because fail() and the handle's call yield
            // different types, which deduction would reject.
            auto binding = handle.directory_pairing_binding(client_device_id);
            if (!binding) return fail(std::move(binding.error()));
            // No folder in the last argument is what withdraws the grant.
            return handle.set_directory_grant(client_device_id, *binding, fs::path(space->path), std::nullopt);
        });
    if (!withdrawn) return fail(std::move(withdrawn.error()));
    return BackupDirectoryAccess{.supported = true, .root_name = std::nullopt};
}

}  // namespace kestrova::desktop
