#pragma once
// The video files the page may play. The webview's media player cannot read the app scheme, so
// the shell serves admitted files from a loopback HTTP server whose URLs begin with a random
// per-run token: http://127.0.0.1:PORT/TOKEN/<the file's canonical path, percent-encoded>.
// A file is admitted one at a time (by the video preview command) and stays admitted for the
// rest of the process; every other path is refused, also behind the right token. A file is
// admitted by identity (device and inode, taken without following a link): whatever is later
// swapped in under its name (a link, another file renamed or hard-linked over it, a FIFO) is
// refused, and the bytes are read through a descriptor, so a file that shrinks or a drive that
// goes away ends the answer short instead of faulting the process.
//
// This part decides the answers; the shell's server only carries them.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace kestrova::app {

inline constexpr std::string_view VIDEO_FILE_NOT_ADMITTED = "video file is not admitted";

struct VideoFileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const VideoFileIdentity&) const = default;
};

class AdmittedVideoFiles {
public:
    // Admits the file: its canonical path must name a regular file. Gives that path.
    // Error: "unable to admit video file: {}".
    Result<std::filesystem::path> admit(const std::filesystem::path& file);
    bool contains(const std::filesystem::path& canonical) const;
    std::optional<VideoFileIdentity> identity_of(const std::filesystem::path& canonical) const;

private:
    mutable std::mutex mutex_;
    std::map<std::filesystem::path, VideoFileIdentity> files_;
};

// An open admitted file and the inclusive byte range still to send. Move-only; closes the file.
class VideoFileReader {
public:
    VideoFileReader() = default;
    VideoFileReader(int fd, std::uint64_t start, std::uint64_t end);
    ~VideoFileReader();
    VideoFileReader(VideoFileReader&& other) noexcept;
    VideoFileReader& operator=(VideoFileReader&& other) noexcept;

    // Reads the next bytes of the range into `buffer` (at most its size) and gives how many;
    // 0 once the range is sent, or when the file ended before it (then `cut_short()`).
    // Error: "unable to read video file: {}" (also a cut short answer).
    Result<std::size_t> read(char* buffer, std::size_t capacity);
    std::uint64_t remaining() const { return next_ > end_ ? 0 : end_ - next_ + 1; }
    bool cut_short() const { return cut_short_; }

private:
    int fd_ = -1;
    std::uint64_t next_ = 1;
    std::uint64_t end_ = 0;
    bool cut_short_ = false;
};

// "/TOKEN/" and the path with every byte but unreserved ones and "/" percent-encoded.
std::string video_file_url_path(std::string_view token, const std::filesystem::path& canonical);

struct VideoAnswer {
    std::uint16_t status = 404;
    std::string content_type = "text/plain; charset=utf-8";
    std::vector<std::pair<std::string, std::string>> headers;
    // 200 and 206: the opened file and the inclusive byte range to send.
    std::optional<VideoFileReader> file;
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    // Other statuses: the text sent.
    std::string message;
};

// The answer of a GET (or HEAD) of `url_path` (as requested, still percent-encoded): another
// token or a malformed path is 404; a path that is not admitted, or whose file is no longer the
// admitted one (another file, a link, anything but a regular file), 403; a file that is gone, 404;
// a Range header gives 206 with Content-Range (an open-ended range runs to the end of the file),
// an unusable one 416 or 400.
VideoAnswer answer_video_request(const AdmittedVideoFiles& files, std::string_view token, std::string_view url_path,
                                 std::optional<std::string_view> range);

}  // namespace kestrova::app
