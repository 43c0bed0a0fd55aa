#pragma once
// One pass over what only grows on the desktop's side of the backup roots: the log folders,
// the diagnostics bundles and the thumbnail caches. It runs once on a thread of its own when the
// application is ready and at the start of the log-storage summary. Nothing is pruned in a
// space whose drive is absent or replaced; the receivers' own staging clean-up is theirs.

#include <filesystem>
#include <vector>

#include "common/io_error.hpp"
#include "settings/desktop_settings.hpp"

namespace kestrova::desktop {

// ".kestrova/logs" under the default backup root.
std::filesystem::path logs_directory();

// Creates logs_directory() as the receiver makes its log folder: ".kestrova" private (0700 when
// made here), "logs" 0777 before the umask.
IoResult<void> create_logs_directory();

// "diagnostics" under the default backup root: where the diagnostics bundles go.
std::filesystem::path diagnostics_directory();

// The log folders to look after, in settings order and each once: the ".kestrova/logs" of every
// configured space that is available (its folder a directory on its recorded volume; the stored
// path as it is), or, without any space, logs_directory() alone. The folders need not exist.
std::vector<std::filesystem::path> kestrova_log_directories();
std::vector<std::filesystem::path> kestrova_log_directories(const settings::DesktopSettings& settings);

// Logs, then diagnostics (only while the configured root is available), then the thumbnail
// caches of the available spaces, forced. Every error is ignored and the next step runs.
void prune_all_kestrova_transient_storage();

}  // namespace kestrova::desktop
