#include "desktop/receivers/backup_space_receivers.hpp"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "common/backup_volume.hpp"
#include "common/text.hpp"
#include "desktop/receivers/allowed_roots.hpp"
#include "desktop/receivers/local_lan_host.hpp"
#include "desktop/receivers/receiver_control_urls.hpp"
#include "native_receiver/library/media_import_loop.hpp"
#include "native_receiver/routes/receiver_routes.hpp"
#include "settings/desktop_settings.hpp"
#include "settings/folder_checks.hpp"

namespace kestrova::desktop {
namespace {

using settings::backup_space_name_from_path;
using settings::BACKUP_SPACE_NOT_CONFIGURED;
using settings::BackupSpace;
using settings::DESKTOP_SETTINGS_WRITE_LOCK;
using settings::DESKTOP_SETTINGS_WRITE_LOCK_FAILED;
using settings::DesktopSettings;
using settings::read_desktop_settings;
using settings::read_desktop_settings_from_path;
using settings::settings_file_path;
using settings::validate_backup_root_for_confirmation;
using settings::write_desktop_settings;

namespace fs = std::filesystem;
using native_receiver::NativeReceiverHandle;
using native_receiver::NativeReceiverStatus;
using native_receiver::PortRange;

std::string public_base_url(std::string_view host, std::uint16_t port) {
    return fmt::format("https://{}:{}", host, port);
}

bool is_existing_folder(const std::string& path) {
    std::error_code error;
    return fs::is_directory(fs::path(path), error);
}

// Records what the desktop needs to reach a receiver it just started: its loopback address and
// its desktop session, the latter only when no other space's session is held.
Result<NativeReceiverStatus> record_receiver(NativeReceiverHandle& handle, NativeReceiverStatus status,
                                             ReceiverSession& session_state, bool replace = false) {
    auto session = handle.desktop_session();
    if (!session) return fail(std::move(session.error()));
    remember_receiver_control_url(status.receiver_url, status.control_url);
    auto remembered = remember_desktop_receiver_session(session_state, *session, replace);
    if (!remembered) return fail(std::move(remembered.error()));
    return status;
}

// Stops the default receiver when it serves `folder`, so that the space of that folder can take
// the folder's lock; true when it did. A poisoned lock is left alone: the start then reports the
// folder as taken, as it would without this.
bool stop_default_receiver_serving(DefaultReceiver& default_receiver, const fs::path& folder) {
    auto held = default_receiver.lock();
    if (!held || !**held || !(**held)->is_running()) return false;
    NativeReceiverHandle& handle = ***held;
    if (!native_receiver::same_path_components(handle.runtime()->backup_root, folder)) return false;
    handle.stop();
    return true;
}

bool holds_default_receiver_session(ReceiverSession& session_state) {
    auto held = session_state.lock();
    return held && (*held)->backup_space_id == DEFAULT_RECEIVER_SPACE_ID;
}

}  // namespace

std::unique_ptr<NativeReceiverHandle> new_desktop_receiver_handle() {
    return std::make_unique<NativeReceiverHandle>(native_receiver::NativeReceiverServices{
        .connection_services = native_receiver::receiver_connection_services,
        .media_import_loop = native_receiver::library::media_import_loop});
}

std::string desktop_name() { return std::string(DESKTOP_NAME); }

Result<std::uint16_t> preferred_receiver_port_for_space(const std::vector<BackupSpace>& spaces,
                                                        std::string_view space_id) {
    const auto found =
        std::find_if(spaces.begin(), spaces.end(), [&](const BackupSpace& space) { return space.id == space_id; });
    if (found == spaces.end()) return fail(std::string(BACKUP_SPACE_NOT_CONFIGURED));
    const auto position = static_cast<std::size_t>(found - spaces.begin());
    if (position > std::numeric_limits<std::uint16_t>::max() - RECEIVER_BASE_PORT) {
        return fail(std::string(TOO_MANY_BACKUP_SPACES_FOR_PORTS));
    }
    const auto port = static_cast<std::uint16_t>(RECEIVER_BASE_PORT + position);
    if (port > RECEIVER_PORT_CEILING) {
        return fail(fmt::format("backup space receiver port {} is outside {}-{}", port, RECEIVER_BASE_PORT,
                                RECEIVER_PORT_CEILING));
    }
    return port;
}

PortRange backup_space_fallback_ports(std::size_t configured_spaces) {
    const std::size_t first =
        std::min<std::size_t>(RECEIVER_BASE_PORT + std::min<std::size_t>(configured_spaces, 65535),
                              std::numeric_limits<std::uint16_t>::max());
    return PortRange{.first = static_cast<std::uint16_t>(first), .last = RECEIVER_PORT_CEILING};
}

Result<ResolvedBackupSpace> resolve_receiver_backup_space(std::string_view space_id) {
    auto write_lock = DESKTOP_SETTINGS_WRITE_LOCK.lock();
    if (!write_lock) return fail(std::string(DESKTOP_SETTINGS_WRITE_LOCK_FAILED));

    auto settings = read_desktop_settings_from_path(settings_file_path());
    if (!settings) return fail(std::move(settings.error()));
    auto found = std::find_if(settings->backup_spaces.begin(), settings->backup_spaces.end(),
                              [&](const BackupSpace& space) { return space.id == space_id; });
    if (found == settings->backup_spaces.end()) return fail(std::string(BACKUP_SPACE_NOT_CONFIGURED));

    const fs::path folder(found->path);
    if (!is_existing_folder(found->path)) {
        return fail(std::string(backup_volume::BACKUP_FOLDER_UNAVAILABLE_MESSAGE));
    }
    if (found->volume_uuid) {
        const auto current = backup_volume::volume_uuid(folder);
        if (!current || !*current || **current != *found->volume_uuid) {
            return fail(std::string(backup_volume::BACKUP_FOLDER_UNAVAILABLE_MESSAGE));
        }
    }
    if (auto valid = validate_backup_root_for_confirmation(found->path); !valid) return fail(std::move(valid.error()));

    if (!found->volume_uuid) {
        auto identity = backup_volume::volume_uuid(folder);
        if (!identity) return fail(fmt::format("unable to identify backup volume: {}", identity.error().text()));
        found->volume_uuid = *identity;
        if (*identity) {
            if (auto written = write_desktop_settings(*settings); !written) return fail(std::move(written.error()));
        }
    }

    BackupSpace space = *found;
    return ResolvedBackupSpace{.settings = std::move(*settings), .space = std::move(space)};
}

Result<NativeReceiverStatus> ensure_backup_space_receiver_at(std::string_view space_id,
                                                             BackupSpaceReceiverSessions& receiver_sessions,
                                                             ReceiverSession& session_state,
                                                             TrayReceiverRuntime& tray_runtime,
                                                             DefaultReceiver* default_receiver,
                                                             const std::optional<std::string>& lan_host) {
    // Held to the end: a pause that comes in meanwhile waits until this start has finished, and
    // then stops what it started.
    auto tray = tray_runtime.lock();
    if (!tray) return fail(std::string(TRAY_RECEIVER_STATE_LOCK_FAILED));
    if ((*tray)->paused) return fail(std::string(RECEIVING_PAUSED_FROM_TRAY));

    auto resolved = resolve_receiver_backup_space(space_id);
    if (!resolved) return fail(std::move(resolved.error()));
    const DesktopSettings& settings = resolved->settings;
    const BackupSpace& space = resolved->space;
    const std::string backup_root(trim(space.path));

    // The default receiver started for the backup root before this space holds the folder's
    // lock, which admits one receiver. It gives way: the space's own receiver starts and from
    // then on answers for the backup root as well, as when the space came first. Its lock is
    // released before the map's is taken.
    const bool replaced_default =
        default_receiver != nullptr && stop_default_receiver_serving(*default_receiver, fs::path(backup_root));

    auto receivers = receiver_sessions.lock();
    if (!receivers) return fail(std::string(BACKUP_SPACE_RECEIVER_SESSION_LOCK_FAILED));
    std::unique_ptr<NativeReceiverHandle>& entry = (**receivers)[space.id];
    if (!entry) entry = new_desktop_receiver_handle();
    NativeReceiverHandle& handle = *entry;

    // A receiver whose accept loop has ended is stopped here and started again below.
    const std::optional<NativeReceiverStatus> current = handle.status();

    if (lan_host && current) {
        const std::string moved_url = public_base_url(*lan_host, current->port);
        // Nothing is re-recorded for a receiver left as it is, so repeated background passes keep
        // the desktop session and the receiver's tokens. One serving another folder is restarted
        // only by a call without a LAN host.
        if (current->backup_root != display_path(fs::path(backup_root)) || current->receiver_url == moved_url) {
            return *current;
        }
        auto moved = handle.refresh_public_endpoint(moved_url);
        if (!moved) return fail(std::move(moved.error()));
        remember_receiver_control_url(moved->receiver_url, moved->control_url);
        auto session = handle.desktop_session();
        if (!session) return fail(std::move(session.error()));
        auto remembered = remember_desktop_receiver_session(session_state, *session, false);
        if (!remembered) return fail(std::move(remembered.error()));
        return std::move(*moved);
    }

    std::uint16_t port = 0;
    if (current) {
        port = current->port;
    } else {
        auto preferred = preferred_receiver_port_for_space(settings.backup_spaces, space.id);
        if (!preferred) return fail(std::move(preferred.error()));
        port = *preferred;
    }

    std::string host;
    if (lan_host) {
        host = *lan_host;
    } else {
        auto found = local_lan_host();
        if (!found) return fail(std::move(found.error()));
        host = std::move(*found);
    }

    auto started = handle.ensure(public_base_url(host, port), port, fs::path(backup_root), desktop_name(), space.name,
                                 space.id, settings.archive_rule,
                                 backup_space_fallback_ports(settings.backup_spaces.size()));
    if (!started) return fail(std::move(started.error()));

    // The desktop's session with the stopped default receiver is of no use any more.
    auto recorded = record_receiver(handle, std::move(*started), session_state,
                                    replaced_default && holds_default_receiver_session(session_state));
    if (!recorded) return recorded;
    remember_allowed_backup_root(session_state, fs::path(recorded->backup_root));
    return recorded;
}

Result<NativeReceiverStatus> ensure_backup_space_receiver(std::string_view space_id,
                                                          BackupSpaceReceiverSessions& receiver_sessions,
                                                          ReceiverSession& session_state,
                                                          TrayReceiverRuntime& tray_runtime,
                                                          DefaultReceiver& default_receiver) {
    return ensure_backup_space_receiver_at(space_id, receiver_sessions, session_state, tray_runtime,
                                           &default_receiver, std::nullopt);
}

Status remove_backup_space_receiver_session(std::string_view space_id, BackupSpaceReceiverSessions& receiver_sessions) {
    auto receivers = receiver_sessions.lock();
    if (!receivers) return fail(std::string(BACKUP_SPACE_RECEIVER_SESSION_LOCK_FAILED));
    auto found = (*receivers)->find(std::string(trim(space_id)));
    if (found == (*receivers)->end()) return {};
    std::unique_ptr<NativeReceiverHandle> removed = std::move(found->second);
    (*receivers)->erase(found);
    // Stopped with the map still held, so no start can claim the folder before it is released.
    if (removed) removed->stop();
    return {};
}

std::map<std::string, NativeReceiverStatus> prepare_background_receivers(
    std::map<std::string, std::unique_ptr<NativeReceiverHandle>>& receivers) {
    std::map<std::string, NativeReceiverStatus> statuses;
    for (auto& [space_id, handle] : receivers) {
        if (!handle || !handle->is_running()) continue;
        // Stops a receiver whose accept loop has ended and gives none for it.
        if (auto status = handle->status()) statuses.emplace(space_id, std::move(*status));
    }
    return statuses;
}

Result<NativeReceiverStatus> ensure_local_receiver(std::string_view backup_root, bool directory_opened,
                                                   DefaultReceiver& receiver_process, ReceiverSession& session_state,
                                                   BackupSpaceReceiverSessions& receiver_sessions) {
    const DesktopSettings settings = read_desktop_settings();
    if (!settings.backup_root_confirmed) return fail(std::string(BACKUP_ROOT_NOT_CONFIRMED));
    if (!directory_opened) return fail(std::string(BACKUP_DIRECTORY_NOT_OPENED));
    if (trim(backup_root) != trim(settings.backup_root)) return fail(std::string(BACKUP_DIRECTORY_MISMATCH));

    if (!settings.backup_spaces.empty()) {
        const BackupSpace& first = settings.backup_spaces.front();
        auto resolved = resolve_receiver_backup_space(first.id);
        if (!resolved) return fail(std::move(resolved.error()));
        if (resolved->space.path != first.path) return fail(std::string(BACKUP_SPACE_CHANGED_BEFORE_START));
    }

    const std::string root(trim(settings.backup_root));

    // The backup root is the first space's folder, so that space's receiver may already serve
    // it; its folder lock admits no second receiver, so it answers in place of the default one.
    // The map's lock is released before the default receiver's is taken.
    if (auto sessions = receiver_sessions.lock()) {
        for (auto& [id, handle] : **sessions) {
            if (!handle || !handle->is_running() ||
                !native_receiver::same_path_components(handle->runtime()->backup_root, fs::path(root))) {
                continue;
            }
            auto status = handle->status();  // none once an accept loop has ended: stopped now
            if (status) return record_receiver(*handle, std::move(*status), session_state);
        }
    }

    native_receiver::pairing::NativeDesktopSession session;
    NativeReceiverStatus started;
    {
        auto receiver = receiver_process.lock();
        if (!receiver) return fail(std::string(NATIVE_RECEIVER_LOCK_FAILED));
        std::unique_ptr<NativeReceiverHandle>& holder = **receiver;
        if (!holder) holder = new_desktop_receiver_handle();
        NativeReceiverHandle& handle = *holder;

        const std::optional<NativeReceiverStatus> current = handle.status();
        const std::uint16_t port = current ? current->port : RECEIVER_BASE_PORT;

        auto host = local_lan_host();
        if (!host) return fail(std::move(host.error()));

        auto ensured = handle.ensure(public_base_url(*host, port), port, fs::path(root), desktop_name(),
                                     backup_space_name_from_path(settings.backup_root),
                                     std::string(DEFAULT_RECEIVER_SPACE_ID), settings.archive_rule,
                                     PortRange{.first = RECEIVER_BASE_PORT, .last = RECEIVER_PORT_CEILING});
        if (!ensured) return fail(std::move(ensured.error()));
        auto held_session = handle.desktop_session();
        if (!held_session) return fail(std::move(held_session.error()));
        session = std::move(*held_session);
        started = std::move(*ensured);
        remember_receiver_control_url(started.receiver_url, started.control_url);
    }
    // The default receiver's lock is released before the session's is taken.
    auto remembered = remember_desktop_receiver_session(session_state, session, false);
    if (!remembered) return fail(std::move(remembered.error()));
    return started;
}

void stop_default_receiver(DefaultReceiver* receiver) {
    if (receiver == nullptr) return;
    if (auto held = receiver->lock(); held && **held) (**held)->stop();
}

void stop_space_receivers(BackupSpaceReceiverSessions* sessions) {
    if (sessions == nullptr) return;
    auto held = sessions->lock();
    if (!held) return;
    for (auto& [space_id, handle] : **held) {
        if (handle) handle->stop();
    }
}

void stop_every_receiver(DefaultReceiver* receiver, BackupSpaceReceiverSessions* sessions) {
    stop_default_receiver(receiver);
    stop_space_receivers(sessions);
}

}  // namespace kestrova::desktop
