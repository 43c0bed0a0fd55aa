// The table's rows, one declaration each, with the argument records they take. The commands
// whose bodies need the application itself are its own rows (app/application_rows.hpp).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "commands/command_row.hpp"
#include "commands/kestrova_downloads.hpp"
#include "common/library_listing_filters.hpp"
#include "desktop/diagnostics/backup_space_log_export.hpp"
#include "desktop/diagnostics/backup_space_recent_logs.hpp"
#include "desktop/diagnostics/log_storage_commands.hpp"
#include "desktop/diagnostics/network_performance_check.hpp"
#include "desktop/diagnostics/receiver_diagnostics_export.hpp"
#include "desktop/folders/backup_directory_access.hpp"
#include "desktop/folders/filesystem_opening.hpp"
#include "desktop/library/backup_space_device_revocation.hpp"
#include "desktop/library/library_commands.hpp"
#include "desktop/library/resource_thumbnail.hpp"
#include "desktop/library/video_preview_source.hpp"
#include "desktop/receivers/backup_space_receivers.hpp"
#include "desktop/receivers/desktop_authorization.hpp"
#include "desktop/receivers/library_query.hpp"
#include "desktop/receivers/receiver_probe.hpp"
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
    // None and an empty list are different inputs: an absent or null key leaves this unset, while
    // [] gives a list with no ids. The save body receives the optional as it is, so don't collapse
    // the two on the way.
    std::optional<std::vector<std::string>> known_backup_space_ids;
};
// The std::type_identity tag carries only the type, so the description can be picked by overload
// without building a record. The strings are the keys the page sends and the member pointers say
// where each value lands. Renaming a C++ member is therefore free, while changing a key breaks the
// page's calls. The other records here follow the same pattern.
constexpr auto json_record(std::type_identity<SaveSettingsArguments>) {
    using T = SaveSettingsArguments;
    return json::record<T>("SaveSettingsArguments", field("settings", &T::settings),
                           field("knownBackupSpaceIds", &T::known_backup_space_ids));
}

// Both keys may be left out, so {} is a valid call and reaches the body with two unset optionals.
// Making either one a plain string would turn such a call into a missing key rejection.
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
    // The initializer gives a record built in C++ a definite value. The flag travels next to the
    // root path because ensure_local_receiver takes both in one call.
    bool directory_opened = false;
};
constexpr auto json_record(std::type_identity<LocalReceiverArguments>) {
    using T = LocalReceiverArguments;
    return json::record<T>("LocalReceiverArguments", field("backupRoot", &T::backup_root),
                           field("directoryOpened", &T::directory_opened));
}

// Shared by several rows that need nothing but a space id. A field added here changes the
// arguments of all those commands at once, so a command that needs more gets its own record, as
// InvitationArguments does.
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

// Serves the revocation of a device and also the reading and revoking of directory access.
// Granting needs a picker title as well and so has a separate record.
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
    // Unset when the page sends no title. The body gets the optional itself, so a missing title
    // stays distinct from an empty one.
    std::optional<std::string> picker_title;
};
constexpr auto json_record(std::type_identity<GrantAccessArguments>) {
    using T = GrantAccessArguments;
    return json::record<T>("GrantAccessArguments", field("spaceId", &T::space_id),
                           field("clientDeviceId", &T::client_device_id), field("pickerTitle", &T::picker_title));
}

// The path is plain text from the page and this record checks nothing about it beyond its JSON
// kind. The three rows that open or reveal files hand it on together with the receiver session.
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

// The library view's listing takes the filters with its cursor; the diagnostics bundle takes
// them as they are.
struct LibraryResourcesArguments : LibraryListingFilters {
    std::string base_url;
    std::optional<std::string> cursor;

    // Splits the flat record into the query's two parts. The cast selects the inherited filter
    // part alone, which leaves base_url out; that goes to the receiver call as a separate
    // argument. Designated initializers have to follow the declaration order of
    // LibraryResourceQuery, so reordering its members breaks this line.
    desktop::LibraryResourceQuery listing() const {
        return {.filters = static_cast<const LibraryListingFilters&>(*this), .cursor = cursor};
    }
};
constexpr auto json_record(std::type_identity<LibraryResourcesArguments>) {
    using T = LibraryResourcesArguments;
    // Flattening puts the filter keys on the same level as baseUrl and cursor instead of under a
    // nested object. A filter key must therefore not share a name with either of them. A filter
    // added to LibraryListingFilters and its JSON description reaches this command and the
    // diagnostics export without an edit here.
    return json::record<T>("LibraryResourcesArguments", field("baseUrl", &T::base_url),
                           json::flatten<LibraryListingFilters>(), field("cursor", &T::cursor));
}

