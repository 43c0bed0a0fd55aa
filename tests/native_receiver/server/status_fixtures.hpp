/*
 * Builds one status snapshot with its fields filled in, for tests that follow figures through the
 * status code. The numbers run upwards from 1 to 25.5 through the device, resource, nested
 * transfer and upload groups, and the times step one second at a time from 00:00:00 to 00:00:06.
 * An unexpected value in a result therefore names the field it was taken from.
 */
#pragma once
// A snapshot in which every device and transfer figure holds a value of its own, so that a
// figure written, copied or merged in the wrong place shows.

#include <nlohmann/json.hpp>

#include "native_receiver/server/receiver_status.hpp"

namespace kestrova::native_receiver::testing {

inline NativeReceiverStatusSnapshot snapshot_with_every_figure() {
    NativeReceiverStatusSnapshot snapshot;
    snapshot.device_count = 1;
    snapshot.device_connected = true;
    snapshot.device_id = "phone-1";
    snapshot.device_name = "Alice's iPhone";
    snapshot.device_info = nlohmann::json{{"model", "iPhone"}};
    snapshot.device_last_seen_at = "2025-03-01T00:00:00Z";
    // The figures act as labels, not as a plausible transfer: 3 resources are verified out of 2.
    // Code that checks totals against each other would not accept them.
    snapshot.resource_count = 2;
    snapshot.verified_resource_count = 3;
    snapshot.verified_bytes = 4;
    snapshot.pending_resource_count = 5;
    snapshot.uploading_resource_count = 6;
    snapshot.failed_resource_count = 7;
    snapshot.audit_failed_resource_count = 8;
    snapshot.received_bytes = 9;
    snapshot.total_bytes = 10;
    snapshot.active_resource_name = "IMG_1.HEIC";
    snapshot.active_resource_received_bytes = 11;
    snapshot.active_resource_total_bytes = 12;
    // The rates end in .5, which a double holds exactly, so they compare equal and lose their half
    // if cut to an integer.
    snapshot.active_resource_bytes_per_second = 13.5;
    snapshot.active_resource_started_at = "2025-03-01T00:00:01Z";
    snapshot.active_resource_updated_at = "2025-03-01T00:00:02Z";
    // The file name and "u1" match the fields outside the list, but 14 of 15 bytes here differs
    // from 11 of 12 there, so mixing the two sources shows.
    snapshot.active_resources = {NativeReceiverTransferResource{.resource_id = "r1",
                                                                .upload_id = "u1",
                                                                .filename = "IMG_1.HEIC",
                                                                .media_type = "image/heic",
                                                                .status = "uploading",
                                                                .received_bytes = 14,
                                                                .size = 15,
                                                                .bytes_per_second = 16.5,
                                                                .updated_at = "2025-03-01T00:00:03Z"}};
    snapshot.active_upload_id = "u1";
    snapshot.active_upload_started_at = "2025-03-01T00:00:04Z";
    snapshot.active_upload_updated_at = "2025-03-01T00:00:05Z";
    snapshot.active_upload_resource_count = 17;
    snapshot.active_upload_completed_resource_count = 18;
    snapshot.active_upload_pending_resource_count = 19;
    snapshot.active_upload_uploading_resource_count = 20;
    snapshot.active_upload_failed_resource_count = 21;
    snapshot.active_upload_audit_failed_resource_count = 22;
    snapshot.active_upload_received_bytes = 23;
    snapshot.active_upload_total_bytes = 24;
    snapshot.active_upload_bytes_per_second = 25.5;
    snapshot.latest_upload_at = "2025-03-01T00:00:06Z";
    return snapshot;
}

}  // namespace kestrova::native_receiver::testing
