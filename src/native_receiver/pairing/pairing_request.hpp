#pragma once
// POST /api/v1/pair: the request by which a phone obtains its bearer token with the six-digit
// code the desktop shows.
//
// Defences, in the order they are applied: the identifier must be safe and may not be the
// desktop's own; a locked receiver refuses everything; a pairing source (the peer's address
// without its port) that sent 5 wrong codes is refused before its code is looked at; 12 wrong
// codes in total replace the code and lock pairing until the desktop refreshes it or the new
// code's 600 s pass. A phone that got its answer but lost the connection may send the identical
// request again for 60 s and gets the same answer, counting no failure. One phone per backup
// space: another is refused unless the desktop's refresh authorized replacing the paired one.
//
// Only the token's hash reaches the store; the token itself is in the answer (and the replay
// record in memory) only.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/http_error.hpp"
#include "native_receiver/core/receiver_core.hpp"

namespace kestrova::native_receiver::pairing {

inline constexpr std::uint8_t PAIRING_SOURCE_FAILURE_LIMIT = 5;
inline constexpr std::uint16_t PAIRING_GLOBAL_FAILURE_LIMIT = 12;
inline constexpr std::uint64_t PAIRING_REPLAY_WINDOW_SECS = 60;
inline constexpr std::string_view DEFAULT_CLIENT_DEVICE_NAME = "Kestrova iPhone";
inline constexpr std::string_view STORAGE_LAYOUT = "backup_space_root_by_media_date";

// The key of the per-source failure counter: the address of a socket address text ("192.0.2.7"
// for "192.0.2.7:52114", "::1" for "[::1]:52114", the scope of a link-local address dropped),
// otherwise the trimmed text itself, or "unknown" when it is empty.
std::string pairing_source(std::string_view peer);

// The whole pairing request, with the parsed body and the connection's peer text. Answers the
// reply object (200) or the coded error; a failed save puts memory and the stored files back
// and answers 500 with the rollback's text.
HttpResult<nlohmann::json> pair_device_from_source(NativeReceiverCore& core, const nlohmann::json& body,
                                                   std::string_view peer);

}  // namespace kestrova::native_receiver::pairing
