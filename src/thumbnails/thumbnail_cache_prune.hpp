#pragma once
// Upkeep of a thumbnail cache folder (`.kestrova-cache/thumbnails` of a backup root): cached
// files not modified for a day go, then the oldest while more than 2048 files or 256 MiB
// remain. The marker ".last-prune" holds the time of the last prune and, by its modification
// time, keeps an unforced prune to once per 600 seconds.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace kestrova::thumbnails {

inline constexpr std::string_view THUMBNAIL_CACHE_FOLDER_NAME = "thumbnails";
inline constexpr std::string_view THUMBNAIL_PRUNE_MARKER = ".last-prune";
inline constexpr uint64_t THUMBNAIL_PRUNE_INTERVAL_SECS = 600;
inline constexpr uint64_t THUMBNAIL_CACHE_MAX_AGE_SECS = 86'400;
inline constexpr uint64_t THUMBNAIL_CACHE_MAX_FILES = 2048;
inline constexpr uint64_t THUMBNAIL_CACHE_MAX_BYTES = 268'435'456;

// The cache folder of a backup root: ".kestrova-cache/thumbnails" in it.
std::filesystem::path thumbnail_cache_folder(const std::filesystem::path& backup_root);

// Nothing when the folder is not a directory. Unless `force`, nothing either when the marker
// was modified less than 600 seconds before `now` (a marker dated after `now` does not count).
// Otherwise rewrites the marker (never through a link) and prunes the folder's regular files (links not followed).
// Never fails: removals that fail are skipped. Takes no lock.
void prune_thumbnail_cache_inner(const std::filesystem::path& folder, bool force);
void prune_thumbnail_cache_inner_at(const std::filesystem::path& folder, bool force,
                                    std::chrono::system_clock::time_point now);

// The unforced prune of the thumbnail requests: returns at once while another thread prunes.
void prune_thumbnail_cache(const std::filesystem::path& folder);

}  // namespace kestrova::thumbnails
