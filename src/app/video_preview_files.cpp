/*
 * Keeps the set of video files that may be served and answers range requests for them. Admitting a
 * file records its canonical path with its device and inode. A request must carry the token,
 * resolve to an admitted path and open the very file that was recorded; its descriptor then goes
 * into the answer's VideoFileReader, which reads the chosen range piece by piece. Until the reader
 * takes the descriptor, each early return has to close it. The mutex covers only access to the
 * set, not the file system calls.
 */
#include "app/video_preview_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "common/io_error.hpp"
#include "common/media_types.hpp"
#include "common/url.hpp"
#include "native_receiver/server/preview.hpp"

namespace kestrova::app {

namespace fs = std::filesystem;

namespace {

// Looks at all bytes even after a mismatch, so the time taken does not show how much of the token
// was right. Only a differing length returns early.
bool same_token(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char difference = 0;
    for (std::size_t i = 0; i < a.size(); ++i) difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

// "clip.MP4" is looked up as "mp4". Only ASCII letters are lowered, independent of the locale.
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

// `missing` stands for any failed lstat or open, such as a denied permission, except a link met at
// the open; `error` then holds the errno.
enum class Opened { file, missing, not_regular };

struct OpenedFile {
    Opened outcome = Opened::missing;
    int error = 0;
    // Valid only when the outcome is `file`; the caller then has to close it or pass it on.
    int fd = -1;
    struct stat info {};
};

// Opens `path` for reading without following a link in its last component and without waiting
// on a FIFO or a device: anything but a regular file is refused before (lstat) and after (fstat)
// the open, so what is read is what was checked.
OpenedFile open_regular(const fs::path& path) {
    OpenedFile opened;
    struct stat before {};
    if (::lstat(path.c_str(), &before) != 0) {
        opened.error = errno;
        return opened;
    }
    if (!S_ISREG(before.st_mode)) {
        opened.outcome = Opened::not_regular;
        return opened;
    }
    // O_NONBLOCK keeps the open from hanging if a FIFO took the name after the lstat, and
    // O_NOFOLLOW turns a link into ELOOP.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        opened.error = errno;
        // A link swapped in since the lstat.
        if (errno == ELOOP) opened.outcome = Opened::not_regular;
        return opened;
    }
    if (::fstat(fd, &opened.info) != 0 || !S_ISREG(opened.info.st_mode)) {
        opened.error = errno;
        ::close(fd);
        opened.outcome = Opened::not_regular;
        return opened;
    }
    opened.fd = fd;
    opened.outcome = Opened::file;
    return opened;
}

// Another file renamed over the path has a different pair, while writing into the same file leaves
// it unchanged.
VideoFileIdentity identity(const struct stat& info) {
    return {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

}  // namespace

Result<fs::path> AdmittedVideoFiles::admit(const fs::path& file) {
    std::error_code error;
    const fs::path canonical = fs::canonical(file, error);
    if (error) return failure("unable to admit video file", os_error_text(error.value()));
    // Opened only to prove that it is a readable regular file and to take its identity from the
    // descriptor.
    const OpenedFile opened = open_regular(canonical);
    if (opened.outcome == Opened::not_regular) return failure("unable to admit video file", "not a regular file");
    if (opened.outcome == Opened::missing) return failure("unable to admit video file", os_error_text(opened.error));
    ::close(opened.fd);
    std::lock_guard lock(mutex_);
    // Admitting a path again replaces its identity, which is how a file that was swapped for a new
    // one becomes servable.
    files_.insert_or_assign(canonical, identity(opened.info));
    return canonical;
}

bool AdmittedVideoFiles::contains(const fs::path& canonical) const {
    return identity_of(canonical).has_value();
}

std::optional<VideoFileIdentity> AdmittedVideoFiles::identity_of(const fs::path& canonical) const {
    std::lock_guard lock(mutex_);
    const auto found = files_.find(canonical);
    if (found == files_.end()) return std::nullopt;
    return found->second;
}

// Takes over the descriptor. `end` is the last byte of the range, not the one after it.
VideoFileReader::VideoFileReader(int fd, std::uint64_t start, std::uint64_t end) : fd_(fd), next_(start), end_(end) {}

VideoFileReader::~VideoFileReader() {
    if (fd_ >= 0) ::close(fd_);
}

VideoFileReader::VideoFileReader(VideoFileReader&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), next_(other.next_), end_(other.end_), cut_short_(other.cut_short_) {
    // With an inclusive end, 1 to 0 is the empty range; 0 to 0 would still mean one byte.
    other.next_ = 1;
    other.end_ = 0;
}

VideoFileReader& VideoFileReader::operator=(VideoFileReader&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        next_ = std::exchange(other.next_, 1);
        end_ = std::exchange(other.end_, 0);
        cut_short_ = other.cut_short_;
    }
    return *this;
}

// May give fewer bytes than asked, so callers repeat until it gives 0. That 0 also comes when the
// file ends early, and `cut_short_` tells the two apart.
Result<std::size_t> VideoFileReader::read(char* buffer, std::size_t capacity) {
    const std::uint64_t wanted = std::min<std::uint64_t>(remaining(), capacity);
    if (wanted == 0 || fd_ < 0) return std::size_t{0};
    if (next_ > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
        cut_short_ = true;
        return fail("unable to read video file: offset out of range");
    }
    for (;;) {
        // pread takes the position from `next_`, so the descriptor's own offset plays no part.
        const ssize_t got = ::pread(fd_, buffer, static_cast<std::size_t>(wanted), static_cast<off_t>(next_));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            cut_short_ = true;
            return failure("unable to read video file", os_error_text(errno));
        }
        if (got == 0) {
            // The file shrank since it was measured: the answer ends here.
            cut_short_ = true;
            next_ = end_ + 1;
            return std::size_t{0};
        }
        next_ += static_cast<std::uint64_t>(got);
        return static_cast<std::size_t>(got);
    }
}

// Encodes byte by byte and keeps slashes: token "T" and "/v/a b.mp4" give "/T/v/a%20b.mp4". The
// canonical path brings the slash after the token.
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
    // Starts at the slash after the token, so the decoded path is absolute: "/T/v/a%20b.mp4" gives
    // "/v/a b.mp4".
    const std::string requested = percent_decode(url_path.substr(token.size() + 1));
    // The system calls would end the path at a NUL byte and so see another path than the one
    // compared.
    if (requested.find('\0') != std::string::npos) return refused(404, "not found");

