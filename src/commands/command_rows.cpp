// The table's rows, one declaration each, with the argument records they take. Commands whose
// bodies are still to come have no row: the shell answers them as unknown commands.

#include <optional>
#include <string>
#include <vector>

#include "commands/command_row.hpp"
#include "commands/kestrova_downloads.hpp"
#include "desktop/folders/backup_directory_access.hpp"
#include "desktop/folders/filesystem_opening.hpp"
#include "desktop/receivers/backup_space_receivers.hpp"
#include "desktop/receivers/desktop_authorization.hpp"
#include "desktop/receivers/receiver_reset.hpp"
#include "desktop/save_desktop_settings.hpp"
#include "desktop/status/backup_space_local_status.hpp"
#include "desktop/status/desktop_status.hpp"
#include "desktop/status/pairing_metadata.hpp"
#include "platform/settings_panes.hpp"
#include "settings/desktop_settings.hpp"

namespace kestrova::commands {
namespace {

using desktop::BackupSpaceReceiverSessions;
using desktop::DefaultReceiver;
using desktop::ReceiverSession;
using json::field;

// ---- argument records ---------------------------------------------------------------------

struct SaveSettingsArguments {
    settings::DesktopSettings settings;
    std::optional<std::vector<std::string>> known_backup_space_ids;
};
constexpr auto json_record(std::type_identity<SaveSettingsArguments>) {
    using T = SaveSettingsArguments;
    return json::record<T>("SaveSettingsArguments", field("settings", &T::settings),
                           field("knownBackupSpaceIds", &T::known_backup_space_ids));
}

struct ChooseDirectoryArguments {
    std::optional<std::string> title;
    std::optional<std::string> space_id;
};
constexpr auto json_record(std::type_identity<ChooseDirectoryArguments>) {
    using T = ChooseDirectoryArguments;
    return json::record<T>("ChooseDirectoryArguments", field("title", &T::title), field("spaceId", &T::space_id));
}

struct LocalReceiverArguments {
    std::string backup_root;
    bool directory_opened = false;
};
constexpr auto json_record(std::type_identity<LocalReceiverArguments>) {
    using T = LocalReceiverArguments;
    return json::record<T>("LocalReceiverArguments", field("backupRoot", &T::backup_root),
                           field("directoryOpened", &T::directory_opened));
}

struct SpaceArguments {
    std::string space_id;
};
constexpr auto json_record(std::type_identity<SpaceArguments>) {
    return json::record<SpaceArguments>("SpaceArguments", field("spaceId", &SpaceArguments::space_id));
}

struct InvitationArguments {
    std::string space_id;
    bool active = false;
};
constexpr auto json_record(std::type_identity<InvitationArguments>) {
    using T = InvitationArguments;
    return json::record<T>("InvitationArguments", field("spaceId", &T::space_id), field("active", &T::active));
}

struct BaseUrlArguments {
    std::string base_url;
};
constexpr auto json_record(std::type_identity<BaseUrlArguments>) {
    return json::record<BaseUrlArguments>("BaseUrlArguments", field("baseUrl", &BaseUrlArguments::base_url));
}

struct DeviceAccessArguments {
    std::string space_id;
    std::string client_device_id;
};
constexpr auto json_record(std::type_identity<DeviceAccessArguments>) {
    using T = DeviceAccessArguments;
    return json::record<T>("DeviceAccessArguments", field("spaceId", &T::space_id),
                           field("clientDeviceId", &T::client_device_id));
}

struct GrantAccessArguments {
    std::string space_id;
    std::string client_device_id;
    std::optional<std::string> picker_title;
};
constexpr auto json_record(std::type_identity<GrantAccessArguments>) {
    using T = GrantAccessArguments;
    return json::record<T>("GrantAccessArguments", field("spaceId", &T::space_id),
                           field("clientDeviceId", &T::client_device_id), field("pickerTitle", &T::picker_title));
}

struct PathArguments {
    std::string path;
};
constexpr auto json_record(std::type_identity<PathArguments>) {
    return json::record<PathArguments>("PathArguments", field("path", &PathArguments::path));
}

struct PanelArguments {
    std::string panel;
};
constexpr auto json_record(std::type_identity<PanelArguments>) {
    return json::record<PanelArguments>("PanelArguments", field("panel", &PanelArguments::panel));
}

// ---- the rows -----------------------------------------------------------------------------

using enum CommandMode;

constexpr CommandRow ROWS[] = {
    row("desktop_name", sync, [](const NoArguments&) { return desktop::desktop_name(); }),
    row("desktop_status", sync,
        [](const NoArguments&, ReceiverSession& state) { return desktop::desktop_status(state); }),
    blocking_row(
        "desktop_settings", [](const NoArguments&) { return settings::desktop_settings(); },
        settings::desktop_settings_task_failure),
    row("save_desktop_settings", sync,
        [](const SaveSettingsArguments& a, platform::LoginItems& login_items, DefaultReceiver& receiver_process,
           BackupSpaceReceiverSessions& receiver_sessions) {
            return desktop::save_desktop_settings(a.settings, a.known_backup_space_ids, login_items,
                                                  receiver_process, receiver_sessions);
        }),
    row("choose_backup_directory", async,
        [](const ChooseDirectoryArguments& a, desktop::FolderPicker& picker) {
            return desktop::choose_backup_directory(picker, a.title, a.space_id);
        }),
    row("reset_receiver_for_backup_directory_change", sync,
        [](const NoArguments&, DefaultReceiver& receiver_process, ReceiverSession& session_state) {
            return desktop::reset_receiver_for_backup_directory_change(receiver_process, session_state);
        }),
    row("ensure_local_receiver", sync,
        [](const LocalReceiverArguments& a, DefaultReceiver& receiver_process, ReceiverSession& session_state,
           BackupSpaceReceiverSessions& receiver_sessions) {
            return desktop::ensure_local_receiver(a.backup_root, a.directory_opened, receiver_process,
                                                  session_state, receiver_sessions);
        }),
    row("ensure_backup_space_receiver", sync,
        [](const SpaceArguments& a, BackupSpaceReceiverSessions& receiver_sessions, ReceiverSession& session_state,
           desktop::TrayReceiverRuntime& tray_runtime) {
            return desktop::ensure_backup_space_receiver(a.space_id, receiver_sessions, session_state, tray_runtime);
        }),
    row("remove_backup_space_receiver_session", sync,
        [](const SpaceArguments& a, BackupSpaceReceiverSessions& receiver_sessions) {
            return desktop::remove_backup_space_receiver_session(a.space_id, receiver_sessions);
        }),
    row("authorize_backup_space_desktop", sync,
        [](const SpaceArguments& a, BackupSpaceReceiverSessions& receiver_sessions, ReceiverSession& session_state) {
            return desktop::authorize_backup_space_desktop(a.space_id, receiver_sessions, session_state);
        }),
    blocking_row(
        "backup_space_local_statuses",
        [](const NoArguments&, BackupSpaceReceiverSessions& receiver_sessions) {
            return desktop::backup_space_local_statuses(receiver_sessions);
        },
        desktop::backup_space_local_statuses_task_failure),
    row("refresh_backup_space_pairing", sync,
        [](const SpaceArguments& a, BackupSpaceReceiverSessions& receiver_sessions) {
            return desktop::refresh_backup_space_pairing(a.space_id, receiver_sessions);
        }),
    row("set_backup_space_pairing_invitation", sync,
        [](const InvitationArguments& a, BackupSpaceReceiverSessions& receiver_sessions) {
            return desktop::set_backup_space_pairing_invitation(a.space_id, a.active, receiver_sessions);
        }),
    row("receiver_pairing_metadata", sync,
        [](const BaseUrlArguments& a, BackupSpaceReceiverSessions& receiver_sessions, DefaultReceiver& receiver) {
            return desktop::receiver_pairing_metadata(a.base_url, receiver_sessions, receiver);
        }),
    row("get_backup_directory_access", sync,
        [](const DeviceAccessArguments& a, BackupSpaceReceiverSessions& receiver_sessions) {
            return desktop::get_backup_directory_access(receiver_sessions, a.space_id, a.client_device_id);
        }),
    row("grant_backup_directory_access", async,
        [](const GrantAccessArguments& a, desktop::FolderPicker& picker,
           BackupSpaceReceiverSessions& receiver_sessions) {
            return desktop::grant_backup_directory_access(receiver_sessions, picker, a.space_id, a.client_device_id,
                                                          a.picker_title);
        }),
    row("revoke_backup_directory_access", sync,
        [](const DeviceAccessArguments& a, BackupSpaceReceiverSessions& receiver_sessions) {
            return desktop::revoke_backup_directory_access(receiver_sessions, a.space_id, a.client_device_id);
        }),
    row("open_filesystem_path", sync,
        [](const PathArguments& a, ReceiverSession& state, platform::SystemLauncher& launcher) {
            return desktop::open_filesystem_path(a.path, state, launcher);
        }),
    row("open_filesystem_file", sync,
        [](const PathArguments& a, ReceiverSession& state, platform::SystemLauncher& launcher) {
            return desktop::open_filesystem_file(a.path, state, launcher);
        }),
    row("reveal_filesystem_file", sync,
        [](const PathArguments& a, ReceiverSession& state, platform::SystemLauncher& launcher) {
            return desktop::reveal_filesystem_file(a.path, state, launcher);
        }),
    row("open_platform_settings", sync,
        [](const PanelArguments& a, platform::SystemLauncher& launcher) {
            return platform::open_platform_settings(a.panel, launcher);
        }),
    row("open_kestrova_downloads", sync,
        [](const NoArguments&, platform::SystemLauncher& launcher) { return open_kestrova_downloads(launcher); }),
};

}  // namespace

std::span<const CommandRow> command_rows() { return ROWS; }

}  // namespace kestrova::commands
