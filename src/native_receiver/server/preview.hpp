#pragma once
// What the preview route sends of a stored photo or video: its content type, whether it may
// be previewed at all, the one byte range a Range header asks for, and reading that range.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/http_error.hpp"
#include "common/result.hpp"
#include "native_receiver/records/resource.hpp"

namespace kestrova::native_receiver {

struct ByteRange {
    std::uint64_t start = 0;
    std::uint64_t end = 0;  // inclusive; below the size, not below start
    bool partial = false;   // a Range header was honoured: answer 206 with a content range

    bool operator==(const ByteRange&) const = default;
};

// One "bytes=" range (first-last, first-, or -suffix) clamped to the file; no header or a
// blank one means the whole file. An empty file is 404 "resource file is empty".
HttpResult<ByteRange> parse_range_header(std::optional<std::string_view> header, std::uint64_t size);

// Bytes start..end (inclusive) of the file, fewer when the file ends earlier.
Result<std::string> read_file_range(const std::filesystem::path& path, std::uint64_t start,
                                    std::uint64_t end);

// One of "image/jpeg", "image/png", "image/heic", "image/heif", "video/mp4", "video/x-m4v",
// "video/quicktime", "application/octet-stream": by resource type, then media type, then the
// file name's extension.
std::string_view preview_content_type(const NativeResource& resource);

bool preview_content_type_is_allowed(std::string_view content_type);

}  // namespace kestrova::native_receiver
