/*
 * Works on a shared view under its mutex: one function looks up a token hash in it, the other
 * appends a sighting to its queue.
 */
#include "native_receiver/core/access_view.hpp"

#include <utility>

namespace kestrova::native_receiver {

std::optional<AccessViewAnswer> read_access_view(NativeReceiverAccessView& view,
                                                 const std::optional<std::string>& token_hash) {
    std::lock_guard lock(view.mutex);
    if (!view.published) return std::nullopt;
    AccessViewAnswer answer{view.backup_root, view.backup_volume_uuid, std::nullopt};
    // An unknown hash, like no hash at all, still gives an answer, only without a device id; none
    // means the view is not published.
    if (token_hash) {
        if (const auto found = view.token_hashes.find(*token_hash); found != view.token_hashes.end()) {
            answer.device_id = found->second;
        }
    }
    return answer;
}

void queue_sighting(NativeReceiverAccessView& view, DeviceSighting sighting) {
    std::lock_guard lock(view.mutex);
    view.pending_sightings.push_back(std::move(sighting));
}

}  // namespace kestrova::native_receiver
