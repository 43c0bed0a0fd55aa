#pragma once
// The harness's folder picker: no dialog, the same answer every time it is shown (a folder,
// or the user's cancel). Each showing is counted, so a run can tell whether a command asked.

#include <atomic>
#include <filesystem>
#include <optional>
#include <string_view>

#include "desktop/folders/folder_picker.hpp"

namespace kestrova::tools {

class FixedFolderPicker final : public desktop::FolderPicker {
public:
    // None: every showing is cancelled.
    explicit FixedFolderPicker(std::optional<std::filesystem::path> answer) : answer_(std::move(answer)) {}

    Result<std::optional<std::filesystem::path>> pick_folder(
        std::string_view title, const std::optional<std::filesystem::path>& start_folder) override;

    unsigned shown() const { return shown_.load(); }

private:
    std::optional<std::filesystem::path> answer_;
    std::atomic<unsigned> shown_{0};
};

}  // namespace kestrova::tools
