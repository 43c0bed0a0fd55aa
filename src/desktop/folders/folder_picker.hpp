#pragma once
// The system's folder picker, as the directory commands see it. The application shell supplies
// the GTK chooser; tests supply a fake. Showing it blocks the calling task until the user
// chooses one folder or cancels, so callers hold no lock while it is open.

#include <filesystem>
#include <optional>
#include <string_view>

#include "common/result.hpp"

namespace kestrova::desktop {

class FolderPicker {
public:
    virtual ~FolderPicker() = default;

    // The chosen folder's path; none when the user cancelled. An error (its text the cause) when
    // the chosen entry cannot be turned into a file path, such as a remote location.
    // `start_folder` none: the picker opens where the system chooses.
    virtual Result<std::optional<std::filesystem::path>> pick_folder(
        std::string_view title, const std::optional<std::filesystem::path>& start_folder) = 0;
};

}  // namespace kestrova::desktop
