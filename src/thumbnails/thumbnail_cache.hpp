#pragma once
// The desktop's thumbnail cache of a backup root: JPEG files named by a key of the source's
// canonical path, size, modification time, size class and kind, made on first request by the
// writer (or, for photos, the fallback decoder), each in a helper process, and kept until the
// prune removes them. A cache file appears only by rename, so no reader sees half a JPEG.

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "thumbnails/thumbnail_helper.hpp"

namespace kestrova::thumbnails {

// The size classes: a library tile, and an opened photo.
inline constexpr std::uint32_t THUMBNAIL_PIXEL_SIZE = 320;
inline constexpr std::uint32_t EXPANDED_THUMBNAIL_PIXEL_SIZE = 1600;

// What the writer's false becomes. The text names the system, as the front end shows it.
inline constexpr std::string_view THUMBNAIL_NOT_DECODED = "Linux could not decode this media thumbnail";

// The media type (lower-cased) contains "video", or else the extension is mov, mp4 or m4v.
bool is_video_thumbnail_candidate(const std::optional<std::string>& media_type, const std::filesystem::path& path);

// A video candidate, a media type (trimmed, lower-cased) containing "image" or "photo", or else
// an extension of a picture format (jpg, jpeg, png, heic, heif, tif, tiff, webp, gif, bmp, the
// camera raw formats, …). Letter case never matters.
bool is_thumbnail_candidate(const std::optional<std::string>& media_type, const std::filesystem::path& path);

// 64 lower-case hex digits: SHA-256 of "oriented-media-thumbnail-v2", the pixel size (u32 LE),
// the video flag (one byte), the path's UTF-8 (invalid sequences replaced), the file's size
// (u64 LE) and its modification time in seconds (u64 LE) and nanoseconds (u32 LE) since the
// epoch (both 0 before it). No file is read.
std::string thumbnail_cache_key(const std::filesystem::path& path, const struct stat& metadata,
                                std::uint32_t max_pixel_size, bool video);

// A non-empty regular cache file (never a link) is used as it is. Otherwise the thumbnail is
// made into "{key}.{pid}.{n}.tmp" beside it and renamed over it; a failure removes that file.
// Errors, in the order of the steps:
//   "unable to create thumbnail cache folder: {}"
//   "unable to reserve thumbnail cache file: {}"
//   the NUL-in-path text, for a path the helper cannot be given
//   "Linux could not decode this media thumbnail" (a video; a photo goes on to the fallback)
//   the fallback's reasons (thumbnail_fallback.hpp)
//   "unable to store thumbnail cache: {}"
Status ensure_cached_thumbnail(const std::filesystem::path& source, const std::filesystem::path& cache_file,
                               std::uint32_t max_pixel_size, bool video,
                               const ThumbnailHelper& helper = default_thumbnail_helper());

// The whole cache file, read without following a link: "unable to read thumbnail cache: {}".
Result<std::string> read_cached_thumbnail(const std::filesystem::path& cache_file);

}  // namespace kestrova::thumbnails
