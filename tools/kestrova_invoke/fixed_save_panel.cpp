/*
 * Ignores the request and wraps the stored path as a choice; a cancel is a successful empty
 * answer.
 */
#include "fixed_save_panel.hpp"

namespace kestrova::tools {

Result<std::optional<desktop::SavePanelChoice>> FixedSavePanel::choose_save_path(const desktop::SavePanelRequest&) {
    if (!answer_) return std::optional<desktop::SavePanelChoice>();
    return std::optional<desktop::SavePanelChoice>(*answer_);
}

}  // namespace kestrova::tools
