#pragma once
// The life of the pairing code and of the invitation window. None of it is persisted: a loaded
// receiver starts with a fresh code, unlocked, with empty counters and the invitation closed.
//
// A code lives 600 s. Expiry is noticed only when someone looks (a pairing request, a pairing
// payload, an invitation opening), never by a timer. A failure of the secure random source
// while a code must be drawn drops the credentials: no code, pairing locked, until a later
// draw succeeds.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "native_receiver/core/receiver_core.hpp"

namespace kestrova::native_receiver::pairing {

// Empty code, expiry 0, invitation closed, rebind authorization gone, pairing locked. The
// failure counters are left as they are.
void drop_pairing_credentials(NativeReceiverCore& core);

// A new code in place of the current one (counters reset, unlocked, rebind authorization
// cleared); when none can be drawn the credentials are dropped and the draw's error returned.
Status rotate_pairing_code(NativeReceiverCore& core);

// rotate_pairing_code when the current code has expired (now at or past its expiry); a code
// still valid is left alone. The invitation window is not moved.
Status renew_expired_pairing_code(NativeReceiverCore& core);

// Removes the replay records that expired before now (one expiring this very second stays).
void prune_recent_pairings(NativeReceiverCore& core);

// Whether a phone (a device record whose trimmed id is not "desktop-ui") is paired.
bool has_paired_phone(const NativeReceiverCore& core);

// Open for a new phone: the window has not ended, pairing is not locked and no phone is paired.
bool has_pairing_invitation(const NativeReceiverCore& core);

// Closing always succeeds. Opening renews an expired code first (its failure is returned, the
// credentials dropped), then sets the window to end with the code, unless pairing is locked or
// a phone is paired, in which case the window stays closed and success is reported.
Status set_pairing_invitation(NativeReceiverCore& core, bool open);

// The desktop asks for new credentials of its backup space; the receiver handle checks that the
// receiver runs, keeps its Bonjour registration and takes the core mutex, then calls this: a new
// code, the replacement of the one paired phone authorized (none with zero or several phones),
// an invitation window that was present opened again, a log line, and the desktop's pairing
// payload. A failed draw drops the credentials and fails with its text.
Result<nlohmann::json> refresh_pairing_credentials(NativeReceiverCore& core);

}  // namespace kestrova::native_receiver::pairing
