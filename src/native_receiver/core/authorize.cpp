/*
 * Resolves an authorization value to a device id and keeps the core and its access view in step.
 * Authorizing looks the token's hash up in the core's own map and stamps the device at once.
 * Sightings left in the view are replayed by on_acquired, and on_release copies the core's token
 * hashes and backup folder out to it.
 */
#include <chrono>

#include "common/identifiers.hpp"
#include "common/receiver_time.hpp"
#include "common/text.hpp"
#include "native_receiver/core/receiver_core.hpp"

namespace kestrova::native_receiver {

namespace {
constexpr std::string_view BEARER_SCHEME = "Bearer ";  // exactly: case-sensitive, one space
}

std::optional<std::string> bearer_token_hash(std::optional<std::string_view> authorization) {
    if (!authorization || !authorization->starts_with(BEARER_SCHEME)) return std::nullopt;
    // The prefix test above makes this substr safe from throwing. "Bearer" followed by nothing but
    // spaces trims to empty and yields no hash.
    const std::string_view token = trim(authorization->substr(BEARER_SCHEME.size()));
    if (token.empty()) return std::nullopt;
    return token_hash(token);
}

std::optional<std::string> NativeReceiverCore::authorize(std::optional<std::string_view> authorization) {
    const auto hash = bearer_token_hash(authorization);
    if (!hash) return std::nullopt;
    const auto found = token_hashes.find(*hash);
    if (found == token_hashes.end()) return std::nullopt;
    std::string device_id = found->second;
    record_sighting(device_id, iso8601_now(), std::chrono::steady_clock::now());
    return device_id;
}

void NativeReceiverCore::record_sighting(const std::string& device_id, std::string seen_at, MonotonicInstant at) {
    if (const auto device = devices.find(device_id); device != devices.end()) {
        device->second.last_seen_at = std::move(seen_at);
    }
    // Set even when the id has no device record, since on_acquired compares later sightings with
    // it.
    device_activity[device_id] = at;
}

void NativeReceiverCore::on_acquired(NativeReceiverAccessView& view) {
    std::vector<DeviceSighting> sightings;
    {
        std::lock_guard lock(view.mutex);
        if (view.pending_sightings.empty()) return;
        // The swap empties the queue under a short lock, so each sighting is replayed once and the
        // view is free during the loop below.
        sightings.swap(view.pending_sightings);
    }
    for (DeviceSighting& sighting : sightings) {
        // A token revoked (or handed to another device) since is taken as revoked after the
        // sighting: the revocation already cleared what the sighting would have set.
        const auto found = token_hashes.find(sighting.token_hash);
        if (found == token_hashes.end() || found->second != sighting.device_id) continue;
        // Skips a sighting no newer than the known activity, which would move last_seen_at back:
        // with activity at 50, one from 40 is dropped and one from 60 applied.
        if (const auto seen = device_activity.find(sighting.device_id);
            seen != device_activity.end() && seen->second >= sighting.at) {
            continue;
        }
        record_sighting(sighting.device_id, std::move(sighting.seen_at), sighting.at);
    }
}

void NativeReceiverCore::on_release(NativeReceiverAccessView& view) noexcept {
    std::lock_guard lock(view.mutex);
    view.published = true;
    // Comparing first avoids rebuilding the map at an unlock that changed no token.
    if (view.token_hashes != token_hashes) view.token_hashes = token_hashes;
    if (view.backup_root != backup_root) view.backup_root = backup_root;
    view.backup_volume_uuid = backup_volume_uuid;
}

}  // namespace kestrova::native_receiver