    // The admitted set holds canonical paths: a link or a ".." never reaches another file. A path
    // that is not admitted is refused whether it exists or not.
    std::error_code error;
    const fs::path canonical = fs::canonical(fs::path(requested), error);
    if (error) {
        // A deleted file cannot be resolved, so the path is normalised as text; only an admitted
        // one is reported as missing.
        if (files.contains(fs::path(requested).lexically_normal())) return refused(404, "video file is missing");
        return refused(403, std::string(VIDEO_FILE_NOT_ADMITTED));
    }
    const auto admitted = files.identity_of(canonical);
    if (!admitted) return refused(403, std::string(VIDEO_FILE_NOT_ADMITTED));
    // Served only while the name still holds the admitted file itself, from the descriptor that
    // was checked.
    const OpenedFile opened = open_regular(canonical);
    if (opened.outcome == Opened::missing) return refused(404, "video file is missing");
    if (opened.outcome == Opened::not_regular) return refused(403, std::string(VIDEO_FILE_NOT_ADMITTED));
    const struct stat& info = opened.info;
    // Compares the open descriptor, not the name, so a later swap of the name cannot change what
    // is served.
    if (identity(info) != *admitted) {
        ::close(opened.fd);
        return refused(403, std::string(VIDEO_FILE_NOT_ADMITTED));
    }

    // Measured on the open file, so the range fits its size at this moment; a later shrink is
    // handled by the reader.
    const auto byte_range =
        native_receiver::parse_range_header(range, static_cast<std::uint64_t>(info.st_size));
    if (!byte_range) {
        ::close(opened.fd);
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
    // Both ends are inclusive: the first 100 bytes of 1000 are "bytes 0-99/1000".
    if (byte_range->partial) {
        answer.headers.emplace_back(
            "Content-Range", fmt::format("bytes {}-{}/{}", byte_range->start, byte_range->end, info.st_size));
    }
    // From here the reader owns the descriptor and closes it.
    answer.file.emplace(opened.fd, byte_range->start, byte_range->end);
    answer.start = byte_range->start;
    answer.end = byte_range->end;
    return answer;
}

}  // namespace kestrova::app
