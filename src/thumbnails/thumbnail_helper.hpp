#pragma once
// The thumbnail decoders run in the helper program kestrova-thumbnail, installed beside the
// application, one process per thumbnail: a decoder that crashes, hangs or swells on a hostile
// file takes only its own process down, and the cache records a reason instead.
//
// Each run is bounded three ways: a time limit (then the helper is killed and reaped), an
// address-space limit (RLIMIT_AS, which the helper applies to itself as its first step, before
// it opens the source; posix_spawn has no step between fork and exec for it) and the writer's
// pixel limit, checked from the picture's header before anything is decoded. A helper that
// crashes leaves no core file: it would hold the decoded photo.
//
// The helper's command line, all arguments positional so no path is ever read as an option:
//     kestrova-thumbnail MODE MAX_PIXEL_SIZE ADDRESS_SPACE_BYTES SOURCE DESTINATION
// MODE "photo" or "video" runs the writer and exits 0 when the destination was written, else
// 1; MODE "fallback" runs the fallback decoder and on failure prints its reason as one line on
// standard output and exits 1. Bad arguments exit 2, a limit that cannot be set 3. An address
// space of 0 sets no limit.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "common/result.hpp"
#include "thumbnails/thumbnail_writer.hpp"

namespace kestrova::thumbnails {

inline constexpr std::string_view THUMBNAIL_HELPER_PROGRAM = "kestrova-thumbnail";
inline constexpr std::string_view HELPER_MODE_PHOTO = "photo";
inline constexpr std::string_view HELPER_MODE_VIDEO = "video";
inline constexpr std::string_view HELPER_MODE_FALLBACK = "fallback";
inline constexpr int HELPER_EXIT_FAILED = 1;
inline constexpr int HELPER_EXIT_USAGE = 2;
inline constexpr int HELPER_EXIT_LIMIT = 3;

// The writer's video budget plus the helper's start-up.
inline constexpr std::chrono::milliseconds THUMBNAIL_HELPER_TIME_LIMIT = VIDEO_FRAME_BUDGET + std::chrono::seconds(2);
inline constexpr std::uint64_t THUMBNAIL_HELPER_ADDRESS_SPACE = 1ULL << 30;

struct ThumbnailHelper {
    std::filesystem::path program;
    std::chrono::milliseconds time_limit = THUMBNAIL_HELPER_TIME_LIMIT;
    std::uint64_t address_space_bytes = THUMBNAIL_HELPER_ADDRESS_SPACE;
};

// The helper beside the running executable (/proc/self/exe), with the limits above.
ThumbnailHelper default_thumbnail_helper();

// How a writer run ended: the destination written; no thumbnail (a helper that cannot start,
// crashes, runs out of memory or fails); or killed at the time limit.
enum class WriterRun { written, failed, timed_out };

// The writer in a helper process.
WriterRun run_thumbnail_writer(const ThumbnailHelper& helper, const std::filesystem::path& source,
                               const std::filesystem::path& destination, std::uint32_t max_pixel_size, bool video);

// "unable to decode image resource: the thumbnail helper did not finish within {} ms".
std::string helper_time_out_reason(const ThumbnailHelper& helper);

// The start of the reason when the helper could not be started at all.
inline constexpr std::string_view HELPER_NOT_STARTED = "unable to decode image resource: the thumbnail helper could not start: ";

// The fallback decoder in a helper process; its error is the fallback's reason, or
// "unable to decode image resource: {}" for a helper that could not start or did not finish.
Status run_thumbnail_fallback(const ThumbnailHelper& helper, const std::filesystem::path& source,
                              const std::filesystem::path& destination, std::uint32_t max_pixel_size);

}  // namespace kestrova::thumbnails
