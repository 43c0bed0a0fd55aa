/*
 * Looks up a configured backup space by scanning the list in order; the overload without settings
 * reads them afresh for each call.
 */
#include "settings/backup_space_lookup.hpp"

#include <string>

#include "common/text.hpp"

namespace kestrova {

Result<BackupSpace> backup_space_by_id(const DesktopSettings& settings, std::string_view space_id) {
    const std::string_view wanted = trim(space_id);
    for (const BackupSpace& space : settings.backup_spaces) {
        // Returned as a copy, so it outlives the temporary settings of the other overload.
        if (space.id == wanted) return space;
    }
    return fail(std::string(BACKUP_SPACE_NOT_CONFIGURED));
}

Result<BackupSpace> backup_space_by_id(std::string_view space_id) {
    return backup_space_by_id(read_desktop_settings(), space_id);
}

}  // namespace kestrova
