/*
 * Turns a backup space id into a written, redacted log file at a place the user picks. The space
 * is checked and its log folder tidied first, then the source files are listed, and only then does
 * the panel open. The chosen path is completed and validated before log lines are read, so a
 * refused destination costs no read. The first failing step ends the export with its error, while
 * a cancelled panel is a success holding no value.
 */
#include "desktop/diagnostics/backup_space_log_export.hpp"

#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/text.hpp"
#include "common/time.hpp"
#include "desktop/upkeep/log_folder_prune.hpp"
#include "desktop/upkeep/metadata_layout_repair.hpp"
#include "diagnostics/log_line_redaction.hpp"
#include "diagnostics/recent_log_lines.hpp"
#include "native_receiver/server/tls_identity.hpp"
#include "native_receiver/store/receiver_paths.hpp"
#include "settings/desktop_settings.hpp"

namespace kestrova::desktop {

namespace fs = std::filesystem;
using diagnostics::BackupSpaceLogExportResult;

Result<std::optional<fs::path>> choose_backup_space_log_export_path(SavePanel& panel, std::string_view proposed_name) {
    const SavePanelRequest request{.title = std::string(diagnostics::LOG_EXPORT_PANEL_TITLE),
                                   .proposed_name = std::string(proposed_name),
                                   .filter_name = std::string(diagnostics::LOG_EXPORT_FILTER_NAME),
                                   .filter_extensions = {std::string(diagnostics::LOG_EXPORT_EXTENSION)}};
    auto choice = panel.choose_save_path(request);
    if (!choice) return fail(fmt::format("unable to use selected log export path: {}", choice.error()));
    if (!*choice) return std::optional<fs::path>();
    // The first star opens the Result and the second the optional, which is why both were tested
    // above. get_if gives null for the address alternative, so the std::get below runs only when
    // the variant holds a SavePanelUrl.
    if (const auto* path = std::get_if<fs::path>(&**choice)) return std::optional<fs::path>(*path);
    auto converted = diagnostics::file_url_to_path(std::get<SavePanelUrl>(**choice).url);
    if (!converted) return fail(fmt::format("unable to use selected log export path: {}", converted.error()));
    return std::optional<fs::path>(std::move(*converted));
}

Result<std::optional<BackupSpaceLogExportResult>> export_backup_space_logs(std::string_view space_id,
                                                                          SavePanel& panel) {
    auto space = settings::backup_space_by_id(space_id);
    if (!space) return fail(std::move(space.error()));
    if (auto available = settings::require_available_backup_space(*space); !available) {
        return fail(std::move(available.error()));
    }
    // Runs before the prune and the listing, so that logs it moves into the folder are pruned and
    // exported with the rest.
    repair_backup_space_metadata_layout(space->path);
    const fs::path log_folder = fs::path(std::string(trim(space->path))) / native_receiver::metadata_folder_name / "logs";
    if (auto pruned = prune_kestrova_log_directory(log_folder); !pruned) return fail(std::move(pruned.error()));

    // This one list feeds the destination check, the read, the file count and the header, so the
    // check covers the same paths that are read.
    const std::vector<fs::path> sources = diagnostics::backup_space_log_export_paths(space->path);
    // Taken once, before the panel opens, so the proposed file name, the header and the result
    // carry the same time however long the user takes to choose.
    const std::string generated_at = iso8601_now();
    auto chosen = choose_backup_space_log_export_path(panel, diagnostics::proposed_log_export_file_name(generated_at));
    if (!chosen) return fail(std::move(chosen.error()));
    if (!*chosen) return std::optional<BackupSpaceLogExportResult>();

    // Comes before validation because it can change the name: a choice of "logs" becomes
    // "logs.txt", and that final path is the one to check.
    auto named = diagnostics::log_export_destination(std::move(**chosen));
    if (!named) return fail(std::move(named.error()));
    const fs::path destination = std::move(*named);
    // The settings, the TLS identity and every backup folder's media are the application's own.
    std::vector<fs::path> owned_folders{settings::settings_file_path().parent_path(),
                                        native_receiver::tls_identity_root()};
    // All configured spaces are added, not just the exported one, so the check knows the others'
    // folders too.
    for (const auto& each : settings::read_desktop_settings().backup_spaces) {
        owned_folders.emplace_back(std::string(trim(each.path)));
    }
    if (auto valid = diagnostics::validate_log_export_destination(destination, sources, owned_folders); !valid) {
        return fail(std::move(valid.error()));
    }

    // The largest size_t lifts the line cap. The lines must be ready before the header, which
    // states their count.
    const std::vector<std::string> lines = diagnostics::redact_log_lines(
        diagnostics::recent_log_lines_paths(sources, std::numeric_limits<std::size_t>::max()));
    const std::uint64_t source_file_count = diagnostics::existing_log_source_count(sources);
    const std::string header =
        diagnostics::log_export_header(space->id, sources, generated_at, source_file_count, lines.size());
    if (auto written = diagnostics::write_log_export(destination, header, lines); !written) {
        return fail(std::move(written.error()));
    }
    return std::optional<BackupSpaceLogExportResult>(BackupSpaceLogExportResult{.space_id = space->id,
                                                                                .generated_at = generated_at,
                                                                                .line_count = lines.size(),
                                                                                .source_file_count = source_file_count,
                                                                                .path = display_path(destination)});
}

}  // namespace kestrova::desktop
