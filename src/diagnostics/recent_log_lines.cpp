#include "diagnostics/recent_log_lines.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <iterator>
#include <optional>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/fault_injection.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "common/utf8.hpp"
#include "native_receiver/core/receiver_log.hpp"
#include "native_receiver/core/timestamped_log.hpp"
#include "native_receiver/store/receiver_paths.hpp"

namespace kestrova::diagnostics {
namespace {

constexpr std::string_view MIGRATED_LOG_PREFIX = "receiver-migrated-";
constexpr std::string_view MIGRATED_LOG_SUFFIX = ".log";

// The lines of a regular file from the last to the first, read backwards in blocks. A final
// line feed ends the last line rather than starting an empty one; a carriage return before a
// line feed stays in the line (the readers trim trailing white space).
class BackwardLines {
public:
    explicit BackwardLines(const std::filesystem::path& path) {
        // Non-blocking, so a FIFO put in a log's place cannot hold the reader at the open.
        auto fd = sys::open(path, O_RDONLY | O_NONBLOCK);
        if (!fd) return;
        struct stat st;
        if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
        fd_ = std::move(*fd);
        start_ = st.st_size;
        usable_ = true;
        if (start_ == 0) return;
        if (!read_more()) return;
        if (buffer_.back() == '\n') --cursor_;
        more_ = true;
    }

    // Whether the file could be read so far: a failed read ends the walk and clears this.
    bool usable() const { return usable_; }

    // The line before the last one given, or none at the start of the file (or after a failure).
    std::optional<std::string> previous() {
        while (more_) {
            const std::string_view unread(buffer_.data(), cursor_);
            const std::size_t line_feed = unread.rfind('\n');
            if (line_feed != std::string_view::npos) {
                std::string line(unread.substr(line_feed + 1));
                cursor_ = line_feed;
                return line;
            }
            if (start_ == 0) {
                more_ = false;
                return std::string(unread);
            }
            if (!read_more()) more_ = false;
        }
        return std::nullopt;
    }

private:
    // Puts the block before the buffer in front of its unread part. The block grows with the
    // unread part, so a line longer than a block costs reads of doubling size, not a copy per
    // block.
    bool read_more() {
        const std::size_t want =
            static_cast<std::size_t>(std::min<off_t>(start_, static_cast<off_t>(std::max(RECENT_LOG_READ_BLOCK, cursor_))));
        std::string block(want, '\0');
        std::size_t got = 0;
        while (got < want) {
            const ssize_t n = ::pread(fd_.get(), block.data() + got, want - got,
                                      start_ - static_cast<off_t>(want) + static_cast<off_t>(got));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                // An error, or a file cut shorter meanwhile (a clear): nothing read counts.
                usable_ = false;
                return false;
            }
            got += static_cast<std::size_t>(n);
        }
        block.append(buffer_, 0, cursor_);
        buffer_ = std::move(block);
        cursor_ = buffer_.size();
        start_ -= static_cast<off_t>(want);
        return true;
    }

    sys::Fd fd_;
    bool usable_ = false;
    bool more_ = false;
    off_t start_ = 0;         // file offset of buffer_[0]
    std::string buffer_;
    std::size_t cursor_ = 0;  // end of the part of buffer_ not yet given out
};

// Hands the file's lines to `take`, last first, until it answers false or the file's start;
// false when the file cannot be read or a line on the way is not valid UTF-8.
template <class Take>
bool walk_back(const std::filesystem::path& path, Take&& take) {
    BackwardLines reader(path);
    while (auto line = reader.previous()) {
        if (!is_valid_utf8(*line)) return false;
        if (!take(std::move(*line))) break;
    }
    return reader.usable();
}

}  // namespace

std::filesystem::path backup_space_receiver_log_path(std::string_view backup_folder) {
    return std::filesystem::path(std::string(trim(backup_folder))) / native_receiver::metadata_folder_name / "logs" /
           native_receiver::receiver_log_file_name;
}

std::vector<std::filesystem::path> backup_space_receiver_log_paths(std::string_view backup_folder) {
    const std::filesystem::path main_log = backup_space_receiver_log_path(backup_folder);
    std::vector<std::filesystem::path> migrated;
    std::error_code error;
    std::filesystem::directory_iterator entries(main_log.parent_path(), error);
    if (!error) {
        for (auto it = entries; it != std::filesystem::directory_iterator(); it.increment(error)) {
            if (error) break;
            const std::string name = it->path().filename().string();
            if (!is_valid_utf8(name) || !name.starts_with(MIGRATED_LOG_PREFIX) || !name.ends_with(MIGRATED_LOG_SUFFIX)) {
                continue;
            }
            std::error_code kind_error;
            if (!std::filesystem::is_regular_file(it->path(), kind_error)) continue;
            migrated.push_back(it->path());
        }
    }
    std::ranges::sort(migrated);
    std::vector<std::filesystem::path> paths{main_log};
    paths.insert(paths.end(), migrated.begin(), migrated.end());
    return paths;
}

