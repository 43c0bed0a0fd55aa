#pragma once
// The desktop's receiver handles as managed state: the default receiver, and one receiver per
// backup space keyed by the space's id.

#include <map>
#include <memory>
#include <string>

#include "common/poisonable.hpp"
#include "native_receiver/server/receiver_handle.hpp"

namespace kestrova {

// The receiver of the confirmed backup root; not one of the space receivers.
using DefaultReceiver = Poisonable<std::unique_ptr<native_receiver::NativeReceiverHandle>>;

// An entry stays after its receiver stopped; only removing the space's session drops it.
using BackupSpaceReceiverSessions =
    Poisonable<std::map<std::string, std::unique_ptr<native_receiver::NativeReceiverHandle>>>;

}  // namespace kestrova
