#pragma once
// The system's save panel, as the export commands see it. The application shell supplies the GTK
// chooser; tests supply a fake. Like the folder picker it blocks the calling task until the user
// chooses a file or cancels, so callers hold no lock while it is open.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace kestrova::desktop {

struct FileTypeFilter {
    std::string name;                     // "Text files"
    std::vector<std::string> extensions;  // without the dot: "txt", "log"
};

class SaveFilePicker {
public:
    virtual ~SaveFilePicker() = default;

    // The chosen file's path (an existing one only after the user confirmed replacing it); none
    // when the user cancelled. An error when the choice is not a local file path.
    virtual Result<std::optional<std::filesystem::path>> pick_save_file(std::string_view title,
                                                                       std::string_view proposed_name,
                                                                       const std::vector<FileTypeFilter>& filters) = 0;
};

}  // namespace kestrova::desktop
