#pragma once
// One configured backup space by its id, read from the settings file as it is now.

#include <string_view>

#include "common/result.hpp"
#include "settings/desktop_settings.hpp"

namespace kestrova {

inline constexpr std::string_view BACKUP_SPACE_NOT_CONFIGURED = "backup space is not configured";

// The first space of `settings` whose id equals `space_id` trimmed of surrounding white space;
// the stored id is compared as it is. Error: "backup space is not configured".
Result<BackupSpace> backup_space_by_id(const DesktopSettings& settings, std::string_view space_id);

// The same over read_desktop_settings(), so an unreadable settings file counts as one without
// spaces.
Result<BackupSpace> backup_space_by_id(std::string_view space_id);

}  // namespace kestrova
