#pragma once
// Receiving paused from the tray, as managed state behind the tray mutex. While paused no
// backup-space receiver is started; resuming restarts exactly the receivers the pause stopped.

#include <string>
#include <string_view>
#include <vector>

#include "common/poisonable.hpp"

namespace kestrova {

inline constexpr std::string_view TRAY_RECEIVER_STATE_LOCK_FAILED = "tray receiver state lock failed";

struct TrayReceiverRuntimeState {
    // Ids of the backup spaces whose receivers the last pause stopped, ascending by byte order.
    std::vector<std::string> stopped_space_ids;
    bool paused = false;
};

using TrayReceiverRuntime = Poisonable<TrayReceiverRuntimeState>;

}  // namespace kestrova
