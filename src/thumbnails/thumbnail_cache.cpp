#include "thumbnails/thumbnail_cache.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>

#include <fmt/format.h>

#include "common/digest.hpp"
#include "common/fault_injection.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"

namespace kestrova::thumbnails {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view CACHE_KEY_VERSION = "oriented-media-thumbnail-v2";

constexpr std::array<std::string_view, 3> VIDEO_EXTENSIONS = {"mov", "mp4", "m4v"};
constexpr std::array<std::string_view, 27> PICTURE_EXTENSIONS = {
    "arw", "bmp", "cr2", "cr3", "dng", "erf", "exr", "gif",  "hdr",  "ico",  "jpg",  "nef",  "nrw", "orf",
    "pef", "png", "raf", "raw", "rw2", "sr2", "srf", "tif", "heic", "heif", "jpeg", "tiff", "webp"};

// Numbers the temporary files of this process.
std::atomic<std::uint64_t> NEXT_THUMBNAIL{0};

// The extension, lower-cased and without its dot; empty when there is none or it is not UTF-8.
std::string lowercase_extension(const fs::path& path) {
    const std::string extension = path.extension().string();
    if (extension.size() < 2 || !is_valid_utf8(extension)) return {};
    return ascii_lowercase(std::string_view(extension).substr(1));
}

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

void append_le(std::string& bytes, std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i) bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

bool is_nonempty_regular_file(const fs::path& path) {
    struct stat st;
    return !sys::has_nul(path) && ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

// "{key}.{pid}.{n}.tmp" beside "{key}.jpg".
fs::path temporary_path_for(const fs::path& cache_file) {
    fs::path temporary = cache_file;
    temporary.replace_extension(fmt::format("{}.{}.tmp", ::getpid(), NEXT_THUMBNAIL.fetch_add(1)));
    return temporary;
}

// "{key}.failed" beside "{key}.jpg": the reason a thumbnail of that file state could not be made.
fs::path failure_path_for(const fs::path& cache_file) {
    fs::path failure = cache_file;
    failure.replace_extension("failed");
    return failure;
}

// The recorded reason, when there is one (a regular file, never a link).
std::optional<std::string> recorded_failure(const fs::path& cache_file) {
    auto bytes = sys::read_file(failure_path_for(cache_file), O_NOFOLLOW);
    if (!bytes || bytes->empty()) return std::nullopt;
    return std::move(*bytes);
}

// Kept by rename like a thumbnail, so a reader never sees half a reason. A failure to record is
// only a lost shortcut.
void record_failure(const fs::path& cache_file, const fs::path& temporary, std::string_view reason) {
    {
        auto file = sys::open(temporary, O_WRONLY | O_CREAT | O_EXCL, 0666);
        if (!file) return;
        if (!sys::write_all(file->get(), reason) || !file->close()) {
            (void)sys::unlink(temporary);
            return;
        }
    }
    if (!sys::rename(temporary, failure_path_for(cache_file))) (void)sys::unlink(temporary);
}

Status make_thumbnail(const fs::path& source, const fs::path& temporary, std::uint32_t max_pixel_size, bool video,
                      const ThumbnailHelper& helper) {
    if (sys::has_nul(source) || sys::has_nul(temporary)) return fail(sys::nul_in_path_error().text());
    const WriterRun written = run_thumbnail_writer(helper, source, temporary, max_pixel_size, video);
    if (written == WriterRun::written) return {};
    if (video) return fail(std::string(THUMBNAIL_NOT_DECODED));
    Status fallback = run_thumbnail_fallback(helper, source, temporary, max_pixel_size);
    // A writer killed for time is the reason, not what the fallback ran into after it (an
    // allocation that failed under the same limits would hide it).
    if (!fallback && written == WriterRun::timed_out) return fail(helper_time_out_reason(helper));
    return fallback;
}

}  // namespace

bool is_video_thumbnail_candidate(const std::optional<std::string>& media_type, const fs::path& path) {
    if (media_type && ascii_lowercase(*media_type).find("video") != std::string::npos) return true;
    return listed(VIDEO_EXTENSIONS, lowercase_extension(path));
}

bool is_thumbnail_candidate(const std::optional<std::string>& media_type, const fs::path& path) {
    const std::string type = media_type ? ascii_lowercase(trim(*media_type)) : std::string();
    if (is_video_thumbnail_candidate(type, path)) return true;
    if (type.find("image") != std::string::npos || type.find("photo") != std::string::npos) return true;
    return listed(PICTURE_EXTENSIONS, lowercase_extension(path));
}

std::string thumbnail_cache_key(const fs::path& path, const struct stat& metadata, std::uint32_t max_pixel_size,
                                bool video) {
    std::string bytes(CACHE_KEY_VERSION);
    append_le(bytes, max_pixel_size, 4);
    bytes.push_back(video ? 1 : 0);
    bytes += lossy_utf8(path.native());
    append_le(bytes, static_cast<std::uint64_t>(std::max<off_t>(metadata.st_size, 0)), 8);
    const bool after_epoch = metadata.st_mtim.tv_sec >= 0;
    append_le(bytes, after_epoch ? static_cast<std::uint64_t>(metadata.st_mtim.tv_sec) : 0, 8);
    append_le(bytes, after_epoch ? static_cast<std::uint64_t>(metadata.st_mtim.tv_nsec) : 0, 4);
    return sha256_hex(bytes);
}

Status ensure_cached_thumbnail(const fs::path& source, const fs::path& cache_file, std::uint32_t max_pixel_size,
                               bool video, const ThumbnailHelper& helper) {
    if (is_nonempty_regular_file(cache_file)) return {};
    // A file that failed once fails again until it changes (and so gets another key): its
    // reason is answered at once instead of running the helper to its limits on every request.
    if (auto reason = recorded_failure(cache_file)) return fail(std::move(*reason));
    if (auto made = sys::create_directories(cache_file.parent_path(), 0777); !made) {
        return fail(fmt::format("unable to create thumbnail cache folder: {}", made.error().text()));
    }
    const fs::path temporary = temporary_path_for(cache_file);
    {
        auto reserved = sys::open(temporary, O_WRONLY | O_CREAT | O_EXCL, 0666);
        if (!reserved) return fail(fmt::format("unable to reserve thumbnail cache file: {}", reserved.error().text()));
        (void)reserved->close();
    }
    Status made = make_thumbnail(source, temporary, max_pixel_size, video, helper);
    if (made) {
        if (auto renamed = sys::rename(temporary, cache_file); !renamed) {
            made = fail(fmt::format("unable to store thumbnail cache: {}", renamed.error().text()));
        }
    }
    if (!made) {
        (void)sys::unlink(temporary);
        // Only what the decoders said of the file; a helper that could not start says nothing
        // of it, nor does a cache that could not be written.
        if (!made.error().starts_with(HELPER_NOT_STARTED) && !made.error().starts_with("unable to store thumbnail cache")) {
            record_failure(cache_file, temporary_path_for(cache_file), made.error());
        }
    }
    return made;
}

Result<std::string> read_cached_thumbnail(const fs::path& cache_file) {
    auto bytes = sys::read_file(cache_file, O_NOFOLLOW);
    if (!bytes) return fail(fmt::format("unable to read thumbnail cache: {}", bytes.error().text()));
    return std::move(*bytes);
}

}  // namespace kestrova::thumbnails
