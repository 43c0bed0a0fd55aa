#pragma once
// The log export command: the complete retained log of one backup space, merged in time order,
// each line redacted, under a short header, written to a file the user chooses.

#include <filesystem>
#include <optional>
#include <string_view>

#include "common/result.hpp"
#include "desktop/diagnostics/log_export_save_panel.hpp"
#include "diagnostics/log_export.hpp"

namespace kestrova::desktop {

// Shows the panel titled "Export Kestrova Logs" with the proposed name and the "Text log" (txt)
// filter. None when cancelled; an address is turned into its local path. Error: "unable to use
// selected log export path: {}" with the dialog's or the conversion's reason.
Result<std::optional<std::filesystem::path>> choose_backup_space_log_export_path(SavePanel& panel,
                                                                                 std::string_view proposed_name);

// The space (by id) must be configured and available; its legacy logs are moved in and its log
// folder pruned (a failure ends the export before the panel). The sources are listed before the
// panel opens, the lines read after the choice. A cancelled panel answers none and writes
// nothing. A chosen path without an extension gets ".txt"; the destination must pass
// validate_log_export_destination. Errors: "backup space is not configured", the unavailable-
// folder text, the prune's texts, the panel's, the destination checks', and write_log_export's.
Result<std::optional<diagnostics::BackupSpaceLogExportResult>> export_backup_space_logs(std::string_view space_id,
                                                                                       SavePanel& panel);

}  // namespace kestrova::desktop
