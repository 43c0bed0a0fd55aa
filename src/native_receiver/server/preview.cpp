/*
 * Picks the content type of a stored resource, turns a Range header into byte positions and reads
 * those bytes into memory. The functions share no state: parse_range_header yields inclusive
 * bounds inside the size it is given, and read_file_range takes such bounds as they are. The
 * reader opens the file by path on each call, so a file that has become shorter in the meantime
 * gives a shorter string and not an error.
 */
#include "native_receiver/server/preview.hpp"

#include <algorithm>
#include <cerrno>
#include <limits>

#include <fcntl.h>
#include <unistd.h>

#include "common/io_error.hpp"
#include "common/media_types.hpp"
#include "common/text.hpp"
#include "native_receiver/server/http_numbers.hpp"

namespace kestrova::native_receiver {
namespace {

// A huge range must not reserve its full size before any byte has been read.
constexpr std::uint64_t INITIAL_RANGE_BUFFER = 8388608;
constexpr std::size_t READ_STEP = 1048576;

constexpr std::string_view OCTET_STREAM = "application/octet-stream";

// The text after the last "." of the last path component; none for "name" or ".hidden".
std::optional<std::string_view> extension(std::string_view filename) {
    while (filename.ends_with('/')) filename.remove_suffix(1);
    const auto slash = filename.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? filename : filename.substr(slash + 1);
    const auto dot = last.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return last.substr(dot + 1);
}

HttpError bad_range(const char* message) { return HttpError::bad_request(message); }

}  // namespace

HttpResult<ByteRange> parse_range_header(std::optional<std::string_view> header, std::uint64_t size) {
    // Must come first: every later "size - 1" would wrap around for an empty file.
    if (size == 0) return http_fail(HttpError::not_found("resource file is empty"));
    const std::string_view value = header ? trim(*header) : std::string_view{};
    if (value.empty()) return ByteRange{0, size - 1, false};
    if (!value.starts_with("bytes=")) return http_fail(bad_range("unsupported range header"));
    const std::string_view set = value.substr(6);
    if (set.find(',') != std::string_view::npos) return http_fail(bad_range("multiple ranges are not supported"));
    const auto dash = set.find('-');
    if (dash == std::string_view::npos) return http_fail(bad_range("invalid range header"));
    const std::string_view first = set.substr(0, dash);
    const std::string_view last = set.substr(dash + 1);

    if (first.empty()) {
        const auto suffix = parse_unsigned_decimal(last);
        if (!suffix || *suffix == 0) return http_fail(bad_range("invalid suffix range"));
        // With a size of 1000, "bytes=-200" gives 800 to 999, and "bytes=-5000" gives the whole
        // file, 0 to 999, where the subtraction would wrap.
        return ByteRange{*suffix > size ? 0 : size - *suffix, size - 1, true};
    }
    const auto start = parse_unsigned_decimal(first);
    if (!start) return http_fail(bad_range("invalid range start"));
    // A well-formed start past the last byte is 416, while malformed ranges are 400. With a size
    // of 1000, 999 is the last start accepted.
    if (*start >= size) return http_fail(HttpError{416, "range start is outside the resource", std::nullopt});
    std::uint64_t end = size - 1;
    if (!trim(last).empty()) {
        const auto parsed = parse_unsigned_decimal(last);
        if (!parsed) return http_fail(bad_range("invalid range end"));
        // An end past the file is cut back and not refused: with a size of 1000, "bytes=900-5000"
        // becomes 900 to 999. A blank end keeps the last byte.
        end = std::min(*parsed, size - 1);
    }
    // The start is below the size by now, so clamping cannot cause this; only an end sent too low
    // does, as in "bytes=500-400".
    if (end < *start) return http_fail(bad_range("range end is before range start"));
    return ByteRange{*start, end, true};
}

Result<std::string> read_file_range(const std::filesystem::path& path, std::uint64_t start,
                                    std::uint64_t end) {
    // The sum is zero only for the range from 0 to the largest 64-bit value, whose count wraps
    // around.
    if (end < start || end - start + 1 == 0) return fail("invalid preview range");
    const std::uint64_t count = end - start + 1;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(os_error_text(errno));
    // Closes the descriptor on every return below, the error returns included.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    // off_t is signed, so a larger start would not keep its value in the cast below.
    if (start > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
        return fail(os_error_text(EINVAL));
    }
    if (::lseek(fd, static_cast<off_t>(start), SEEK_SET) < 0) return fail(os_error_text(errno));
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(std::min(count, INITIAL_RANGE_BUFFER)));
    std::uint64_t remaining = count;
    while (remaining > 0) {
        const auto step = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, READ_STEP));
        const std::size_t had = bytes.size();
        // read writes straight into the string, so it grows by one step first and is cut back to
        // what arrived.
        bytes.resize(had + step);
        const ssize_t n = ::read(fd, bytes.data() + had, step);
        if (n < 0) {
            // Saved before the string is touched, as later calls may change errno.
            const int code = errno;
            bytes.resize(had);
            // An interrupted read has delivered nothing, so the same step is tried again with the
            // count unchanged.
            if (code == EINTR) continue;
            return fail(os_error_text(code));
        }
        bytes.resize(had + static_cast<std::size_t>(n));
        if (n == 0) break;
        remaining -= static_cast<std::uint64_t>(n);
    }
    return bytes;
}

std::string_view preview_content_type(const NativeResource& resource) {
    // This test outranks the media type: such a resource stays an octet stream even when labelled
    // "image/jpeg", and preview_content_type_is_allowed then refuses it.
    if (ascii_lowercase(trim(resource.resource_type)).starts_with("opaque_ph_resource_")) {
        return OCTET_STREAM;
    }
    // An unrecognised media type is not final; the file name's extension is tried next.
    if (const auto type = media_types::preview_by_media_type(ascii_lowercase(trim(resource.media_type)))) return *type;
    const auto ext = extension(resource.filename);
    if (!ext) return OCTET_STREAM;
    return media_types::preview_by_extension(ascii_lowercase(*ext)).value_or(OCTET_STREAM);
}

bool preview_content_type_is_allowed(std::string_view content_type) {
    return content_type.starts_with("image/") || content_type.starts_with("video/");
}

}  // namespace kestrova::native_receiver
