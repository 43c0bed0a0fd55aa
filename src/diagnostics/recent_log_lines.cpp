#include "diagnostics/recent_log_lines.hpp"

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <system_error>

#include "common/text.hpp"
#include "common/utf8.hpp"
#include "native_receiver/core/receiver_log.hpp"
#include "native_receiver/core/timestamped_log.hpp"
#include "native_receiver/store/receiver_paths.hpp"

namespace kestrova::diagnostics {
namespace {

constexpr std::string_view MIGRATED_LOG_PREFIX = "receiver-migrated-";
constexpr std::string_view MIGRATED_LOG_SUFFIX = ".log";

std::optional<std::string> read_utf8_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad() || !is_valid_utf8(text)) return std::nullopt;
    return text;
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
    const auto text = read_utf8_file(path);
    if (!text) return {};
    // The lines from the end, a line feed ending the last line or not.
    std::vector<std::string_view> taken;
    std::string_view rest(*text);
    if (rest.ends_with('\n')) rest.remove_suffix(1);
    if (text->empty()) return {};
    while (taken.size() < n) {
        const std::size_t break_at = rest.rfind('\n');
        std::string_view line = break_at == std::string_view::npos ? rest : rest.substr(break_at + 1);
        taken.push_back(line);
        if (break_at == std::string_view::npos) break;
        rest = rest.substr(0, break_at);
    }
    std::vector<std::string> lines;
    for (auto it = taken.rbegin(); it != taken.rend(); ++it) {
        const std::string_view line = trim_end(*it);
        if (!line.empty()) lines.emplace_back(line);
    }
    return lines;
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

std::vector<std::string> recent_log_lines_paths(const std::vector<std::filesystem::path>& paths, std::size_t n) {
    if (n == 0) return {};
    std::vector<std::string> lines;
    for (const auto& path : paths) {
        auto more = recent_log_lines(path, n);
        std::ranges::move(more, std::back_inserter(lines));
    }
    dedupe_and_sort_log_lines(lines);
    if (lines.size() > n) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(n));
    return lines;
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
