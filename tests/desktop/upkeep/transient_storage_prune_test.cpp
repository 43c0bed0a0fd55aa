// The transient-storage prune pass over the settings' backup roots: which log folders it looks
// after, the diagnostics bundles only while the configured root is available, and the thumbnail
// caches of the spaces whose drive is present, never those of an absent or replaced one.

#include "desktop/upkeep/transient_storage_prune.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "settings/desktop_settings.hpp"
#include "support/scratch_folder.hpp"
#include "support/scratch_home.hpp"

namespace kestrova::desktop {
namespace {

using settings::BackupSpace;
using settings::default_backup_root;
using settings::DesktopSettings;
using settings::normalize_desktop_settings;
using settings::recommended_backup_root;
using settings::write_desktop_settings;

namespace fs = std::filesystem;
using testing::ScratchFolder;
using testing::ScratchHome;

// No volume carries it.
constexpr backup_volume::VolumeUuid OTHER_VOLUME = {0x5c, 0x1e, 0x0d, 0x7a, 0x41, 0x22, 0x4b, 0x90,
                                                    0x8e, 0x3f, 0x61, 0x0c, 0xd2, 0x77, 0x19, 0xab};

void write_file(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Modified two days ago: past every age bound of the pass.
void write_stale_file(const fs::path& path, std::string_view text) {
    write_file(path, text);
    const auto when = std::chrono::system_clock::now() - std::chrono::hours(48);
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = std::chrono::system_clock::to_time_t(when);
    times[0].tv_nsec = times[1].tv_nsec = 0;
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Names and sizes of every entry below the folder; mtimes of stale files stay out of it, since
// the pass must not rewrite what it keeps.
std::map<std::string, std::uintmax_t> listing(const fs::path& root) {
    std::map<std::string, std::uintmax_t> out;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        out[entry.path().lexically_relative(root).native()] = entry.is_regular_file() ? entry.file_size() : 0;
    }
    return out;
}

// A space folder with a log that pruning deletes, a stale thumbnail and a stale diagnostics
// bundle (the latter only counts where the folder is also the default backup root).
void fill(const fs::path& folder) {
    write_file(folder / ".kestrova" / "logs" / "receiver.log", "");
    write_file(folder / ".kestrova" / "logs" / "old.log", "");
    write_stale_file(folder / ".kestrova-cache" / "thumbnails" / "stale.jpg", "jpeg");
    write_file(folder / ".kestrova-cache" / "thumbnails" / "fresh.jpg", "jpeg");
    write_stale_file(folder / "diagnostics" / "kestrova-diagnostics-old.json", "{}");
    write_file(folder / "diagnostics" / "kestrova-diagnostics-new.json", "{}");
}

BackupSpace space_at(std::string id, const fs::path& path,
                     std::optional<backup_volume::VolumeUuid> volume = std::nullopt) {
    return BackupSpace{.id = std::move(id), .name = "Photos", .path = path.native(), .volume_uuid = volume};
}

void write_settings(DesktopSettings settings) {
    ASSERT_TRUE(write_desktop_settings(normalize_desktop_settings(std::move(settings))));
}

class TransientStoragePruneTest : public ::testing::Test {
protected:
    ScratchFolder scratch;
    ScratchHome home{scratch};
};

TEST_F(TransientStoragePruneTest, LogDirectoriesOfTheAvailableSpaces) {
    const auto photos = scratch / "Photos";
    const auto videos = scratch / "Videos";
    fs::create_directories(photos);
    fs::create_directories(videos);
    const auto logs_of = [](const fs::path& folder) { return folder / ".kestrova" / "logs"; };

    EXPECT_EQ(kestrova_log_directories(), std::vector<fs::path>{logs_of(recommended_backup_root())});

    DesktopSettings settings = DesktopSettings::defaults();
    settings.backup_spaces = {space_at("a", photos), space_at("gone", scratch / "Unplugged"),
                              space_at("b", photos), space_at("replaced", videos, OTHER_VOLUME),
                              space_at("c", videos)};
    EXPECT_EQ(kestrova_log_directories(settings), (std::vector<fs::path>{logs_of(photos), logs_of(videos)}));

    settings.backup_spaces = {space_at("gone", scratch / "Unplugged")};
    EXPECT_TRUE(kestrova_log_directories(settings).empty());
}

TEST_F(TransientStoragePruneTest, WithoutSpacesTheRecommendedRootIsPruned) {
    const auto root = recommended_backup_root();
    fill(root);
    prune_all_kestrova_transient_storage();

    EXPECT_TRUE(fs::exists(root / ".kestrova" / "logs" / "receiver.log"));
    EXPECT_FALSE(fs::exists(root / ".kestrova" / "logs" / "old.log"));
    EXPECT_FALSE(fs::exists(root / "diagnostics" / "kestrova-diagnostics-old.json"));
    EXPECT_TRUE(fs::exists(root / "diagnostics" / "kestrova-diagnostics-new.json"));
    // Without a space there is no thumbnail cache of its own to bound.
    EXPECT_TRUE(fs::exists(root / ".kestrova-cache" / "thumbnails" / "stale.jpg"));
}

// The first space lies on another volume than the one recorded (its drive was replaced); it is
// also the default backup root. Nothing of it is touched, while the second space is pruned.
TEST_F(TransientStoragePruneTest, ASpaceOnAnotherVolumeKeepsEverything) {
    const auto replaced = scratch / "Replaced";
    const auto present = scratch / "Present";
    fill(replaced);
    fill(present);
    DesktopSettings settings = DesktopSettings::defaults();
    settings.backup_spaces = {space_at("replaced", replaced, OTHER_VOLUME), space_at("present", present)};
    write_settings(settings);
    ASSERT_EQ(default_backup_root(), replaced);
    const auto before = listing(replaced);

    prune_all_kestrova_transient_storage();

    EXPECT_EQ(listing(replaced), before);
    EXPECT_TRUE(fs::exists(present / ".kestrova" / "logs" / "receiver.log"));
    EXPECT_FALSE(fs::exists(present / ".kestrova" / "logs" / "old.log"));
    EXPECT_FALSE(fs::exists(present / ".kestrova-cache" / "thumbnails" / "stale.jpg"));
    EXPECT_TRUE(fs::exists(present / ".kestrova-cache" / "thumbnails" / "fresh.jpg"));
    EXPECT_TRUE(fs::exists(present / ".kestrova-cache" / "thumbnails" / ".last-prune"));
    // Diagnostics live under the default root only.
    EXPECT_TRUE(fs::exists(present / "diagnostics" / "kestrova-diagnostics-old.json"));
}

// A confirmed root that is not a directory: no log folder, no diagnostics, and what lies under
// the recommended root is not the configured root's.
TEST_F(TransientStoragePruneTest, ConfirmedRootThatIsNotADirectory) {
    const auto not_a_folder = scratch / "backup-root";
    write_file(not_a_folder, "a file");
    fill(recommended_backup_root());
    DesktopSettings settings = DesktopSettings::defaults();
    settings.backup_root = not_a_folder.native();
    settings.backup_root_confirmed = true;
    write_settings(settings);
    const auto before = listing(recommended_backup_root());

    EXPECT_TRUE(kestrova_log_directories().empty());
    prune_all_kestrova_transient_storage();

    EXPECT_EQ(listing(recommended_backup_root()), before);
    EXPECT_TRUE(fs::is_regular_file(not_a_folder));
}

}  // namespace
}  // namespace kestrova::desktop
