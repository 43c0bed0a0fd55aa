/*
 * Works out where the desktop's logs and diagnostics live and runs the pruners over those folders
 * and the thumbnail caches. Paths are derived afresh on each call from the settings or the default
 * backup root, with nothing cached here. A space is checked for availability before its path is
 * used, so an absent drive drops out without an error. The pruning pass discards the results,
 * which keeps one failing folder from stopping the steps after it.
 */
#include "desktop/upkeep/transient_storage_prune.hpp"

#include <algorithm>

#include "common/fault_injection.hpp"
#include "desktop/upkeep/bounded_files_prune.hpp"
#include "desktop/upkeep/log_folder_prune.hpp"
#include "native_receiver/store/receiver_paths.hpp"
#include "thumbnails/thumbnail_cache_prune.hpp"

namespace kestrova::desktop {

using settings::default_backup_root;
using settings::DesktopSettings;
using settings::read_desktop_settings;
using settings::require_available_backup_space;
using settings::require_available_configured_root;
using thumbnails::prune_thumbnail_cache_inner;

namespace fs = std::filesystem;

fs::path logs_directory() { return default_backup_root() / native_receiver::metadata_folder_name / "logs"; }

IoResult<void> create_logs_directory() {
    const fs::path logs = logs_directory();
    // The metadata folder is made first, and privately, so that the wider mode passed next is left
    // to apply to "logs".
    if (auto made = sys::create_private_directory(logs.parent_path()); !made) return made;
    return sys::create_directories(logs, 0777);
}

fs::path diagnostics_directory() { return default_backup_root() / "diagnostics"; }

std::vector<fs::path> kestrova_log_directories(const DesktopSettings& settings) {
    // No space configured differs from no space available: the first gives the default folder, the
    // second an empty list.
    if (settings.backup_spaces.empty()) return {logs_directory()};
    std::vector<fs::path> folders;
    for (const auto& space : settings.backup_spaces) {
        if (!require_available_backup_space(space)) continue;
        auto folder = fs::path(space.path) / native_receiver::metadata_folder_name / "logs";
        // Compared lexically, so a folder reached under two spellings, say through a link, is
        // listed twice.
        if (std::ranges::find(folders, folder) == folders.end()) folders.push_back(std::move(folder));
    }
    return folders;
}

std::vector<fs::path> kestrova_log_directories() { return kestrova_log_directories(read_desktop_settings()); }

void prune_all_kestrova_transient_storage() {
    for (const auto& folder : kestrova_log_directories()) (void)prune_kestrova_log_directory(folder);

    const DesktopSettings settings = read_desktop_settings();
    if (require_available_configured_root(settings)) {
        (void)prune_diagnostics_exports(diagnostics_directory(), fs::path());
    }

    for (const auto& space : settings.backup_spaces) {
        if (!require_available_backup_space(space)) continue;
        // Forced: this pass bounds the caches whatever the last unforced prune did.
        prune_thumbnail_cache_inner(thumbnails::thumbnail_cache_folder(fs::path(space.path)), true);
    }
}

}  // namespace kestrova::desktop
