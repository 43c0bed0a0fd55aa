#pragma once
// The command run when the backup directory changes: the default receiver stops and the
// desktop forgets its receiver session and the folders it may open, until a receiver is
// authorized again.

#include <string_view>

#include "common/result.hpp"
#include "desktop/receivers/backup_space_receivers.hpp"
#include "desktop/receivers/receiver_session.hpp"

namespace kestrova::desktop {

// Stops the default receiver (nothing when none runs), then clears the session's base URL,
// token, client device id and backup space id and empties its allowed roots. The two locks are
// taken one after the other, never together. Errors: "native receiver lock failed" (nothing
// changed), "receiver session lock failed" (the receiver stays stopped, the session unchanged).
Status reset_receiver_for_backup_directory_change(DefaultReceiver& receiver_process, ReceiverSession& session_state);

}  // namespace kestrova::desktop
