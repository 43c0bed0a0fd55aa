/*
 * Checks how a thumbnail folder is pruned by age, by count and by total size, and how the marker
 * file .last-prune spaces out prunes that are not forced. The tests fill scratch folders with
 * files of chosen modification times, prune at a given moment, and compare the names that are
 * left.
 */
#include "thumbnails/thumbnail_cache_prune.hpp"

#include <chrono>
#include <filesystem>
#include <set>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/time.hpp"
#include "support/dated_files.hpp"
#include "support/scratch_folder.hpp"

namespace kestrova::thumbnails {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using namespace testing::dated;
using testing::ScratchFolder;

TEST(ThumbnailPrune, AgeCountAndSizeBounds) {
    ScratchFolder cache;
    for (int i = 0; i < 2100; ++i) {
        const fs::path file = cache / fmt::format("{:04}.jpg", i);
        write_file(file, std::string(1024, 'j'));
        // File i is 5000 - i seconds old, so a higher number is newer: 0000.jpg is the oldest and
        // 2099.jpg, at 2901 seconds, the newest.
        set_mtime(file, NOW - seconds(5000 - i));
    }
    write_file(cache / "stale.jpg", "j");
    // One second more than a day (86,400 seconds).
    set_mtime(cache / "stale.jpg", NOW - seconds(86'401));
    fs::create_directory(cache / "folder");
    // Older than the stale file, yet it must stay: age removes files, not folders.
    set_mtime(cache / "folder", NOW - seconds(900'000));

    prune_thumbnail_cache_inner_at(cache.path(), false, NOW);
    const auto names = names_in(cache.path());
    EXPECT_EQ(names.size(), 2048u + 2);  // the marker and the folder
    EXPECT_FALSE(names.contains("stale.jpg"));
    // 2100 - 2048 = 52 files go, the oldest first: 0000 to 0051.
    EXPECT_FALSE(names.contains("0051.jpg"));
    EXPECT_TRUE(names.contains("0052.jpg"));
    EXPECT_TRUE(names.contains("folder"));
    EXPECT_EQ(read_file(cache / ".last-prune"), iso8601_at(NOW));

    ScratchFolder large;
    for (int i = 0; i < 3; ++i) {
        write_sparse(large / fmt::format("{}.jpg", i), 100u * 1024 * 1024);
        set_mtime(large / fmt::format("{}.jpg", i), NOW - seconds(100 - i));
    }
    // Together 300 MiB; dropping the oldest, 0.jpg, leaves 200 MiB, which is within the bound.
    prune_thumbnail_cache_inner_at(large.path(), true, NOW);
    EXPECT_EQ(names_in(large.path()), (std::set<std::string>{".last-prune", "1.jpg", "2.jpg"}));
}

TEST(ThumbnailPrune, MarkerThrottlesUnforcedPrunes) {
    ScratchFolder cache;
    prune_thumbnail_cache_inner(cache.path(), false);
    ASSERT_TRUE(fs::exists(cache / ".last-prune"));

    const Clock::time_point now = Clock::now();
    write_file(cache / "stale.jpg", "j");
    set_mtime(cache / "stale.jpg", now - seconds(90'000));
    prune_thumbnail_cache(cache.path());
    // The marker was written just before `now`, so it is a little over 590 seconds old here and
    // still holds the prune back; at 610 it no longer does.
    prune_thumbnail_cache_inner_at(cache.path(), false, now + seconds(590));
    EXPECT_TRUE(fs::exists(cache / "stale.jpg"));

    prune_thumbnail_cache_inner_at(cache.path(), false, now + seconds(610));
    EXPECT_FALSE(fs::exists(cache / "stale.jpg"));

    // A fresh marker never stops a forced prune; one dated in the future does not stop any.
    write_file(cache / "stale.jpg", "j");
    set_mtime(cache / "stale.jpg", now - seconds(90'000));
    prune_thumbnail_cache_inner(cache.path(), true);
    EXPECT_FALSE(fs::exists(cache / "stale.jpg"));

    write_file(cache / "stale.jpg", "j");
    set_mtime(cache / "stale.jpg", now - seconds(90'000));
    set_mtime(cache / ".last-prune", now + seconds(3600));
    prune_thumbnail_cache_inner_at(cache.path(), false, now);
    EXPECT_FALSE(fs::exists(cache / "stale.jpg"));
}

TEST(ThumbnailPrune, MarkerLinkDoesNotTruncateWhatItNames) {
    ScratchFolder cache;
    ScratchFolder elsewhere;
    write_file(elsewhere / "notes.txt", "keep me");
    // Writing the marker through this link would overwrite notes.txt.
    fs::create_symlink(elsewhere / "notes.txt", cache / ".last-prune");
    write_file(cache / "stale.jpg", "j");
    set_mtime(cache / "stale.jpg", NOW - seconds(90'000));

    prune_thumbnail_cache_inner_at(cache.path(), true, NOW);
    EXPECT_EQ(read_file(elsewhere / "notes.txt"), "keep me");
    EXPECT_TRUE(fs::is_symlink(cache / ".last-prune"));
    EXPECT_FALSE(fs::exists(cache / "stale.jpg")) << "the prune itself still runs";
}

TEST(ThumbnailPrune, NotAFolderIsLeftAlone) {
    ScratchFolder dir;
    write_file(dir / "file", "x");
    // Both calls are forced, so no throttle can be why nothing happens. The names afterwards also
    // show that no marker and no folder was made.
    prune_thumbnail_cache_inner_at(dir / "file", true, NOW);
    prune_thumbnail_cache_inner_at(dir / "missing", true, NOW);
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"file"});
}

}  // namespace
}  // namespace kestrova::thumbnails
