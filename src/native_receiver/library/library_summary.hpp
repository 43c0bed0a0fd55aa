#pragma once
// GET /api/v1/library/summary: the totals of a backup space's library in one small object.
// Every figure comes from the status ledger and the uploads in memory, so the answer reads
// no file and no table and stays cheap however large the library is.

#include <nlohmann/json.hpp>

#include "native_receiver/core/receiver_core.hpp"
#include "native_receiver/server/route_table.hpp"

namespace kestrova::native_receiver::library {

// Runs with the core mutex held; cannot fail.
nlohmann::json library_summary(const NativeReceiverCore& core);

// GET /api/v1/library/summary.
RouteTable summary_routes();

}  // namespace kestrova::native_receiver::library
