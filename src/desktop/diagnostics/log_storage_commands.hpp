#pragma once
// The settings view's log storage: its size and its clearing, over every log folder of the
// configured, available backup spaces (or the default one without spaces) and the
// diagnostics folder of the default backup root.

#include "common/result.hpp"
#include "diagnostics/log_storage.hpp"

namespace kestrova::desktop {

// Every regular file of the log folders and the diagnostics folder, counted; `path` names the
// default log folder even when spaces are configured and it is not among theirs. The first
// walk's failure is the answer.
Result<diagnostics::KestrovaLogStorageSummary> summarize_kestrova_log_storage();

// The command `kestrova_log_storage_summary`: one transient-storage prune pass (its outcome
// not reported), then the summary, so the figures are always those after pruning.
Result<diagnostics::KestrovaLogStorageSummary> kestrova_log_storage_summary();

// The command `clear_kestrova_logs`: empties every log folder in place (the first failure ends
// it, later folders untouched); then, while the configured root is available, removes every
// diagnostics bundle directly in the diagnostics folder; then the summary. Errors: those of
// clear_log_directory, "unable to inspect Kestrova diagnostics: {}", "unable to inspect
// Kestrova diagnostic entry: {}", "unable to clear Kestrova diagnostic export: {}", and the
// summary's.
Result<diagnostics::KestrovaLogStorageSummary> clear_kestrova_logs();

}  // namespace kestrova::desktop
