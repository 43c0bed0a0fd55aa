#pragma once
// The video files the page may play. The webview's media player cannot read the app scheme, so
// the shell serves admitted files from a loopback HTTP server whose URLs begin with a random
// per-run token: http://127.0.0.1:PORT/TOKEN/<the file's canonical path, percent-encoded>.
// A file is admitted one at a time (by the video preview command) and stays admitted for the
// rest of the process; every other path is refused, also behind the right token.
//
// This part decides the answers; the shell's server only carries them.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace kestrova::app {

inline constexpr std::string_view VIDEO_FILE_NOT_ADMITTED = "video file is not admitted";

class AdmittedVideoFiles {
public:
    // Admits the file: its canonical path must name a regular file. Gives that path.
    // Error: "unable to admit video file: {}".
    Result<std::filesystem::path> admit(const std::filesystem::path& file);
    bool contains(const std::filesystem::path& canonical) const;

private:
    mutable std::mutex mutex_;
    std::set<std::filesystem::path> files_;
};

// "/TOKEN/" and the path with every byte but unreserved ones and "/" percent-encoded.
std::string video_file_url_path(std::string_view token, const std::filesystem::path& canonical);

struct VideoAnswer {
    std::uint16_t status = 404;
    std::string content_type = "text/plain; charset=utf-8";
    std::vector<std::pair<std::string, std::string>> headers;
    // 200 and 206: the file and the inclusive byte range to send.
    std::optional<std::filesystem::path> file;
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    // Other statuses: the text sent.
    std::string message;
};

// The answer of a GET (or HEAD) of `url_path` (as requested, still percent-encoded): another
// token or a malformed path is 404; a path that is not admitted, 403; a file that is gone, 404;
// a Range header gives 206 with Content-Range (an open-ended range runs to the end of the file),
// an unusable one 416 or 400.
VideoAnswer answer_video_request(const AdmittedVideoFiles& files, std::string_view token, std::string_view url_path,
                                 std::optional<std::string_view> range);

}  // namespace kestrova::app
