#pragma once
// The cache's second way to a photo thumbnail, for pictures the writer cannot read: the video
// library's image decoders (BMP, GIF, PNG, JPEG, TIFF, WebP, PCX, SGI, …), a different family
// from the writer's. The picture is scaled so its larger side is the maximum pixel size (smaller
// ones are enlarged), turned upright by its EXIF orientation when the decoder reports one, and
// written as a JPEG of quality 72. Pictures above the writer's pixel limit are refused before
// any pixel is decoded.
//
// Like the writer, it decodes outside input and runs in the helper program kestrova-thumbnail.

#include <cstdint>
#include <string_view>

#include "common/result.hpp"

namespace kestrova::thumbnails {

inline constexpr int FALLBACK_JPEG_QUALITY = 72;
// "{}": the detected format's name. The library view tells this reason apart by its words "not
// supported by the bundled decoder" and says the format cannot be previewed here.
inline constexpr std::string_view THUMBNAIL_FORMAT_UNSUPPORTED =
    "thumbnail format is not supported by the bundled decoder: {}";

// Writes the thumbnail of the photo at `source_path` into `destination_path` (created or
// truncated, never through a link). The error is the cause of the first step that failed:
//   "unable to open image resource: {}"
//   "unable to detect image format: {}"
//   THUMBNAIL_FORMAT_UNSUPPORTED
//   "unable to decode image resource: {}"
//   "unable to create thumbnail cache file: {}"
//   "unable to encode thumbnail: {}"
Status write_fallback_thumbnail(const char* source_path, const char* destination_path, std::uint32_t max_pixel_size);

}  // namespace kestrova::thumbnails
