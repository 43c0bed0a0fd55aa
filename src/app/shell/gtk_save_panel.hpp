#pragma once
// The log export's save panel on GTK: the toolkit's save dialog of GtkFileChoosers, with the
// request's title, proposed name and one file type. The dialog is modal over the main window,
// the only window there is.

#include "app/shell/gtk_file_choosers.hpp"
#include "desktop/diagnostics/log_export_save_panel.hpp"

namespace kestrova::app::shell {

class GtkSavePanel final : public desktop::SavePanel {
public:
    explicit GtkSavePanel(GtkFileChoosers& choosers) : choosers_(choosers) {}

    // The chosen path (an existing file only after the user confirmed replacing it), none when
    // cancelled, or the chooser's error for an entry that is not a local file.
    Result<std::optional<desktop::SavePanelChoice>> choose_save_path(const desktop::SavePanelRequest& request) override;

private:
    GtkFileChoosers& choosers_;
};

}  // namespace kestrova::app::shell
