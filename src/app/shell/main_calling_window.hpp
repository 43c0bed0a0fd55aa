#pragma once
// The calling window the command table is handed with each invocation: the window "main", the
// only one the page runs in. It lives as long as the application, so a task may keep it while
// the GTK window behind it is rebuilt.

#include "app/shell/video_server.hpp"
#include "commands/command_table.hpp"

namespace kestrova::app::shell {

class MainCallingWindow final : public commands::CallingWindow {
public:
    explicit MainCallingWindow(VideoServer& video) : video_(video) {}

    // The loopback video server admits the file for the process's life (it is thread-safe, so
    // the blocking pool may call this).
    Result<std::string> admit_video_preview(const std::filesystem::path& canonical_file) override {
        return video_.admit(canonical_file);
    }

private:
    VideoServer& video_;
};

}  // namespace kestrova::app::shell
