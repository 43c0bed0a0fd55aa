/*
 * Counts each showing, then returns the stored answer whatever title or start folder came.
 */
#include "fixed_folder_picker.hpp"

namespace kestrova::tools {

Result<std::optional<std::filesystem::path>> FixedFolderPicker::pick_folder(
    std::string_view, const std::optional<std::filesystem::path>&) {
    ++shown_;
    return answer_;
}

}  // namespace kestrova::tools
