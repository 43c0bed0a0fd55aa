/*
 * Turns the core's running figures and the runtime's own fields into the one record that describes
 * a receiver. The status_snapshot functions copy the ledger's totals, the latest upload, the most
 * recent resource and one chosen phone out of the core while its mutex is held. The
 * receiver_status functions then put that copy beside the runtime's fields and work out the
 * uptime. That second step works on the copy alone, so it needs no lock.
 */
#include "native_receiver/server/receiver_status.hpp"

#include "common/text.hpp"

namespace kestrova::native_receiver {
namespace {

// The paired phone to report: the one seen last. A phone never seen is reported only while
// no phone has been seen.
const NativeDevice* reported_device(const NativeReceiverCore& core, std::uint64_t& count,
                                    const std::string** key) {
    const NativeDevice* chosen = nullptr;
    for (const auto& [id, device] : core.devices) {
        // The desktop's own session sits in the same map as the phones. It is skipped before the
        // count, so it is neither counted nor reported.
        if (trim(device.client_device_id) == DESKTOP_DEVICE_ID) continue;
        ++count;
        // A chosen phone without a time gives way to whichever comes next. With A never seen, B
        // seen at 10:00 and C never seen, B replaces A and C does not replace B. Equal times keep
        // the phone met first.
        const bool replaces = chosen == nullptr || !chosen->last_seen_at ||
                              (device.last_seen_at && *device.last_seen_at > *chosen->last_seen_at);
        if (replaces) {
            // Both pointers lead into core.devices, so they hold only while the caller keeps the
            // core from changing.
            chosen = &device;
            *key = &id;
        }
    }
    return chosen;
}

}  // namespace

NativeReceiverStatusSnapshot status_snapshot(const NativeReceiverCore& core, MonotonicInstant now) {
    NativeReceiverStatusSnapshot out;
    const NativeReceiverStatusLedger& ledger = core.status_ledger;

    const TransferAggregate& totals = ledger.totals;
    out.resource_count = totals.resource_count;
    out.verified_resource_count = totals.verified_resource_count;
    out.verified_bytes = totals.verified_bytes.value();
    out.pending_resource_count = totals.pending_resource_count;
    out.uploading_resource_count = totals.uploading_resource_count;
    out.failed_resource_count = totals.failed_resource_count;
    out.audit_failed_resource_count = totals.audit_failed_resource_count;
    out.received_bytes = totals.received_bytes_sum.value();
    out.total_bytes = totals.total_bytes.value();
    out.active_resource_bytes_per_second = totals.bytes_per_second_sum;

    out.active_upload_id = ledger.latest_upload_id;
    out.active_upload_started_at = ledger.latest_upload_started_at;
    out.latest_upload_at = ledger.latest_upload_at;

    if (ledger.latest_upload_id) {
        const std::string& upload_id = *ledger.latest_upload_id;
        // An upload id without an aggregate leaves the upload's counts at zero, while its id and
        // start time above are still reported.
        if (const TransferAggregate* upload = ledger.upload_aggregate(upload_id)) {
            out.active_upload_updated_at = upload->latest_updated_at;
            out.active_upload_resource_count = upload->resource_count;
            out.active_upload_completed_resource_count = upload->verified_resource_count;
            out.active_upload_pending_resource_count = upload->pending_resource_count;
            out.active_upload_uploading_resource_count = upload->uploading_resource_count;
            out.active_upload_failed_resource_count = upload->failed_resource_count;
            out.active_upload_audit_failed_resource_count = upload->audit_failed_resource_count;
            // Uses the capped sum, unlike received_bytes above: a resource of 100 bytes that has
            // received 130 adds 100 here and 130 there.
            out.active_upload_received_bytes = upload->bounded_received_bytes.value();
            out.active_upload_total_bytes = upload->total_bytes.value();
            out.active_upload_bytes_per_second = upload->bytes_per_second_sum;
        }
        if (const auto candidates = ledger.upload_candidates.find(upload_id);
            candidates != ledger.upload_candidates.end()) {
            for (const TransferCandidateKey& key : candidates->second) {
                // Tested against the rows already added, not the keys visited, so a key whose
                // resource is gone does not use up one of the rows.
                if (out.active_resources.size() == STATUS_ACTIVE_RESOURCE_ROWS) break;
                const auto resource = core.resources.find(key.resource_id);
                if (!resource) continue;
                out.active_resources.push_back(transfer_resource_payload(*resource));
            }
        }
    }

    // Takes the first candidate whose resource still exists and stops there. Nothing here compares
    // it with the latest upload, so the named resource need not belong to that upload.
    for (const RecentTransferCandidateKey& key : ledger.recent_candidates) {
        const auto found = core.resources.find(key.resource_id);
        if (!found) continue;
        const NativeResource& resource = *found;
        out.active_resource_name = resource.filename;
        out.active_resource_received_bytes = resource.received_bytes;
        out.active_resource_total_bytes = resource.size;
        out.active_resource_started_at = resource.started_at;
        out.active_resource_updated_at = resource.updated_at;
        break;
    }

    const std::string* key = nullptr;
    if (const NativeDevice* device = reported_device(core, out.device_count, &key)) {
        // A blank client id falls back to the key the device is stored under. The same id is then
        // used to look up the activity, so the id reported and the connected flag speak of the
        // same phone.
        std::string id = trim(device->client_device_id).empty() ? *key : device->client_device_id;
        out.device_name = device->client_device_name;
        out.device_info = device->device_info;
        out.device_last_seen_at = device->last_seen_at;
        // A phone with no recorded activity stays not connected. Activity later than `now` counts
        // as connected and is tested first, so the subtraction never goes negative.
        if (const auto active = core.device_activity.find(id); active != core.device_activity.end()) {
            // 120 s exactly still counts as connected.
            out.device_connected = now <= active->second || now - active->second <= DEVICE_CONNECTED_WINDOW;
        }
        out.device_id = std::move(id);
    }
    return out;
}

NativeReceiverStatusSnapshot status_snapshot(NativeReceiverCoreMutex& core) {
    auto locked = core.lock();
    if (!locked) return {};
    return status_snapshot(**locked);
}

NativeReceiverStatus receiver_status(const NativeReceiverStatusSource& runtime, NativeReceiverStatusSnapshot snapshot,
                                     MonotonicInstant now) {
    NativeReceiverStatus out;
    out.receiver_url = runtime.base_url;
    out.port = runtime.port;
    out.tls_public_key_sha256 = runtime.tls_public_key_sha256;
    // A start time later than `now` gives 0, because a negative count would become a huge number
    // once cast to unsigned. Part seconds are dropped: 59.9 s is reported as 59.
    out.uptime_seconds =
        now > runtime.started_at
            ? static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - runtime.started_at).count())
            : 0;
    out.backup_root = display_path(runtime.backup_root);
    out.desktop_name = runtime.desktop_name;
    out.backup_space_name = runtime.backup_space_name;
    out.backup_space_id = runtime.backup_space_id;
    out.control_url = runtime.control_url;

    // Assigns only the base part of the record, so the fields set above, which belong to the
    // derived type, keep their values.
    static_cast<NativeReceiverStatusSnapshot&>(out) = std::move(snapshot);
    return out;
}

NativeReceiverStatus receiver_status(const NativeReceiverStatusSource& runtime, NativeReceiverCoreMutex& core) {
    // Done as its own statement so that the core mutex is free again before the rest of the
    // status, including the path conversion, is built.
    NativeReceiverStatusSnapshot snapshot = status_snapshot(core);
    return receiver_status(runtime, std::move(snapshot));
}

std::string write_json(const NativeReceiverStatus& status) { return json::write(status); }

nlohmann::json json_value(const NativeReceiverStatus& status) { return json::to_value(status); }

}  // namespace kestrova::native_receiver
