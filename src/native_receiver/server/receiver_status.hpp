#pragma once
// What the desktop shows of a running receiver: where it listens, which backup space it
// serves, which phone is paired and whether it is connected, the resource totals and what is
// moving right now. Built from a snapshot of the core, taken under the core mutex from the
// ledger's running figures (nothing is recounted, nothing touches the disk), and from the
// runtime's own fixed fields, read without a lock.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json_record.hpp"
#include "native_receiver/core/receiver_core.hpp"
#include "native_receiver/records/resource.hpp"

namespace kestrova::native_receiver {

inline constexpr std::uint8_t RECEIVER_STATUS_PROTOCOL_VERSION = 2;
inline constexpr std::size_t STATUS_ACTIVE_RESOURCE_ROWS = 12;
inline constexpr std::chrono::seconds DEVICE_CONNECTED_WINDOW{120};

// The figures of a status, declared once: the receiver's own status, the core's snapshot it is
// made of and the desktop's status of a backup space all derive from them and write them at
// their own level (json::flatten), each with its other keys placed among them.

// The paired phone a status reports, and how many there are.
struct DeviceFigures {
    std::uint64_t device_count = 0;  // paired devices other than the desktop session
    bool device_connected = false;
    std::optional<std::string> device_id;
    std::optional<std::string> device_name;
    std::optional<nlohmann::json> device_info;
    std::optional<std::string> device_last_seen_at;

    bool operator==(const DeviceFigures&) const = default;
};

constexpr auto json_record(std::type_identity<DeviceFigures>) {
    using T = DeviceFigures;
    using json::field;
    return json::record<T>("DeviceFigures", field("device_count", &T::device_count),
                           field("device_connected", &T::device_connected), field("device_id", &T::device_id),
                           field("device_name", &T::device_name), field("device_info", &T::device_info),
                           field("device_last_seen_at", &T::device_last_seen_at));
}

// The resource totals and what is moving right now.
struct TransferFigures {
    std::uint64_t resource_count = 0;
    std::uint64_t verified_resource_count = 0;
    std::uint64_t verified_bytes = 0;
    std::uint64_t pending_resource_count = 0;
    std::uint64_t uploading_resource_count = 0;
    std::uint64_t failed_resource_count = 0;
    std::uint64_t audit_failed_resource_count = 0;
    std::uint64_t received_bytes = 0;  // raw sum over every resource
    std::uint64_t total_bytes = 0;
    std::optional<std::string> active_resource_name;
    std::uint64_t active_resource_received_bytes = 0;
    std::uint64_t active_resource_total_bytes = 0;
    double active_resource_bytes_per_second = 0.0;  // receiver-wide speed, not the resource's
    std::optional<std::string> active_resource_started_at;
    std::optional<std::string> active_resource_updated_at;
    std::vector<NativeReceiverTransferResource> active_resources;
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

    bool operator==(const TransferFigures&) const = default;
};

constexpr auto json_record(std::type_identity<TransferFigures>) {
    using T = TransferFigures;
    using json::field;
    return json::record<T>(
        "TransferFigures", field("resource_count", &T::resource_count),
        field("verified_resource_count", &T::verified_resource_count), field("verified_bytes", &T::verified_bytes),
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
        field("latest_upload_at", &T::latest_upload_at));
}

// The part of the status that comes from the core.
struct NativeReceiverStatusSnapshot : DeviceFigures, TransferFigures {
    bool operator==(const NativeReceiverStatusSnapshot&) const = default;
};

// The core mutex is held by the caller. `now` decides whether the reported phone is connected.
NativeReceiverStatusSnapshot status_snapshot(const NativeReceiverCore& core,
                                             MonotonicInstant now = std::chrono::steady_clock::now());
// Takes the core mutex for the snapshot; a poisoned mutex gives the empty snapshot.
NativeReceiverStatusSnapshot status_snapshot(NativeReceiverCoreMutex& core);

// The runtime's fixed fields that the status reports.
struct NativeReceiverStatusSource {
    std::string base_url;
    std::uint16_t port = 0;  // the public port
    std::string tls_public_key_sha256;
    MonotonicInstant started_at{};
    std::filesystem::path backup_root;
    std::string desktop_name;
    std::string backup_space_name;
    std::optional<std::string> backup_space_id;
    std::string control_url;
};

struct NativeReceiverStatus : NativeReceiverStatusSnapshot {
    std::string receiver_url;
    std::uint16_t port = 0;
    std::uint8_t protocol_version = RECEIVER_STATUS_PROTOCOL_VERSION;
    std::string tls_public_key_sha256;
    std::uint64_t uptime_seconds = 0;
    std::string backup_root;  // invalid UTF-8 shown as U+FFFD
    std::string desktop_name;
    std::string backup_space_name;
    std::optional<std::string> backup_space_id;
    bool running = true;
    std::optional<std::uint32_t> pid;  // always none
    std::optional<std::string> device_folder_name;  // always none
    // For the desktop only; never written to JSON.
    std::string control_url;

    bool operator==(const NativeReceiverStatus&) const = default;
};

constexpr auto json_record(std::type_identity<NativeReceiverStatus>) {
    using T = NativeReceiverStatus;
    using json::field;
    using json::flatten;
    return json::record<T>(
        "NativeReceiverStatus", field("receiver_url", &T::receiver_url), field("port", &T::port),
        field("protocol_version", &T::protocol_version), field("tls_public_key_sha256", &T::tls_public_key_sha256),
        field("uptime_seconds", &T::uptime_seconds), field("backup_root", &T::backup_root),
        field("desktop_name", &T::desktop_name), field("backup_space_name", &T::backup_space_name),
        field("backup_space_id", &T::backup_space_id), field("running", &T::running), field("pid", &T::pid),
        flatten<DeviceFigures>().until("device_info"), field("device_folder_name", &T::device_folder_name),
        flatten<DeviceFigures>().from("device_last_seen_at"), flatten<TransferFigures>());
}

// The runtime's fields and the core's snapshot; `now` gives the uptime.
NativeReceiverStatus receiver_status(const NativeReceiverStatusSource& runtime, NativeReceiverStatusSnapshot snapshot,
                                     MonotonicInstant now = std::chrono::steady_clock::now());
// The same with a snapshot taken now under the core mutex. Never fails.
NativeReceiverStatus receiver_status(const NativeReceiverStatusSource& runtime, NativeReceiverCoreMutex& core);

// Compact JSON, keys in field order, absent values as null, without control_url.
std::string write_json(const NativeReceiverStatus& status);
// The untyped value (keys in byte order), for answers built as JSON values.
nlohmann::json json_value(const NativeReceiverStatus& status);

}  // namespace kestrova::native_receiver
