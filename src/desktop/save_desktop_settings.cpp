/*
 * Turns the settings sent by the front end into the stored ones. Under one write lock it reads the
 * stored state, merges in spaces the caller did not know, checks new or moved spaces, pins
 * volumes, applies the login preference and writes. The login item is changed before the write, so
 * a failed write has to put it back. The receivers hear of the new archive rule after the write
 * lock is released.
 */
#include "desktop/save_desktop_settings.hpp"

#include <algorithm>
#include <filesystem>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "common/backup_volume.hpp"
#include "common/io_error.hpp"
#include "settings/folder_checks.hpp"

namespace kestrova::desktop {
namespace {

using settings::BackupSpace;
using settings::DESKTOP_SETTINGS_WRITE_LOCK;
using settings::DESKTOP_SETTINGS_WRITE_LOCK_FAILED;
using settings::DesktopSettings;
using settings::normalize_desktop_settings;
using settings::read_desktop_settings_from_path;
using settings::settings_file_path;
using settings::validate_backup_root_for_confirmation;
using settings::write_desktop_settings;

namespace fs = std::filesystem;

// Id and path must both match exactly: a space with a new name is still the same place, while one
// with a new path is checked and pinned again. The pointer refers into the stored vector and must
// not outlive it.
const BackupSpace* stored_same_place(const BackupSpace& space, const std::vector<BackupSpace>& stored) {
    auto found = std::ranges::find_if(stored, [&](const BackupSpace& old) {
        return old.id == space.id && old.path == space.path;
    });
    return found == stored.end() ? nullptr : &*found;
}

bool contains(const std::vector<std::string>& ids, const std::string& id) {
    return std::ranges::find(ids, id) != ids.end();
}

}  // namespace

Status validate_backup_space_changes(const std::vector<BackupSpace>& next, const std::vector<BackupSpace>& stored) {
    std::vector<const BackupSpace*> changed;
    std::vector<const BackupSpace*> unchanged;
    // Both lists hold pointers into next, which therefore must not change while they are in use.
    for (const auto& space : next) (stored_same_place(space, stored) ? unchanged : changed).push_back(&space);
    if (changed.empty()) return {};

    // Resolved paths are compared, so a symbolic link and its target count as one folder. The
    // unchanged folders go in first, so a changed space meets them wherever it stands in the list,
    // and two changed spaces meet each other too.
    std::set<fs::path> folders;
    for (const auto* space : unchanged) {
        std::error_code ec;
        auto canonical = fs::canonical(fs::path(space->path), ec);
        if (!ec) folders.insert(canonical);
    }
    for (const auto* space : changed) {
        if (auto checked = validate_backup_root_for_confirmation(space->path); !checked) return checked;
        std::error_code ec;
        auto canonical = fs::canonical(fs::path(space->path), ec);
        if (ec) return fail(fmt::format("unable to validate backup space path: {}", os_error_text(ec.value())));
        // The insertion reports false when the resolved folder is already in the set.
        if (!folders.insert(canonical).second) return fail("backup spaces must use different folders");
    }
    return {};
}

Result<DesktopSettings> save_desktop_settings(const DesktopSettings& settings,
                                             const std::optional<std::vector<std::string>>& known_backup_space_ids,
                                             platform::LoginItems& login_items,
                                             DefaultReceiver& default_receiver,
                                             BackupSpaceReceiverSessions& receiver_sessions) {
    DesktopSettings next;
    {
        // Held from the read to the write, so that no other holder of this lock can store settings
        // in between that this write would then overwrite.
        auto write_lock = DESKTOP_SETTINGS_WRITE_LOCK.lock();
        if (!write_lock) return fail(std::string(DESKTOP_SETTINGS_WRITE_LOCK_FAILED));

        auto read = read_desktop_settings_from_path(settings_file_path());
        if (!read) return fail(read.error());
        const DesktopSettings& stored = *read;

        next = normalize_desktop_settings(settings);
        // Tells a space the user removed from one the front end never saw. With a, b and c stored,
        // a and b known and only a sent, b is dropped and c is kept. Without the known ids, a
        // stored space missing from the request is dropped.
        if (known_backup_space_ids) {
            std::vector<BackupSpace> added_meanwhile;
            for (const auto& space : stored.backup_spaces) {
                bool in_next = std::ranges::any_of(next.backup_spaces,
                                                   [&](const BackupSpace& s) { return s.id == space.id; });
                if (!contains(*known_backup_space_ids, space.id) && !in_next) added_meanwhile.push_back(space);
            }
            next.backup_spaces.insert(next.backup_spaces.end(), added_meanwhile.begin(), added_meanwhile.end());
            // Normalized a second time because the appended spaces make a new list that the first
            // pass did not see.
            next = normalize_desktop_settings(std::move(next));
        }

        if (auto valid = validate_backup_space_changes(next.backup_spaces, stored.backup_spaces); !valid)
            return fail(valid.error());

        // The front end's volume_uuid is never trusted: an unchanged space keeps its pin, any
        // other is pinned to the volume its folder is on now.
        for (auto& space : next.backup_spaces) {
            // The old pin is copied without looking at the folder, so saving works while the drive
            // of an unchanged space is unplugged.
            if (const auto* old = stored_same_place(space, stored.backup_spaces)) {
                space.volume_uuid = old->volume_uuid;
                continue;
            }
            auto uuid = backup_volume::volume_uuid(fs::path(space.path));
            if (!uuid) return fail(fmt::format("unable to identify backup volume: {}", uuid.error().text()));
            space.volume_uuid = *uuid;
        }

        // Taken from the store, so the value the front end sent has no effect.
        next.launch_at_login_configured = stored.launch_at_login_configured;
        std::optional<bool> previous_login_state;
        // The login item is left alone only when it was configured before and the preference is
        // the same; a first save applies the preference even if it equals the stored one.
        if (!(stored.launch_at_login_configured && next.launch_at_login == stored.launch_at_login)) {
            auto applied = platform::apply_login_preference(login_items, next.launch_at_login);
            if (!applied) return fail(applied.error());
            previous_login_state = *applied;
            if (previous_login_state) next.launch_at_login_configured = true;
        }

        if (auto written = write_desktop_settings(next); !written) {
            // Only a change that reported an earlier state can be undone; otherwise the login item
            // is not touched again.
            if (previous_login_state) platform::restore_login_preference(login_items, *previous_login_state);
            return fail(written.error());
        }
    }

    // The save has succeeded; a poisoned receiver lock only skips its push. The locks are taken
    // one after the other, never nested.
    if (auto receiver = default_receiver.lock()) {
        if (**receiver) (**receiver)->update_archive_rule(next.archive_rule);
    }
    if (auto sessions = receiver_sessions.lock()) {
        for (auto& [id, handle] : **sessions)
            if (handle) handle->update_archive_rule(next.archive_rule);
    }
    return next;
}

}  // namespace kestrova::desktop
