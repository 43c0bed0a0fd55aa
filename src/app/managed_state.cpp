/*
 * Stops receivers in place, holding one lock at a time, and keeps their entries; empty ones are
 * skipped.
 */
#include "app/managed_state.hpp"

namespace kestrova::app {

void stop_managed_receivers(ManagedState& state) {
    if (auto receiver = state.receiver.lock()) {
        if (**receiver) (**receiver)->stop();
    }
    if (auto receivers = state.receiver_sessions.lock()) {
        for (auto& [id, handle] : **receivers) {
            if (handle) handle->stop();
        }
    }
}

}  // namespace kestrova::app