std::vector<std::string> recent_log_lines(const std::filesystem::path& path, std::size_t n) {
    if (n == 0) return {};
    std::vector<std::string> taken;
    const bool read = walk_back(path, [&](std::string line) {
        taken.push_back(std::move(line));
        return taken.size() < n;
    });
    if (!read) return {};
    std::vector<std::string> lines;
    for (auto it = taken.rbegin(); it != taken.rend(); ++it) {
        const std::string_view line = trim_end(*it);
        if (!line.empty()) lines.emplace_back(line);
    }
    return lines;
}

std::vector<std::string> recent_log_lines_since(const std::filesystem::path& path, std::chrono::seconds window,
                                                std::size_t n) {
    return recent_log_lines_since_at(path, window, n, std::chrono::system_clock::now());
}

std::vector<std::string> recent_log_lines_since_at(const std::filesystem::path& path, std::chrono::seconds window,
                                                   std::size_t n, std::chrono::system_clock::time_point now) {
    if (n == 0) return {};
    const std::uint64_t now_secs = unix_seconds_at(now);
    const auto window_secs = static_cast<std::uint64_t>(std::max<std::chrono::seconds::rep>(window.count(), 0));
    const std::uint64_t cutoff = now_secs > window_secs ? now_secs - window_secs : 0;

    std::vector<std::string> taken;
    const bool read = walk_back(path, [&](const std::string& line) {
        const std::string_view trimmed = trim_end(line);
        const auto stamp = log_line_timestamp_secs(trimmed);
        // An old line ends nothing: after a clock step newer lines may stand above it.
        if (stamp && *stamp >= cutoff) taken.emplace_back(trimmed);
        return taken.size() < n;
    });
    if (!read) return {};
    std::ranges::reverse(taken);
    return taken;
}

void dedupe_and_sort_log_lines(std::vector<std::string>& lines) {
    std::vector<std::pair<std::optional<std::uint64_t>, std::string>> keyed;
    keyed.reserve(lines.size());
    for (std::string& line : lines) keyed.emplace_back(log_line_timestamp_secs(line), std::move(line));
    // Unstamped (nullopt) sorts before every time; then the bytes of the whole line.
    std::ranges::stable_sort(keyed);
    lines.clear();
    for (auto& [stamp, line] : keyed) {
        if (!lines.empty() && lines.back() == line) continue;
        lines.push_back(std::move(line));
    }
}

namespace {

// Every file's answer, merged in log-line order without duplicates, cut to the newest n.
template <class Read>
std::vector<std::string> merged_log_lines(const std::vector<std::filesystem::path>& paths, std::size_t n,
                                          Read&& read) {
    if (n == 0) return {};
    std::vector<std::string> lines;
    for (const auto& path : paths) {
        auto more = read(path);
        std::ranges::move(more, std::back_inserter(lines));
    }
    dedupe_and_sort_log_lines(lines);
    if (lines.size() > n) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(n));
    return lines;
}

}  // namespace

std::vector<std::string> recent_log_lines_paths(const std::vector<std::filesystem::path>& paths, std::size_t n) {
    return merged_log_lines(paths, n, [n](const std::filesystem::path& path) { return recent_log_lines(path, n); });
}

std::vector<std::string> recent_log_lines_since_paths(const std::vector<std::filesystem::path>& paths,
                                                      std::chrono::seconds window, std::size_t n) {
    return merged_log_lines(paths, n, [&](const std::filesystem::path& path) {
        return recent_log_lines_since(path, window, n);
    });
}

bool is_internal_loopback_http_log(std::string_view line) {
    const std::string lower = ascii_lowercase(line);
    constexpr std::array<std::string_view, 3> loopback_peers = {"peer=127.0.0.1:", "peer=[::1]:", "peer=::1:"};
    constexpr std::array<std::string_view, 4> http_events = {" http_request ", " http_request_start ",
                                                             " http_response ", " http_connection_closed "};
    const auto contains = [&](std::string_view part) { return lower.find(part) != std::string::npos; };
    return std::ranges::any_of(loopback_peers, contains) && std::ranges::any_of(http_events, contains);
}

std::vector<std::string> filter_user_facing_log_lines(std::vector<std::string> lines) {
    std::erase_if(lines, [](const std::string& line) { return is_internal_loopback_http_log(line); });
    return lines;
}

}  // namespace kestrova::diagnostics
