#include "app/video_preview_files.hpp"

#include <sys/stat.h>

#include <system_error>

#include <fmt/format.h>

#include "common/io_error.hpp"
#include "common/media_types.hpp"
#include "common/url.hpp"
#include "native_receiver/server/preview.hpp"

namespace kestrova::app {

namespace fs = std::filesystem;

namespace {

bool same_token(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char difference = 0;
    for (std::size_t i = 0; i < a.size(); ++i) difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

std::string content_type_of(const fs::path& file) {
    std::string extension = file.extension().string();
    if (!extension.empty()) extension.erase(0, 1);
    for (char& c : extension) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return std::string(media_types::preview_by_extension(extension).value_or("application/octet-stream"));
}

VideoAnswer refused(std::uint16_t status, std::string message) {
    VideoAnswer answer;
    answer.status = status;
    answer.message = std::move(message);
    return answer;
}

}  // namespace

Result<fs::path> AdmittedVideoFiles::admit(const fs::path& file) {
    std::error_code error;
    const fs::path canonical = fs::canonical(file, error);
    if (error) return failure("unable to admit video file", os_error_text(error.value()));
    if (!fs::is_regular_file(canonical, error)) {
        return failure("unable to admit video file", error ? os_error_text(error.value()) : "not a regular file");
    }
    std::lock_guard lock(mutex_);
    files_.insert(canonical);
    return canonical;
}

bool AdmittedVideoFiles::contains(const fs::path& canonical) const {
    std::lock_guard lock(mutex_);
    return files_.contains(canonical);
}

std::string video_file_url_path(std::string_view token, const fs::path& canonical) {
    std::string path = fmt::format("/{}", token);
    for (const char c : canonical.native()) {
        const auto byte = static_cast<unsigned char>(c);
        const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                                (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' ||
                                byte == '~' || byte == '/';
        if (unreserved) path.push_back(c);
        else path += fmt::format("%{:02X}", byte);
    }
    return path;
}

VideoAnswer answer_video_request(const AdmittedVideoFiles& files, std::string_view token, std::string_view url_path,
                                 std::optional<std::string_view> range) {
    // "/TOKEN/…": the rest is the file's absolute path.
    if (url_path.size() < token.size() + 2 || url_path[0] != '/' ||
        !same_token(url_path.substr(1, token.size()), token) || url_path[token.size() + 1] != '/') {
        return refused(404, "not found");
    }
    const std::string requested = percent_decode(url_path.substr(token.size() + 1));
    if (requested.find('\0') != std::string::npos) return refused(404, "not found");

    // The admitted set holds canonical paths: a link or a ".." never reaches another file. A path
    // that is not admitted is refused whether it exists or not.
    std::error_code error;
    const fs::path canonical = fs::canonical(fs::path(requested), error);
    if (error) {
        if (files.contains(fs::path(requested).lexically_normal())) return refused(404, "video file is missing");
        return refused(403, std::string(VIDEO_FILE_NOT_ADMITTED));
    }
    if (!files.contains(canonical)) return refused(403, std::string(VIDEO_FILE_NOT_ADMITTED));
    struct stat info {};
    if (::stat(canonical.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return refused(404, "video file is missing");

    const auto byte_range =
        native_receiver::parse_range_header(range, static_cast<std::uint64_t>(info.st_size));
    if (!byte_range) {
        VideoAnswer answer = refused(byte_range.error().status, byte_range.error().message);
        // The player learns the size from a refused range and asks again within it.
        if (answer.status == 416) answer.headers.emplace_back("Content-Range", fmt::format("bytes */{}", info.st_size));
        return answer;
    }

    VideoAnswer answer;
    answer.status = byte_range->partial ? 206 : 200;
    answer.content_type = content_type_of(canonical);
    answer.headers.emplace_back("Accept-Ranges", "bytes");
    answer.headers.emplace_back("Cache-Control", "no-store");
    if (byte_range->partial) {
        answer.headers.emplace_back(
            "Content-Range", fmt::format("bytes {}-{}/{}", byte_range->start, byte_range->end, info.st_size));
    }
    answer.file = canonical;
    answer.start = byte_range->start;
    answer.end = byte_range->end;
    return answer;
}

}  // namespace kestrova::app
