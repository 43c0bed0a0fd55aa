#include "app/receiver_app_handle.hpp"

#include <cstdio>

#include <fmt/format.h>

namespace kestrova::app {

void print_console_line(const ReceiverAppHandle& app, std::string_view line) {
    if (app.console) {
        app.console(line);
        return;
    }
    // One write, so lines of the background thread and the main thread never interleave.
    const std::string text = fmt::format("[Kestrova Desktop] {}\n", line);
    std::fwrite(text.data(), 1, text.size(), stderr);
}

}  // namespace kestrova::app
