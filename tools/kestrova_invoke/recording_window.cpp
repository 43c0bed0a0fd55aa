/*
 * Each call opens the record, appends one line under the mutex and closes it, and the file URI is
 * returned only after the whole line is written.
 */
#include "recording_window.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/io_error.hpp"
#include "platform/system_open.hpp"

namespace kestrova::tools {

Result<std::string> RecordingWindow::admit_video_preview(const std::filesystem::path& canonical_file) {
    // Invalid UTF-8 in a path is replaced, since a strict dump would throw on it.
    const std::string line =
        nlohmann::json(canonical_file.string()).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    const std::lock_guard lock(mutex_);
    const int fd = ::open(record_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return fail(fmt::format("unable to record admitted video: {}", os_error_text(errno)));
    std::string_view rest = line;
    while (!rest.empty()) {
        const ssize_t written = ::write(fd, rest.data(), rest.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            // Closing may change errno, so the cause is saved first; a write of zero bytes sets
            // none and counts as EIO.
            const int error = written < 0 ? errno : EIO;
            ::close(fd);
            return fail(fmt::format("unable to record admitted video: {}", os_error_text(error)));
        }
        rest.remove_prefix(static_cast<std::size_t>(written));
    }
    ::close(fd);
    return platform::file_uri(canonical_file);
}

}  // namespace kestrova::tools
