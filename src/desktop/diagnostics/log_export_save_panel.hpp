#pragma once
// The system's save panel, as the log export sees it. The application shell supplies the GTK
// save dialog; tests and the development harness supply a scripted answer. Showing it blocks the
// calling task until the user chooses or cancels, so callers hold no lock while it is open.

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/result.hpp"

namespace kestrova::desktop {

struct SavePanelRequest {
    std::string title;
    std::string proposed_name;
    std::string filter_name;
    std::vector<std::string> filter_extensions;  // without the dot
    std::string parent_window = "main";          // the window label, when that window exists
};

// A choice the dialog could only give as an address (a location that is not a plain path).
struct SavePanelUrl {
    std::string url;
};

using SavePanelChoice = std::variant<std::filesystem::path, SavePanelUrl>;

class SavePanel {
public:
    virtual ~SavePanel() = default;

    // The chosen file, none when the user cancelled, or the dialog service's failure text.
    virtual Result<std::optional<SavePanelChoice>> choose_save_path(const SavePanelRequest& request) = 0;
};

}  // namespace kestrova::desktop
