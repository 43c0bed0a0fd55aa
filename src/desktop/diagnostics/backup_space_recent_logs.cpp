/*
 * Answers a request for recent log lines by checking the space, tidying its log folder, then
 * passing the merged lines through a filter and a redaction step. Only the lookup and the
 * availability check can make it fail.
 */
#include "desktop/diagnostics/backup_space_recent_logs.hpp"

#include <filesystem>

#include "common/time.hpp"
#include "desktop/upkeep/log_folder_prune.hpp"
#include "desktop/upkeep/metadata_layout_repair.hpp"
#include "diagnostics/log_line_redaction.hpp"
#include "diagnostics/recent_log_lines.hpp"
#include "native_receiver/store/receiver_paths.hpp"
#include "settings/desktop_settings.hpp"

namespace kestrova::desktop {

namespace fs = std::filesystem;

Result<BackupSpaceRecentLogResult> backup_space_recent_logs(std::string_view space_id) {
    auto space = settings::backup_space_by_id(space_id);
    if (!space) return fail(std::move(space.error()));
    if (auto available = settings::require_available_backup_space(*space); !available) {
        return fail(std::move(available.error()));
    }
    repair_backup_space_metadata_layout(space->path);
    (void)prune_kestrova_log_directory(fs::path(space->path) / native_receiver::metadata_folder_name / "logs");

    // The line limit applies before the filter, so fewer lines can come back than the limit
    // allows: 240 merged lines with 30 internal ones among them give 210.
    std::vector<std::string> lines = diagnostics::filter_user_facing_log_lines(diagnostics::recent_log_lines_since_paths(
        diagnostics::backup_space_receiver_log_paths(space->path), diagnostics::RECENT_LOG_WINDOW,
        diagnostics::RECENT_LOG_LINE_LIMIT));
    lines = diagnostics::redact_log_lines(lines);
    BackupSpaceRecentLogResult result;
    result.space_id = space->id;
    result.generated_at = iso8601_now();
    result.minutes = diagnostics::RECENT_LOG_WINDOW_MINUTES;
    // Must be read before the move below, which leaves `lines` without a dependable size.
    result.line_count = lines.size();
    result.lines = std::move(lines);
    return result;
}

}  // namespace kestrova::desktop
