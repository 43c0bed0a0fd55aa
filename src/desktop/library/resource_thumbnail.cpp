/*
 * Answers a thumbnail request with a JPEG packed into a data URL. The page's path is first
 * resolved to a canonical one, and every later step works on that form. The backup root that
 * admits the path also decides which cache folder is used, so nothing is cached for a file outside
 * the known roots. The file's metadata then goes into the cache key, the cached JPEG is made if
 * needed, and its bytes are read back and encoded.
 */
#include "desktop/library/resource_thumbnail.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "common/encoding.hpp"
#include "common/io_error.hpp"
#include "common/text.hpp"
#include "desktop/receivers/library_query.hpp"
#include "desktop/receivers/allowed_roots.hpp"
#include "thumbnails/thumbnail_cache.hpp"
#include "thumbnails/thumbnail_cache_prune.hpp"

namespace kestrova::desktop {
namespace {

namespace fs = std::filesystem;
using thumbnails::EXPANDED_THUMBNAIL_PIXEL_SIZE;
using thumbnails::THUMBNAIL_PIXEL_SIZE;

ResourceThumbnailResult with_reason(std::string resource_id, std::string_view reason) {
    return ResourceThumbnailResult{.resource_id = std::move(resource_id), .reason = std::string(reason)};
}

}  // namespace

// Finding the root is the admission check too. The lookup resolves the path again, so a file that
// has vanished since the caller resolved it also ends in the outside-library error.
Result<fs::path> thumbnail_cache_directory_for_path(const fs::path& canonical_path, ReceiverSession& state) {
    const auto root = matching_kestrova_backup_root(canonical_path, state);
    if (!root) return fail(std::string(THUMBNAIL_OUTSIDE_LIBRARY));
    return thumbnails::thumbnail_cache_folder(*root);
}

Result<ResourceThumbnailResult> receiver_resource_thumbnail(std::string_view resource_id, std::string_view final_path,
                                                            const std::optional<std::string>& media_type,
                                                            std::optional<bool> expanded, ReceiverSession& state,
                                                            const thumbnails::ThumbnailHelper& helper) {
    auto id = safe_url_segment(resource_id);
    if (!id) return fail(std::move(id.error()));
    const std::string_view trimmed = trim(final_path);
    // Each move out of `id` sits in a return statement, so `id` is still whole for the steps after
    // it. Keep it that way when adding a step.
    if (trimmed.empty()) return with_reason(std::move(*id), THUMBNAIL_NO_FINAL_PATH);
    const auto path = canonical_existing_path(fs::path(std::string(trimmed)));
    if (!path) return with_reason(std::move(*id), THUMBNAIL_FILE_UNAVAILABLE);
    auto cache_folder = thumbnail_cache_directory_for_path(*path, state);
    if (!cache_folder) return fail(std::move(cache_folder.error()));
    // Comes after the root check, so a path outside the library gets the same error whatever its
    // media type.
    if (!thumbnails::is_thumbnail_candidate(media_type, *path)) {
        return with_reason(std::move(*id), THUMBNAIL_MEDIA_TYPE_UNSUPPORTED);
    }

    struct stat metadata;
    if (::stat(path->c_str(), &metadata) != 0) {
        return fail(fmt::format("unable to read resource metadata: {}", os_error_text(errno)));
    }
    if (!S_ISREG(metadata.st_mode)) return with_reason(std::move(*id), THUMBNAIL_NOT_REGULAR_FILE);

    const bool video = thumbnails::is_video_thumbnail_candidate(media_type, *path);
    // An absent `expanded` counts as false.
    const std::uint32_t max_pixel_size =
        expanded.value_or(false) && !video ? EXPANDED_THUMBNAIL_PIXEL_SIZE : THUMBNAIL_PIXEL_SIZE;

    // Pruning comes before the thumbnail is made, so this call cannot prune away the file it reads
    // back below.
    thumbnails::prune_thumbnail_cache(*cache_folder);
    const std::string key = thumbnails::thumbnail_cache_key(*path, metadata, max_pixel_size, video);
    const fs::path cache_file = *cache_folder / fmt::format("{}.jpg", key);
    if (auto made = thumbnails::ensure_cached_thumbnail(*path, cache_file, max_pixel_size, video, helper); !made) {
        return with_reason(std::move(*id), made.error());
    }
    auto bytes = thumbnails::read_cached_thumbnail(cache_file);
    if (!bytes) return with_reason(std::move(*id), bytes.error());
    return ResourceThumbnailResult{.resource_id = std::move(*id),
                                   .data_url = "data:image/jpeg;base64," + base64_encode(*bytes)};
}

}  // namespace kestrova::desktop
