#pragma once
// The pairing payload: what a phone or the desktop learns of a receiver before or after pairing
// (how to reach it, which key to pin, whether it is open for a new phone) and, for the desktop,
// the code and the `kestrova` pairing link that the front end shows as a QR code.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "native_receiver/core/receiver_core.hpp"

namespace kestrova::native_receiver::pairing {

inline constexpr std::string_view DISCOVERY_MODE_DESKTOP = "desktop";
inline constexpr std::string_view DISCOVERY_MODE_OWNED = "owned";
inline constexpr std::string_view DISCOVERY_MODE_INVITATION = "invitation";
inline constexpr std::string_view DISCOVERY_MODE_HIDDEN = "hidden";
inline constexpr int PAIRING_PROTOCOL_VERSION = 2;
inline constexpr std::string_view NATIVE_RECEIVER_SERVICE = "kestrova-native-receiver";

// Letters, digits and "-._~" as they are; every other byte as "%XX" (upper-case hex).
std::string percent_encode(std::string_view text);

// "kestrova://pair?v=2&base_url=…&tls_public_key_sha256=…", then "&code=…" when a code is
// given and not blank, then "&expires_at=…" when the expiry text is not blank.
std::string pairing_url(std::string_view base_url, std::string_view tls_public_key_sha256,
                        std::string_view code, std::string_view expires_at);

// The sixteen-key payload in one of its views. Renews an expired code first, in every view; when
// no code can be drawn the credentials are dropped and the draw's error is returned.
Result<nlohmann::json> pairing_info(NativeReceiverCore& core, bool include_code, bool include_owner,
                                    std::string_view discovery_mode);

// The view for a caller without a token: "invitation" while the receiver is open for a new
// phone (judged before any renewal), else "hidden"; no code, no owner details.
Result<nlohmann::json> public_pairing_info(NativeReceiverCore& core);

}  // namespace kestrova::native_receiver::pairing
