#pragma once
// GET /api/v1/devices: every device record of the receiver (the desktop's own session
// included) with the transfer counts of its uploads, built from memory in one piece.

#include <nlohmann/json.hpp>

#include "native_receiver/core/receiver_core.hpp"

namespace kestrova::native_receiver::pairing {

// {"devices": [...]}, one object of eleven keys per record, in no defined order. A resource
// belongs to a device through its upload. Cannot fail.
nlohmann::json devices_payload(const NativeReceiverCore& core);

}  // namespace kestrova::native_receiver::pairing
