/*
 * Keeps a thumbnail cache folder within its age, count and size limits. A request enters through
 * prune_thumbnail_cache, which tries the lock and goes on to the inner functions; these check the
 * marker, rewrite it, drop files past their age while listing the folder, then evict the oldest of
 * the rest.
 */
#include "thumbnails/thumbnail_cache_prune.hpp"

#include <algorithm>
#include <mutex>
#include <system_error>
#include <vector>

#include <fcntl.h>

#include "common/prune_support.hpp"
#include "common/saturating.hpp"
#include "common/time.hpp"
#include "native_receiver/store/receiver_paths.hpp"

namespace kestrova::thumbnails {
namespace {

namespace fs = std::filesystem;
using namespace prune_support;

// Only ever tried: requests never queue behind a running prune.
std::mutex PRUNE_LOCK;

struct CachedFile {
    fs::path path;
    Clock::time_point modified;
    uint64_t length = 0;
};

// Never through a link: a link put in the marker's place must not truncate what it names.
void write_marker(const fs::path& marker, Clock::time_point now) {
    auto fd = sys::open(marker, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0666);
    // Without a marker the next unforced prune simply runs again.
    if (!fd) return;
    (void)sys::write_all(fd->get(), iso8601_at(now));
    (void)fd->close();
}

}  // namespace

fs::path thumbnail_cache_folder(const fs::path& backup_root) {
    return backup_root / native_receiver::thumbnail_cache_folder_name / THUMBNAIL_CACHE_FOLDER_NAME;
}

void prune_thumbnail_cache_inner(const fs::path& folder, bool force) {
    prune_thumbnail_cache_inner_at(folder, force, Clock::now());
}

void prune_thumbnail_cache_inner_at(const fs::path& folder, bool force, Clock::time_point now) {
    const auto folder_st = stat_path(folder, true);
    if (!folder_st || !S_ISDIR(folder_st->st_mode)) return;

    const fs::path marker = folder / THUMBNAIL_PRUNE_MARKER;
    if (!force) {
        if (const auto st = stat_path(marker, true)) {
            const auto age = age_at(now, time_of(st->st_mtim));
            // An age of 599 seconds skips the prune, 600 runs it.
            if (age && *age < std::chrono::seconds(THUMBNAIL_PRUNE_INTERVAL_SECS)) return;
        }
    }
    // Written before anything is removed, so a prune that breaks off still counts for the
    // interval.
    write_marker(marker, now);

    std::error_code ec;
    fs::directory_iterator entries(folder, ec);
    std::vector<CachedFile> kept;
    // An error while listing ends the scan, but the files gathered so far still go through the
    // limits below.
    for (; !ec && entries != fs::directory_iterator(); entries.increment(ec)) {
        const fs::path path = entries->path();
        if (path.filename() == THUMBNAIL_PRUNE_MARKER) continue;
        const auto st = stat_path(path, false);
        if (!st || !S_ISREG(st->st_mode)) continue;
        CachedFile file{path, time_of(st->st_mtim), static_cast<uint64_t>(st->st_size)};
        const auto age = age_at(now, file.modified);
        // Exactly 86,400 seconds old still stays; a file without an age, dated after now, stays as
        // well.
        if (age && *age > std::chrono::seconds(THUMBNAIL_CACHE_MAX_AGE_SECS)) {
            (void)sys::unlink(path);
            // Even if its removal failed, the file is left out of the count and total below.
            continue;
        }
        kept.push_back(std::move(file));
    }

    std::stable_sort(kept.begin(), kept.end(),
                     [](const CachedFile& a, const CachedFile& b) { return a.modified < b.modified; });
    uint64_t count = kept.size();
    uint64_t total = 0;
    for (const auto& file : kept) total = saturating_add(total, file.length);
    for (const auto& file : kept) {
        // Both limits must hold to stop: 2,050 small files lose the two oldest.
        if (count <= THUMBNAIL_CACHE_MAX_FILES && total <= THUMBNAIL_CACHE_MAX_BYTES) break;
        // A file that cannot be removed still counts, so a newer one goes in its place.
        if (!sys::unlink(file.path)) continue;
        --count;
        total = saturating_sub(total, file.length);
    }
}

void prune_thumbnail_cache(const fs::path& folder) {
    std::unique_lock lock(PRUNE_LOCK, std::try_to_lock);
    if (!lock.owns_lock()) return;
    prune_thumbnail_cache_inner(folder, false);
}

}  // namespace kestrova::thumbnails
