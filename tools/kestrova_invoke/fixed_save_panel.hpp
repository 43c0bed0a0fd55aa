#pragma once
// The harness's save panel: no dialog, the same answer every time it is shown (a file, or the
// user's cancel).

#include <filesystem>
#include <optional>

#include "desktop/diagnostics/log_export_save_panel.hpp"

namespace kestrova::tools {

class FixedSavePanel final : public desktop::SavePanel {
public:
    // None: every showing is cancelled.
    explicit FixedSavePanel(std::optional<std::filesystem::path> answer) : answer_(std::move(answer)) {}

    Result<std::optional<desktop::SavePanelChoice>> choose_save_path(const desktop::SavePanelRequest& request) override;

private:
    std::optional<std::filesystem::path> answer_;
};

}  // namespace kestrova::tools
