#pragma once
// The harness's calling window: it has no page and no video server, so admitting a video only
// records it. Each admitted file is appended to the record file as one line, its path as a JSON
// string, and answered with its file:// URL, so a run can tell what would have been played.

#include <filesystem>
#include <mutex>
#include <string>

#include "commands/command_table.hpp"

namespace kestrova::tools {

class RecordingWindow final : public commands::CallingWindow {
public:
    explicit RecordingWindow(std::filesystem::path record) : record_(std::move(record)) {}

    // Error: "unable to record admitted video: {}".
    Result<std::string> admit_video_preview(const std::filesystem::path& canonical_file) override;

private:
    std::filesystem::path record_;
    std::mutex mutex_;  // admissions come from the blocking pool's threads
};

}  // namespace kestrova::tools