struct DiagnosticsExportArguments : LibraryListingFilters {
    std::string base_url;

    // Unlike listing(), the address goes inside the request, because the export body takes one
    // request object plus the session. There is no cursor to pass on: the export is described by
    // its filters alone.
    desktop::ReceiverDiagnosticsRequest request() const {
        return {.base_url = base_url, .filters = static_cast<const LibraryListingFilters&>(*this)};
    }
};
constexpr auto json_record(std::type_identity<DiagnosticsExportArguments>) {
    using T = DiagnosticsExportArguments;
    return json::record<T>("DiagnosticsExportArguments", field("baseUrl", &T::base_url),
                           json::flatten<LibraryListingFilters>());
}

struct ReceiverDeviceArguments {
    std::string base_url;
    std::string client_device_id;
};
constexpr auto json_record(std::type_identity<ReceiverDeviceArguments>) {
    using T = ReceiverDeviceArguments;
    return json::record<T>("ReceiverDeviceArguments", field("baseUrl", &T::base_url),
                           field("clientDeviceId", &T::client_device_id));
}

struct CleanupEventsArguments {
    std::string base_url;
    std::optional<std::string> device_id;
    // Kept optional so that an omitted limit is not confused with 0. With {"baseUrl": u, "limit":
    // 20} the body sees limit 20 and no offset, and what an unset value means is decided there and
    // not in this record.
    std::optional<std::uint32_t> limit;
    std::optional<std::uint32_t> offset;
};
constexpr auto json_record(std::type_identity<CleanupEventsArguments>) {
    using T = CleanupEventsArguments;
    return json::record<T>("CleanupEventsArguments", field("baseUrl", &T::base_url), field("deviceId", &T::device_id),
                           field("limit", &T::limit), field("offset", &T::offset));
}

// One record covers several kinds of audit call, told apart by which optionals are set. For
// example, {"baseUrl": u, "limit": 50} leaves offset, audit_id and cancel unset, while {"baseUrl":
// u, "auditId": "a", "cancel": true} sets only the last two.
struct LibraryAuditArguments {
    std::string base_url;
    std::optional<std::uint32_t> limit;
    std::optional<std::uint32_t> offset;
    std::optional<std::string> audit_id;
    // Three states reach the body: unset, false and true. A plain bool would merge the first two.
    std::optional<bool> cancel;
};
constexpr auto json_record(std::type_identity<LibraryAuditArguments>) {
    using T = LibraryAuditArguments;
    return json::record<T>("LibraryAuditArguments", field("baseUrl", &T::base_url), field("limit", &T::limit),
                           field("offset", &T::offset), field("auditId", &T::audit_id), field("cancel", &T::cancel));
}

struct ResourceAuditArguments {
    std::string base_url;
    std::string upload_id;
    // Both ids are strings, so giving one in place of the other passes the JSON reader. Only the
    // key names keep them apart.
    std::string resource_id;
};
constexpr auto json_record(std::type_identity<ResourceAuditArguments>) {
    using T = ResourceAuditArguments;
    return json::record<T>("ResourceAuditArguments", field("baseUrl", &T::base_url), field("uploadId", &T::upload_id),
                           field("resourceId", &T::resource_id));
}

struct ThumbnailArguments {
    std::string resource_id;
    std::string final_path;
    std::optional<std::string> media_type;
    // Optional like media_type, so a caller that sends only resourceId and finalPath is accepted
    // and the thumbnail body receives two unset values.
    std::optional<bool> expanded;
};
constexpr auto json_record(std::type_identity<ThumbnailArguments>) {
    using T = ThumbnailArguments;
    return json::record<T>("ThumbnailArguments", field("resourceId", &T::resource_id),
                           field("finalPath", &T::final_path), field("mediaType", &T::media_type),
                           field("expanded", &T::expanded));
}

struct VideoPreviewArguments {
    std::string base_url;
    std::string resource_id;
};
constexpr auto json_record(std::type_identity<VideoPreviewArguments>) {
    using T = VideoPreviewArguments;
    return json::record<T>("VideoPreviewArguments", field("baseUrl", &T::base_url),
                           field("resourceId", &T::resource_id));
}

// ---- the rows -----------------------------------------------------------------------------

using enum CommandMode;

