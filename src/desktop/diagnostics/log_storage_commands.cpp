/*
 * Measures and clears the space taken by logs and diagnostics exports. Both commands end in the
 * same summary, which adds up the log folders and the diagnostics folder; one prunes before it and
 * the other clears. Errors from clearing or walking a folder end the command at once, so a failed
 * clear may already have emptied earlier folders.
 */
#include "desktop/diagnostics/log_storage_commands.hpp"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "common/io_error.hpp"
#include "common/prune_support.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"
#include "desktop/upkeep/bounded_files_prune.hpp"
#include "desktop/upkeep/transient_storage_prune.hpp"
#include "settings/desktop_settings.hpp"

namespace kestrova::desktop {
namespace {

namespace fs = std::filesystem;
using diagnostics::KestrovaLogStorageSummary;

// Every bundle directly in the folder, whatever its kind; sub-folders are not entered.
Status clear_diagnostics_exports(const fs::path& folder) {
    // A missing folder counts as already clear, not as an error.
    if (!prune_support::stat_path(folder, true)) return {};
    std::error_code ec;
    fs::directory_iterator entries(folder, ec);
    if (ec) return fail(fmt::format("unable to inspect Kestrova diagnostics: {}", os_error_text(ec.value())));
    for (; entries != fs::directory_iterator(); entries.increment(ec)) {
        const fs::path path = entries->path();
        const std::string name = path.filename().native();
        // Names that are not valid UTF-8 are passed over before the export test sees them; files
        // that fail that test stay in place.
        if (!is_valid_utf8(name) || !is_kestrova_diagnostics_export(name)) continue;
        if (auto removed = prune_support::remove_file(path); !removed) {
            return fail(fmt::format("unable to clear Kestrova diagnostic export: {}", removed.error().text()));
        }
    }
    // A failed increment turns the iterator into the end iterator, so the loop stops as if
    // finished. Only this check tells a broken listing from a complete one.
    if (ec) return fail(fmt::format("unable to inspect Kestrova diagnostic entry: {}", os_error_text(ec.value())));
    return {};
}

}  // namespace

Result<KestrovaLogStorageSummary> summarize_kestrova_log_storage() {
    KestrovaLogStorageSummary summary;
    // Each walk adds to the same two totals: 3 files of 100 bytes in all here and 2 of 50 in the
    // diagnostics folder give 5 files and 150 bytes.
    for (const fs::path& folder : kestrova_log_directories()) {
        if (auto walked = diagnostics::summarize_directory(folder, summary.bytes, summary.file_count); !walked) {
            return fail(std::move(walked.error()));
        }
    }
    if (auto walked = diagnostics::summarize_directory(diagnostics_directory(), summary.bytes, summary.file_count);
        !walked) {
        return fail(std::move(walked.error()));
    }
    summary.path = display_path(logs_directory());
    return summary;
}

Result<KestrovaLogStorageSummary> kestrova_log_storage_summary() {
    prune_all_kestrova_transient_storage();
    return summarize_kestrova_log_storage();
}

Result<KestrovaLogStorageSummary> clear_kestrova_logs() {
    for (const fs::path& folder : kestrova_log_directories()) {
        if (auto cleared = diagnostics::clear_log_directory(folder); !cleared) return fail(std::move(cleared.error()));
    }
    // An unavailable root skips the exports without an error, so the logs cleared above still lead
    // to a summary.
    if (settings::require_available_configured_root(settings::read_desktop_settings())) {
        if (auto cleared = clear_diagnostics_exports(diagnostics_directory()); !cleared) {
            return fail(std::move(cleared.error()));
        }
    }
    return summarize_kestrova_log_storage();
}

}  // namespace kestrova::desktop
