#pragma once
// POST /api/v1/backup-spaces/create: a phone holding an open pairing invitation and the current
// pairing code asks the desktop for a new backup space. The new folder is made beside the
// current backup folder and appended to the desktop settings, where the desktop treats it as
// any other configured space. No bearer token is needed, so the code is checked as strictly as
// by the pairing request: every wrong code counts towards the same total that locks pairing.
//
// Runs with the core mutex held by the route table; takes DESKTOP_SETTINGS_WRITE_LOCK after
// the name check and holds it to the answer (lock order: core mutex, then settings).

#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/http_error.hpp"
#include "native_receiver/core/receiver_core.hpp"

namespace kestrova::native_receiver {

inline constexpr std::size_t BACKUP_SPACE_NAME_MAX_CHARS = 80;

// The trimmed name when a phone may name a space with it: 1 to 80 characters, no "/", "\" or
// control character (NUL included), and not "." or "..".
std::optional<std::string> valid_backup_space_name(std::string_view name);

// The answer {"name", "path", "space_id", "status": "created"}, or the coded error. Reads only
// the string members "name" and "pairing_code" of the body; anything else reads as empty.
HttpResult<nlohmann::json> create_backup_space_from_ios(NativeReceiverCore& core, const nlohmann::json& body);

}  // namespace kestrova::native_receiver
