/*
 * Moves the desktop's session to a configured backup space by asking that space's running receiver
 * for a new token. The settings and folder checks come first, then the receiver is found and asked
 * under the map's lock, and the session and allowed root are recorded after that lock is released.
 * The caller gets a copy of the session's fields without the token.
 */
#include "desktop/receivers/desktop_authorization.hpp"

#include <filesystem>
#include <utility>

#include "desktop/receivers/allowed_roots.hpp"
#include "desktop/receivers/backup_space_receivers.hpp"
#include "native_receiver/server/receiver_handle.hpp"
#include "settings/desktop_settings.hpp"
#include "settings/folder_checks.hpp"

namespace kestrova::desktop {

using settings::backup_space_by_id;
using settings::read_desktop_settings;
using settings::require_available_backup_space;
using settings::validate_backup_root_for_confirmation;

std::string desktop_receiver_session_result_text(const DesktopReceiverSessionResult& result) {
    return json::write(result);
}

Result<DesktopReceiverSessionResult> authorize_backup_space_desktop(std::string_view space_id,
                                                                    BackupSpaceReceiverSessions& receiver_sessions,
                                                                    ReceiverSession& session_state) {
    // Every check that can refuse the space runs before the receiver is asked, because issuing a
    // new token already ends the earlier one.
    auto space = backup_space_by_id(read_desktop_settings(), space_id);
    if (!space) return fail(std::move(space.error()));
    // Only checked: a space without a recorded volume identity gets none recorded here.
    if (auto available = require_available_backup_space(*space); !available) return fail(std::move(available.error()));
    if (auto valid = validate_backup_root_for_confirmation(space->path); !valid) return fail(std::move(valid.error()));

    native_receiver::pairing::NativeDesktopSession session;
    {
        // The map owns the handles, so its lock is held through the call to keep another thread
        // from removing this one; the session is moved out so that nothing refers to the handle
        // afterwards.
        auto receivers = receiver_sessions.lock();
        if (!receivers) return fail(std::string(BACKUP_SPACE_RECEIVER_SESSION_LOCK_FAILED));
        // Looked up by the configured id, since the argument may still carry surrounding blanks
        // that the map's keys lack.
        const auto found = (*receivers)->find(space->id);
        if (found == (*receivers)->end() || !found->second) {
            return fail(std::string(native_receiver::RECEIVER_NOT_RUNNING));
        }
        auto authorized = found->second->authorize_desktop_session();
        if (!authorized) return fail(std::move(authorized.error()));
        session = std::move(*authorized);
    }
    // The map's lock is released before the session's is taken.
    auto base_url = remember_desktop_receiver_session(session_state, session, true);
    if (!base_url) return fail(std::move(base_url.error()));
    // Reached only once the session is recorded, so a failure above leaves the allowed roots as
    // they were.
    remember_allowed_backup_root(session_state, std::filesystem::path(space->path));

    return DesktopReceiverSessionResult{.receiver_name = std::move(session.receiver_name),
                                        .desktop_name = std::move(session.desktop_name),
                                        .backup_space_name = std::move(session.backup_space_name),
                                        .backup_space_id = std::move(session.backup_space_id),
                                        .base_url = std::move(*base_url),
                                        .client_device_id = std::move(session.client_device_id),
                                        .paired_at = std::move(session.paired_at)};
}

}  // namespace kestrova::desktop
