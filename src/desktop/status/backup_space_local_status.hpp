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

// The device and transfer figures are the receiver status's own (receiver_status.hpp), filled
// from the folder's store or taken from the running receiver.
struct BackupSpaceLocalStatus : native_receiver::NativeReceiverStatusSnapshot {
    std::string id;
    std::string name;
    std::string path;
    bool path_exists = false;
    bool path_is_directory = false;
    bool backup_volume_mismatch = false;
    bool backup_volume_unmounted = false;
    std::optional<std::string> device_model;
    std::optional<std::string> device_model_identifier;
    std::optional<std::string> device_system_label;
    std::optional<std::string> device_folder_name;  // always none
    std::optional<std::uint64_t> backup_volume_capacity_bytes;
    std::optional<std::uint64_t> backup_volume_available_bytes;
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
    using json::flatten;
    using native_receiver::DeviceFigures;
    using native_receiver::TransferFigures;
    return json::record<T>(
        "BackupSpaceLocalStatus", field("id", &T::id), field("name", &T::name), field("path", &T::path),
        field("path_exists", &T::path_exists), field("path_is_directory", &T::path_is_directory),
        field("backup_volume_mismatch", &T::backup_volume_mismatch),
        field("backup_volume_unmounted", &T::backup_volume_unmounted), flatten<DeviceFigures>().until("device_info"),
        field("device_model", &T::device_model), field("device_model_identifier", &T::device_model_identifier),
        field("device_system_label", &T::device_system_label),
        field("device_folder_name", &T::device_folder_name), flatten<DeviceFigures>().from("device_last_seen_at"),
        flatten<TransferFigures>().until("verified_bytes"),
        field("backup_volume_capacity_bytes", &T::backup_volume_capacity_bytes),
        field("backup_volume_available_bytes", &T::backup_volume_available_bytes),
        flatten<TransferFigures>().from("pending_resource_count"), field("receiver_url", &T::receiver_url),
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
