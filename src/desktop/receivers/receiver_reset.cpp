/*
 * Stops the receiver first and clears the session second, each step under its own lock.
 */
#include "desktop/receivers/receiver_reset.hpp"

#include <string>

namespace kestrova::desktop {

Status reset_receiver_for_backup_directory_change(DefaultReceiver& receiver_process, ReceiverSession& session_state) {
    {
        auto receiver = receiver_process.lock();
        if (!receiver) return fail(std::string(NATIVE_RECEIVER_LOCK_FAILED));
        // The handle itself stays in place after the stop; an empty one is skipped and the session
        // is still cleared.
        if (auto& handle = **receiver) handle->stop();
    }
    auto session = session_state.lock();
    if (!session) return fail(std::string(RECEIVER_SESSION_LOCK_FAILED));
    **session = ReceiverSessionState{};
    return {};
}

}  // namespace kestrova::desktop
