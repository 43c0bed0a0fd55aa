#pragma once
// The media import thread of a running receiver and what drives it: the wait on the import
// signal, the progress a pass publishes into the core, and the two desktop routes that ask for
// a pass or cancel the one in progress.
//
// Lock order: the core mutex before the signal's mutex (the refresh route holds both); the
// thread never holds both at once.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include <nlohmann/json.hpp>

#include "common/poisonable.hpp"
#include "native_receiver/core/media_import_state.hpp"
#include "native_receiver/core/receiver_core.hpp"
#include "native_receiver/library/media_discovery.hpp"
#include "native_receiver/server/listeners.hpp"
#include "native_receiver/server/route_table.hpp"

namespace kestrova::native_receiver::library {

inline constexpr std::chrono::seconds MEDIA_IMPORT_IDLE_WAIT{300};

struct MediaImportOptions {
    // The longest idle wait between two passes when nobody asks for one.
    std::chrono::steady_clock::duration idle_wait = MEDIA_IMPORT_IDLE_WAIT;
    MediaDiscoveryHooks discovery;
};

// The thread body: runs a pass at once (a new signal has work pending), after every refresh
// request and otherwise `idle_wait` after the previous pass ended; returns once the stop flag
// is set, or when a lock it needs has been poisoned.
// The first form is the receiver handle's media import loop (NativeReceiverServices).
void media_import_loop(SharedCore core, StopFlag stop, std::shared_ptr<NativeMediaImportSignal> signal);
void run_media_import_loop(SharedCore core, StopFlag stop, std::shared_ptr<NativeMediaImportSignal> signal,
                           const MediaImportOptions& options);

// With the signal's mutex held through `held`: waits until work is pending or the stop flag is
// set, at most `limit` in all on the monotonic clock. False when the signal's mutex has been
// poisoned meanwhile.
bool wait_for_work(NativeMediaImportSignal& signal, PoisonGuard& held, const std::atomic<bool>& stop,
                   std::chrono::steady_clock::duration limit = MEDIA_IMPORT_IDLE_WAIT);

// Under the core mutex: the four counters and whether a cancel has been asked for. Skipped when
// the core mutex is poisoned.
void publish_media_import_progress(const SharedCore& core, std::uint64_t scanned, std::uint64_t hashed,
                                   std::uint64_t imported, std::uint64_t imported_bytes);

// The route handlers, with the core mutex held by the router. Neither fails.
nlohmann::json refresh_media_discovery(NativeReceiverCore& core);
nlohmann::json cancel_media_discovery(NativeReceiverCore& core);

// POST /api/v1/library/discovery/refresh and /api/v1/library/discovery/cancel, for the desktop
// session only.
RouteTable media_discovery_routes();

}  // namespace kestrova::native_receiver::library