// The names are what the page invokes, matched exactly, and the lookup stops at the first match,
// so a second row with the same name would never run. CommandRow has plain function pointers and
// no place for captured state, which is why the bodies get everything through their parameters.
// Those parameters also set the order of checks: JSON arguments first, then state and seams, so
// bad arguments are reported before a missing picker.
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
            // The optional id list goes through whole, so the callee can still tell "not sent"
            // from "none". The login items and both receiver objects come from the managed state
            // and not from the page.
            return desktop::save_desktop_settings(a.settings, a.known_backup_space_ids, login_items,
                                                  receiver_process, receiver_sessions);
        }),
    row("choose_backup_directory", async,
        [](const ChooseDirectoryArguments& a, desktop::FolderPicker& picker) {
            // The row is async because a folder picker waits for the user: the body then runs on a
            // runtime task and leaves the calling thread free. Without a picker in the context the
            // command is rejected before this call.
            return desktop::choose_backup_directory(picker, a.title, a.space_id);
        }),
    row("reset_receiver_for_backup_directory_change", sync,
        [](const NoArguments&, DefaultReceiver& receiver_process, ReceiverSession& session_state) {
            return desktop::reset_receiver_for_backup_directory_change(receiver_process, session_state);
        }),
    row("ensure_local_receiver", sync,
        [](const LocalReceiverArguments& a, DefaultReceiver& receiver_process, ReceiverSession& session_state,
           BackupSpaceReceiverSessions& receiver_sessions) {
            // The single-receiver objects and the per-space sessions are separate pieces of
            // managed state, and this body works with both. As a sync row it runs in turn with the
            // other sync commands, so a slow call here delays the ones invoked after it.
            return desktop::ensure_local_receiver(a.backup_root, a.directory_opened, receiver_process,
                                                  session_state, receiver_sessions);
        }),
    row("ensure_backup_space_receiver", sync,
        [](const SpaceArguments& a, BackupSpaceReceiverSessions& receiver_sessions, ReceiverSession& session_state,
           desktop::TrayReceiverRuntime& tray_runtime, DefaultReceiver& receiver_process) {
            return desktop::ensure_backup_space_receiver(a.space_id, receiver_sessions, session_state, tray_runtime,
                                                         receiver_process);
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
            // This runs on the blocking pool while sync rows may be using the same sessions object
            // on another thread, so that object has to tolerate concurrent use. The function given
            // after the body turns the runtime's reason into the rejection text if the work cannot
            // complete.
            return desktop::backup_space_local_statuses(receiver_sessions);
        },
        desktop::backup_space_local_statuses_task_failure),
    row("receiver_probe", sync, [](const BaseUrlArguments& a) { return desktop::receiver_probe(a.base_url); }),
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
            // Needs both kinds of receiver state because the page identifies the receiver by
            // address here, not by space id.
            return desktop::receiver_pairing_metadata(a.base_url, receiver_sessions, receiver);
        }),
    row("revoke_backup_space_device", sync,
        [](const DeviceAccessArguments& a, BackupSpaceReceiverSessions& receiver_sessions) {
            // Goes by space id and the per-space sessions. The similar receiver_revoke_device row
            // goes by address and uses the ReceiverSession, so the two are not interchangeable.
            return desktop::revoke_backup_space_device(a.space_id, a.client_device_id, receiver_sessions);
        }),
    row("receiver_revoke_device", sync,
        [](const ReceiverDeviceArguments& a, ReceiverSession& state) {
            return desktop::receiver_revoke_device(a.base_url, a.client_device_id, state);
        }),
    row("receiver_devices", sync,
        [](const BaseUrlArguments& a, ReceiverSession& state) { return desktop::receiver_devices(a.base_url, state); }),
    row("receiver_library_summary", sync,
        [](const BaseUrlArguments& a, ReceiverSession& state) {
            return desktop::receiver_library_summary(a.base_url, state);
        }),
    row("receiver_library_resources", sync,
        [](const LibraryResourcesArguments& a, ReceiverSession& state) {
            // The address and the query travel separately: listing() supplies only the filters and
            // the cursor.
            return desktop::receiver_library_resources(a.base_url, a.listing(), state);
        }),
    row("receiver_library_discovery_refresh", sync,
        [](const BaseUrlArguments& a, ReceiverSession& state) {
            return desktop::receiver_library_discovery_refresh(a.base_url, state);
        }),
    row("receiver_library_discovery_cancel", sync,
        [](const BaseUrlArguments& a, ReceiverSession& state) {
            return desktop::receiver_library_discovery_cancel(a.base_url, state);
        }),
    row("receiver_cleanup_events", sync,
        [](const CleanupEventsArguments& a, ReceiverSession& state) {
            return desktop::receiver_cleanup_events(a.base_url, a.device_id, a.limit, a.offset, state);
        }),
    // A page of the audit hashes files for up to 300 s.
    blocking_row(
        "receiver_library_audit",
        [](const LibraryAuditArguments& a, ReceiverSession& state) {
            // As a sync row, a long page of hashing would hold the one sync thread and stall later
            // sync commands. The limit and the offset have the same type, so swapping them here
            // would still compile.
            return desktop::receiver_library_audit(a.base_url, a.limit, a.offset, a.audit_id, a.cancel, state);
        },
        desktop::library_audit_task_failure),
    row("receiver_resource_audit", sync,
        [](const ResourceAuditArguments& a, ReceiverSession& state) {
            return desktop::receiver_resource_audit(a.base_url, a.upload_id, a.resource_id, state);
        }),
    blocking_row(
        "receiver_resource_thumbnail",
        [](const ThumbnailArguments& a, ReceiverSession& state) {
            // The first two arguments are both strings, so their order matters and the compiler
            // won't catch a swap. The two optionals are passed unresolved.
            return desktop::receiver_resource_thumbnail(a.resource_id, a.final_path, a.media_type, a.expanded, state);
        },
        desktop::thumbnail_task_failure),
    blocking_row(
        "receiver_video_preview_source",
        [](const VideoPreviewArguments& a, CallingWindow& window, ReceiverSession& state) {
            // Wraps the window in a callable so the library code can ask for admission without
            // knowing the shell's window type. The reference stays valid past this body only
            // because the context's targets outlive the tasks. The callable runs on a blocking
            // pool thread, and its result is the URL or the shell's error text. A missing window
            // rejects the command earlier, before the receiver is contacted.
            const desktop::VideoPreviewAdmission admit = [&window](const std::filesystem::path& file) {
                return window.admit_video_preview(file);
            };
            return desktop::receiver_video_preview_source(a.base_url, a.resource_id, admit, state);
        },
        desktop::video_preview_task_failure),
    row("get_backup_directory_access", sync,
        [](const DeviceAccessArguments& a, BackupSpaceReceiverSessions& receiver_sessions) {
            return desktop::get_backup_directory_access(receiver_sessions, a.space_id, a.client_device_id);
        }),
    row("grant_backup_directory_access", async,
        [](const GrantAccessArguments& a, desktop::FolderPicker& picker,
           BackupSpaceReceiverSessions& receiver_sessions) {
            // The callee wants the sessions before the picker, the reverse of the parameter list
            // above. The parameter list still governs what is taken first.
            return desktop::grant_backup_directory_access(receiver_sessions, picker, a.space_id, a.client_device_id,
                                                          a.picker_title);
        }),
    row("revoke_backup_directory_access", sync,
        [](const DeviceAccessArguments& a, BackupSpaceReceiverSessions& receiver_sessions) {
            return desktop::revoke_backup_directory_access(receiver_sessions, a.space_id, a.client_device_id);
        }),
    row("open_filesystem_path", sync,
        [](const PathArguments& a, ReceiverSession& state, platform::SystemLauncher& launcher) {
            // A context without a launcher does not reject this command: the system's own launcher
            // is used instead, unlike the picker and the save panel, which have no substitute.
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
    row("kestrova_log_storage_summary", sync,
        [](const NoArguments&) { return desktop::kestrova_log_storage_summary(); }),
    row("clear_kestrova_logs", sync, [](const NoArguments&) { return desktop::clear_kestrova_logs(); }),
    row("backup_space_recent_logs", sync,
        [](const SpaceArguments& a) { return desktop::backup_space_recent_logs(a.space_id); }),
    // Waits on the save panel: a cancel answers null.
    row("export_backup_space_logs", async,
        [](const SpaceArguments& a, desktop::SavePanel& panel) {
            // A missing panel is a rejection with its own text, which the page can tell from the
            // null of a cancel.
            return desktop::export_backup_space_logs(a.space_id, panel);
        }),
    row("receiver_export_diagnostics", sync,
        [](const DiagnosticsExportArguments& a, ReceiverSession& state) {
            // The request is a temporary that lives until this call returns, which is enough
            // because the row is sync and the call is made directly.
            return desktop::receiver_export_diagnostics(a.request(), state);
        }),
    row("network_performance_diagnostics", sync,
        [](const NoArguments&) { return desktop::network_performance_diagnostics(); }),
};

}  // namespace

// The array has internal linkage, so this span is how other files reach it. It is constant data
// with static storage, so the span and pointers to its rows stay valid in tasks that outlast the
// invocation.
std::span<const CommandRow> command_rows() { return ROWS; }

}  // namespace kestrova::commands
