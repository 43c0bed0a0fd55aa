#pragma once
// What /health needs of the core, kept beside the core mutex so that a health poll never waits
// behind a long change (a manifest's save holds the mutex through its syncs). The core
// publishes its token hashes and backup folder at every unlock, so a token revoked is gone from
// here before the revocation's answer leaves; a device seen while the mutex was busy is taken in
// by the core at its next lock, before anyone can read the device's activity.

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/backup_volume.hpp"

namespace kestrova::native_receiver {

// A recognised token's request: what the core's `authorize` records of its device.
struct DeviceSighting {
    std::string token_hash;
    std::string device_id;
    std::string seen_at;  // the device's last_seen_at
    std::chrono::steady_clock::time_point at;
};

// The hash of the bearer token in an authorization value ("Bearer " exactly, then the token
// trimmed); none when there is no usable token.
std::optional<std::string> bearer_token_hash(std::optional<std::string_view> authorization);

struct NativeReceiverAccessView {
    std::mutex mutex;
    bool published = false;  // nothing until the core's first unlock
    std::unordered_map<std::string, std::string> token_hashes;  // token hash -> client device id
    std::filesystem::path backup_root;
    std::optional<backup_volume::VolumeUuid> backup_volume_uuid;
    std::vector<DeviceSighting> pending_sightings;  // oldest first
};

// The device a token names when the view is published; nullopt when it is not yet.
struct AccessViewAnswer {
    std::filesystem::path backup_root;
    std::optional<backup_volume::VolumeUuid> backup_volume_uuid;
    std::optional<std::string> device_id;  // the token's holder, none for an unknown token
};
std::optional<AccessViewAnswer> read_access_view(NativeReceiverAccessView& view,
                                                 const std::optional<std::string>& token_hash);

// Leaves the sighting for the core's next lock.
void queue_sighting(NativeReceiverAccessView& view, DeviceSighting sighting);

}  // namespace kestrova::native_receiver
