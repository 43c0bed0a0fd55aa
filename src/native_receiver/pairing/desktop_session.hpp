#pragma once
// The desktop's own session with its receiver. The desktop never pairs: the receiver issues it a
// bearer token held by the pseudo device "desktop-ui", which alone may use the desktop-only
// routes. The token's hash lives in memory only, so a restarted receiver accepts no desktop
// token until the desktop asks again.

#include <optional>
#include <string>

#include "common/result.hpp"
#include "native_receiver/core/receiver_core.hpp"

namespace kestrova::native_receiver::pairing {

inline constexpr std::string_view DESKTOP_DEVICE_NAME = "Kestrova Desktop UI";

struct NativeDesktopSession {
    std::string receiver_name;
    std::string desktop_name;
    std::string backup_space_name;
    std::optional<std::string> backup_space_id;
    std::string base_url;
    std::string client_device_id;  // "desktop-ui"
    std::string token;
    std::string paired_at;

    bool operator==(const NativeDesktopSession&) const = default;
};

// A new desktop token in place of the earlier one (which stops working), the "desktop-ui"
// record renewed (its first non-blank pairing time kept), the store's base row written alone
// (no resource row), the device index files rewritten and a log line. When the base row or the
// index files cannot be written, the earlier desktop token and record are put back in memory,
// so the desktop keeps the session it had, and the step's error is returned.
Result<NativeDesktopSession> authorize_desktop_session(NativeReceiverCore& core);

}  // namespace kestrova::native_receiver::pairing
