#pragma once
// Starting, reusing, moving and stopping the desktop's in-process receivers: one per configured
// backup space (kept in BackupSpaceReceiverSessions under the space's id) and the default
// receiver of the confirmed backup root. After every start or move the receiver's loopback
// control URL and its desktop session are recorded, so the desktop's later requests reach it
// with a valid token.
//
// Lock order: the tray state, then the settings write lock (taken and released inside
// resolve_receiver_backup_space), then either the map or the default receiver (never both),
// then the receiver's own locks, then the control-URL registry or the receiver session, one at
// a time. A space receiver's start runs with the tray state and the map held, so concurrent
// starts, removals and status collections wait for it.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/poisonable.hpp"
#include "common/result.hpp"
#include "desktop/receivers/receiver_session.hpp"
#include "native_receiver/server/receiver_handle.hpp"
#include "native_receiver/server/receiver_status.hpp"
#include "settings/desktop_settings.hpp"

namespace kestrova::desktop {

// The ports the desktop's receivers listen on, both ends included.
inline constexpr std::uint16_t RECEIVER_BASE_PORT = 8765;
inline constexpr std::uint16_t RECEIVER_PORT_CEILING = 8795;

// The name the desktop gives itself: to its receivers, and on the dashboard.
inline constexpr std::string_view DESKTOP_NAME = "Kestrova Desktop";

// The space id the default receiver runs under.
inline constexpr std::string_view DEFAULT_RECEIVER_SPACE_ID = "legacy-default";

inline constexpr std::string_view RECEIVING_PAUSED_FROM_TRAY =
    "receiving is paused from the system tray; resume receiving before starting a backup space";
inline constexpr std::string_view TOO_MANY_BACKUP_SPACES_FOR_PORTS = "too many backup spaces for the receiver port range";
inline constexpr std::string_view BACKUP_ROOT_NOT_CONFIRMED =
    "choose and confirm a backup directory before starting the receiver";
inline constexpr std::string_view BACKUP_DIRECTORY_NOT_OPENED = "open the backup directory before starting the receiver";
inline constexpr std::string_view BACKUP_DIRECTORY_MISMATCH = "selected backup directory does not match confirmed settings";
inline constexpr std::string_view BACKUP_SPACE_CHANGED_BEFORE_START = "backup space changed before starting the receiver";

// The answers when a lock of the state below is poisoned, worded as each command has always
// worded them: the tray state; the space receivers' map (the folder-access commands say
// "Receiver lock failed"); the default receiver (the pairing metadata says "receiver lock
// failed").
inline constexpr std::string_view TRAY_RECEIVER_STATE_LOCK_FAILED = "tray receiver state lock failed";
inline constexpr std::string_view BACKUP_SPACE_RECEIVER_SESSION_LOCK_FAILED =
    "backup space receiver session lock failed";
inline constexpr std::string_view RECEIVER_SESSIONS_LOCK_FAILED = "Receiver lock failed";
inline constexpr std::string_view NATIVE_RECEIVER_LOCK_FAILED = "native receiver lock failed";
inline constexpr std::string_view PAIRING_RECEIVER_LOCK_FAILED = "receiver lock failed";

// The desktop's receiver handles as managed state: the default receiver, and one receiver per
// backup space keyed by the space's id.
//
// The receiver of the confirmed backup root; not one of the space receivers.
using DefaultReceiver = Poisonable<std::unique_ptr<native_receiver::NativeReceiverHandle>>;
// An entry stays after its receiver stopped; only removing the space's session drops it.
using BackupSpaceReceiverSessions =
    Poisonable<std::map<std::string, std::unique_ptr<native_receiver::NativeReceiverHandle>>>;

// Receiving paused from the tray, as managed state behind the tray mutex. While paused no
// backup-space receiver is started; resuming restarts exactly the receivers the pause stopped.
struct TrayReceiverRuntimeState {
    // Ids of the backup spaces whose receivers the last pause stopped, ascending by byte order.
    std::vector<std::string> stopped_space_ids;
    bool paused = false;
};

using TrayReceiverRuntime = Poisonable<TrayReceiverRuntimeState>;

// What the application's exit does to the receivers: stops the default receiver, then every
// backup-space receiver (whose entries stay), taking their locks one after the other. A null
// view or a poisoned lock skips its receivers (their handles still stop when they are
// destroyed). Repeating it does nothing.
void stop_default_receiver(DefaultReceiver* receiver);
void stop_space_receivers(BackupSpaceReceiverSessions* sessions);
void stop_every_receiver(DefaultReceiver* receiver, BackupSpaceReceiverSessions* sessions);

// A stopped handle as the desktop runs its receivers: the full route table, the system's
// Bonjour name. Every space's entry is made by it at the space's first start.
std::unique_ptr<native_receiver::NativeReceiverHandle> new_desktop_receiver_handle();

// "Kestrova Desktop".
std::string desktop_name();

// 8765 plus the position of the first space whose id equals `space_id` exactly, so the first 31
// spaces each have their own port. Errors: "backup space is not configured", "too many backup
// spaces for the receiver port range", "backup space receiver port {} is outside 8765-8795".
Result<std::uint16_t> preferred_receiver_port_for_space(const std::vector<settings::BackupSpace>& spaces,
                                                        std::string_view space_id);

// The ports a space receiver falls back to when its own is taken: above the preferred ports of
// all configured spaces, so it never takes another space's port; empty from 31 spaces on.
native_receiver::PortRange backup_space_fallback_ports(std::size_t configured_spaces);

struct ResolvedBackupSpace {
    settings::DesktopSettings settings;  // as stored, with a volume identity read just now filled in
    settings::BackupSpace space;
};

// The space with exactly this id, checked for use under the settings write lock: its folder
// exists, lies on its recorded volume and is writable. A space without a recorded volume gets
// the identity read now, written to the settings file when there is one.
Result<ResolvedBackupSpace> resolve_receiver_backup_space(std::string_view space_id);

// Starts or reuses the space's receiver and records its control URL, desktop session (without
// taking the session from another space) and folder. With a LAN host (the background pass) a
// receiver already running at that host is left alone, and one whose address changed is moved
// without a restart. Refused while receiving is paused from the tray, also when it runs.
// A default receiver (when given) serving the space's folder is stopped so the space's own can
// start there; that one then answers for the backup root (see ensure_local_receiver).
Result<native_receiver::NativeReceiverStatus> ensure_backup_space_receiver_at(
    std::string_view space_id, BackupSpaceReceiverSessions& receiver_sessions, ReceiverSession& session_state,
    TrayReceiverRuntime& tray_runtime, DefaultReceiver* default_receiver, const std::optional<std::string>& lan_host);

// The command: the same without a LAN host, so the host is looked up now.
Result<native_receiver::NativeReceiverStatus> ensure_backup_space_receiver(std::string_view space_id,
                                                                           BackupSpaceReceiverSessions& receiver_sessions,
                                                                           ReceiverSession& session_state,
                                                                           TrayReceiverRuntime& tray_runtime,
                                                                           DefaultReceiver& default_receiver);

// Stops and forgets the receiver under the trimmed id; no entry is no error. The session and the
// remembered control URLs stay.
Status remove_backup_space_receiver_session(std::string_view space_id, BackupSpaceReceiverSessions& receiver_sessions);

// The status of every running space receiver, by space id. The caller holds the map's lock; a
// receiver whose accept loop ended is stopped here and left out.
std::map<std::string, native_receiver::NativeReceiverStatus> prepare_background_receivers(
    std::map<std::string, std::unique_ptr<native_receiver::NativeReceiverHandle>>& receivers);

// The command that starts or reuses the default receiver for the confirmed backup root. Its
// session is recorded without replacing another space's; the allowed roots stay as they are.
// When a backup space's running receiver already serves the root (the first space's folder is
// the root), that receiver's status is the answer and no default receiver is started; a
// poisoned map lock only skips that look.
Result<native_receiver::NativeReceiverStatus> ensure_local_receiver(std::string_view backup_root,
                                                                    bool directory_opened,
                                                                    DefaultReceiver& receiver_process,
                                                                    ReceiverSession& session_state,
                                                                    BackupSpaceReceiverSessions& receiver_sessions);

}  // namespace kestrova::desktop
