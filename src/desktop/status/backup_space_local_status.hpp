#pragma once
// What the desktop's panel of each backup space shows, read straight from the backup folder
// (its receiver store, its receiver log, its volume) without any request to a receiver, so it
// works while the receiver is stopped or the drive is away. A running receiver's own status is
// merged in: it gives the address and uptime, and its figures replace the folder's when its
// upload is at least as recent.
//
// Nothing is kept between calls. The sessions lock is held only while the running receivers'
// statuses are gathered, never while a folder or store is read.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json_record.hpp"
#include "common/result.hpp"
#include "desktop/receivers/backup_space_receivers.hpp"
#include "native_receiver/records/resource.hpp"
#include "native_receiver/server/receiver_status.hpp"
#include "settings/desktop_settings.hpp"

namespace kestrova::desktop {

// Transfer rows of the latest upload in one status, at most.
inline constexpr std::size_t LOCAL_STATUS_ACTIVE_RESOURCE_ROWS = 12;
// Receiver log lines in one status, at most, and how many are read to find them.
inline constexpr std::size_t LOCAL_STATUS_LOG_LINES = 8;
inline constexpr std::size_t LOCAL_STATUS_LOG_LINES_READ = 160;

struct BackupSpaceLocalStatus {
    std::string id;
    std::string name;
    std::string path;
    bool path_exists = false;
    bool path_is_directory = false;
    bool backup_volume_mismatch = false;
    bool backup_volume_unmounted = false;
    std::uint64_t device_count = 0;
    bool device_connected = false;
    std::optional<std::string> device_id;
    std::optional<std::string> device_name;
    std::optional<nlohmann::json> device_info;
    std::optional<std::string> device_model;
    std::optional<std::string> device_model_identifier;
    std::optional<std::string> device_system_label;
    std::optional<std::string> device_folder_name;  // always none
    std::optional<std::string> device_last_seen_at;
    std::uint64_t resource_count = 0;
    std::uint64_t verified_resource_count = 0;
    std::uint64_t verified_bytes = 0;
    std::optional<std::uint64_t> backup_volume_capacity_bytes;
    std::optional<std::uint64_t> backup_volume_available_bytes;
    std::uint64_t pending_resource_count = 0;
    std::uint64_t uploading_resource_count = 0;
    std::uint64_t failed_resource_count = 0;
    std::uint64_t audit_failed_resource_count = 0;
    std::uint64_t received_bytes = 0;
    std::uint64_t total_bytes = 0;
    std::optional<std::string> active_resource_name;
    std::uint64_t active_resource_received_bytes = 0;
    std::uint64_t active_resource_total_bytes = 0;
    double active_resource_bytes_per_second = 0.0;  // summed over every transferring resource
    std::optional<std::string> active_resource_started_at;
    std::optional<std::string> active_resource_updated_at;
    std::vector<native_receiver::NativeReceiverTransferResource> active_resources;
    std::optional<std::string> active_upload_id;
    std::optional<std::string> active_upload_started_at;
    std::optional<std::string> active_upload_updated_at;
    std::uint64_t active_upload_resource_count = 0;
    std::uint64_t active_upload_completed_resource_count = 0;
    std::uint64_t active_upload_pending_resource_count = 0;
    std::uint64_t active_upload_uploading_resource_count = 0;
    std::uint64_t active_upload_failed_resource_count = 0;
    std::uint64_t active_upload_audit_failed_resource_count = 0;
    std::uint64_t active_upload_received_bytes = 0;  // each resource capped at its size
    std::uint64_t active_upload_total_bytes = 0;
    double active_upload_bytes_per_second = 0.0;
    std::optional<std::string> latest_upload_at;
    std::optional<std::string> receiver_url;
    std::optional<std::uint16_t> receiver_port;
    std::uint64_t receiver_uptime_seconds = 0;
    bool receiver_running = false;
    std::string receiver_log_path;
    std::vector<std::string> receiver_log_lines;  // redacted, oldest first

