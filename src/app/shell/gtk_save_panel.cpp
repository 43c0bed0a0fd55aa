/*
 * Fits the save panel interface onto the shared save dialog, passing on its three outcomes: a
 * path, none or an error.
 */
#include "app/shell/gtk_save_panel.hpp"

namespace kestrova::app::shell {

Result<std::optional<desktop::SavePanelChoice>> GtkSavePanel::choose_save_path(const desktop::SavePanelRequest& request) {
    std::vector<SaveFileType> types;
    // Without extensions the list stays empty and the dialog gets no filter.
    if (!request.filter_extensions.empty()) types.push_back({request.filter_name, request.filter_extensions});
    auto chosen = choosers_.pick_save_file(request.title, request.proposed_name, types);
    if (!chosen) return fail(std::move(chosen.error()));
    // The outer layer tells failure, the inner one a cancel.
    if (!*chosen) return std::optional<desktop::SavePanelChoice>();
    return std::optional<desktop::SavePanelChoice>(std::move(**chosen));
}

}  // namespace kestrova::app::shell
