#include "desktop/upkeep/log_folder_prune.hpp"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/prune_support.hpp"
#include "common/utf8.hpp"
#include "native_receiver/core/timestamped_log.hpp"

namespace kestrova::desktop {
namespace {

namespace fs = std::filesystem;
using namespace prune_support;

// Whether the entry's bytes can be read at all (links followed); one that cannot is passed over
// rather than ending the pass for every log after it.
bool readable(const fs::path& path) {
    auto fd = sys::open(path, O_RDONLY | O_NONBLOCK);
    if (!fd) return false;
    char byte;
    ssize_t n;
    do n = ::pread(fd->get(), &byte, 1, 0);
    while (n < 0 && errno == EINTR);
    return n >= 0;
}

bool is_legacy_log_export(std::string_view name) {
    return is_valid_utf8(name) && name.starts_with("kestrova-recent-logs-") && name.ends_with(".txt");
}

}  // namespace

Status prune_kestrova_log_directory(const fs::path& folder) {
    return prune_kestrova_log_directory_at(folder, Clock::now());
}

Status prune_kestrova_log_directory_at(const fs::path& folder, Clock::time_point now) {
    if (!stat_path(folder, true)) return {};
    std::error_code ec;
    fs::directory_iterator entries(folder, ec);
    if (ec) return fail(fmt::format("unable to inspect Kestrova log folder: {}", os_error_text(ec.value())));

    // An entry that cannot be read ends the listing quietly.
    for (; !ec && entries != fs::directory_iterator(); entries.increment(ec)) {
        const fs::path path = entries->path();
        const std::string name = path.filename().native();
        if (is_legacy_log_export(name)) {
            if (auto removed = remove_file(path); !removed) {
                return fail(fmt::format("unable to remove legacy internal log export: {}", removed.error().text()));
            }
            continue;
        }
        if (path.extension().native() != ".log" || !readable(path)) continue;
        if (auto compacted = compact_timestamped_log_file_at(path, now); !compacted) return compacted;
        if (name == RECEIVER_LOG_FILE_NAME || name == NETWORK_PERFORMANCE_LOG_FILE_NAME) continue;
        // Under the log's lock, so a line appended after the compaction is never deleted with it.
        auto lock = lock_timestamped_log(path);
        const auto st = stat_path(path, true);
        if (st && st->st_size == 0) (void)sys::unlink(path);
    }
    return {};
}

}  // namespace kestrova::desktop