    bool operator==(const BackupSpaceLocalStatus&) const = default;
};

constexpr auto json_record(std::type_identity<BackupSpaceLocalStatus>) {
    using T = BackupSpaceLocalStatus;
    using json::field;
    return json::record<T>(
        "BackupSpaceLocalStatus", field("id", &T::id), field("name", &T::name), field("path", &T::path),
        field("path_exists", &T::path_exists), field("path_is_directory", &T::path_is_directory),
        field("backup_volume_mismatch", &T::backup_volume_mismatch),
        field("backup_volume_unmounted", &T::backup_volume_unmounted), field("device_count", &T::device_count),
        field("device_connected", &T::device_connected), field("device_id", &T::device_id),
        field("device_name", &T::device_name), field("device_info", &T::device_info),
        field("device_model", &T::device_model), field("device_model_identifier", &T::device_model_identifier),
        field("device_system_label", &T::device_system_label),
        field("device_folder_name", &T::device_folder_name),
        field("device_last_seen_at", &T::device_last_seen_at), field("resource_count", &T::resource_count),
        field("verified_resource_count", &T::verified_resource_count), field("verified_bytes", &T::verified_bytes),
        field("backup_volume_capacity_bytes", &T::backup_volume_capacity_bytes),
        field("backup_volume_available_bytes", &T::backup_volume_available_bytes),
        field("pending_resource_count", &T::pending_resource_count),
        field("uploading_resource_count", &T::uploading_resource_count),
        field("failed_resource_count", &T::failed_resource_count),
        field("audit_failed_resource_count", &T::audit_failed_resource_count),
        field("received_bytes", &T::received_bytes), field("total_bytes", &T::total_bytes),
        field("active_resource_name", &T::active_resource_name),
        field("active_resource_received_bytes", &T::active_resource_received_bytes),
        field("active_resource_total_bytes", &T::active_resource_total_bytes),
        field("active_resource_bytes_per_second", &T::active_resource_bytes_per_second),
        field("active_resource_started_at", &T::active_resource_started_at),
        field("active_resource_updated_at", &T::active_resource_updated_at),
        field("active_resources", &T::active_resources), field("active_upload_id", &T::active_upload_id),
        field("active_upload_started_at", &T::active_upload_started_at),
        field("active_upload_updated_at", &T::active_upload_updated_at),
        field("active_upload_resource_count", &T::active_upload_resource_count),
        field("active_upload_completed_resource_count", &T::active_upload_completed_resource_count),
        field("active_upload_pending_resource_count", &T::active_upload_pending_resource_count),
        field("active_upload_uploading_resource_count", &T::active_upload_uploading_resource_count),
        field("active_upload_failed_resource_count", &T::active_upload_failed_resource_count),
        field("active_upload_audit_failed_resource_count", &T::active_upload_audit_failed_resource_count),
        field("active_upload_received_bytes", &T::active_upload_received_bytes),
        field("active_upload_total_bytes", &T::active_upload_total_bytes),
        field("active_upload_bytes_per_second", &T::active_upload_bytes_per_second),
        field("latest_upload_at", &T::latest_upload_at), field("receiver_url", &T::receiver_url),
        field("receiver_port", &T::receiver_port), field("receiver_uptime_seconds", &T::receiver_uptime_seconds),
        field("receiver_running", &T::receiver_running), field("receiver_log_path", &T::receiver_log_path),
        field("receiver_log_lines", &T::receiver_log_lines));
}

// One space's status. `live` is the status of the space's running receiver, if any; it is
// ignored while the folder is unavailable. An unavailable folder is no error; a store that
// cannot be opened or read is, with the store's text.
Result<BackupSpaceLocalStatus> backup_space_local_status(
    const settings::BackupSpace& space, const std::optional<native_receiver::NativeReceiverStatus>& live);

// Every configured space's status in settings order, each with the live status of the running
// receiver kept under exactly its id. The first space that fails ends the collection with its
// error. A poisoned sessions lock: "backup space receiver session lock failed". A receiver whose
// accept loop has ended is stopped on the way (prepare_background_receivers).
Result<std::vector<BackupSpaceLocalStatus>> collect_backup_space_local_statuses(
    const settings::DesktopSettings& settings, BackupSpaceReceiverSessions& receiver_sessions);

// The command body of `backup_space_local_statuses`: the settings read now (a broken file counts
// as the defaults, so no spaces) and the collection over them. The answer is the list written as
// a JSON array (json::write keeps each record's key order).
Result<std::vector<BackupSpaceLocalStatus>> backup_space_local_statuses(
    BackupSpaceReceiverSessions& receiver_sessions);

// The command's answer when its blocking task fails to complete:
// "unable to read backup space statuses: {}" with the task's error.
std::string backup_space_local_statuses_task_failure(std::string_view task_error);

}  // namespace kestrova::desktop
