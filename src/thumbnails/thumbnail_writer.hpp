#pragma once
// Writes a JPEG thumbnail of one photo, or of one video's first frame, to a given file: the
// photo's orientation tag and the video's display rotation applied, neither side larger than
// the maximum pixel size (smaller media are not enlarged). It reports only success or failure;
// the thumbnail cache makes its own photo thumbnails when this fails. The cache runs it in the
// helper program kestrova-thumbnail, so a decoder's crash or appetite never reaches the
// application.
//
// The destination is replaced only by a complete thumbnail: the bytes go to a temporary file in
// the destination's folder that is renamed over it, and a failure leaves nothing behind. Any
// number of calls may run at once on different threads.

#include <chrono>
#include <cstdint>

// Source and destination are NUL-terminated file-system paths; `video` non-zero for a video.
// True when the destination was written. Never throws.
extern "C" bool kestrova_write_linux_thumbnail(const char* source_path, const char* destination_path,
                                               std::uint32_t max_pixel_size, int video) noexcept;

namespace kestrova::thumbnails {

// The largest source picture decoded, read from its header first: 268 megapixels (16384 ×
// 16384). A larger one, or one whose header cannot be read, gives false.
inline constexpr std::uint64_t MAX_SOURCE_PIXELS = 268'435'456;

inline bool within_source_pixel_limit(std::int64_t width, std::int64_t height) {
    return width > 0 && height > 0 &&
           static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) <= MAX_SOURCE_PIXELS;
}

// How long a video may take to give its first frame.
inline constexpr std::chrono::milliseconds VIDEO_FRAME_BUDGET{4000};

// The video path with a budget of the caller's choosing (tests shorten it).
bool write_video_thumbnail(const char* source_path, const char* destination_path, std::uint32_t max_pixel_size,
                           std::chrono::milliseconds budget) noexcept;

}  // namespace kestrova::thumbnails
