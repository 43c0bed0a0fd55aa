#include <algorithm>
#include <set>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/digest.hpp"
#include "native_receiver/library/media_import_fixtures.hpp"
#include "native_receiver/library/media_merge.hpp"

namespace kestrova::native_receiver::library {
namespace {

namespace fs = std::filesystem;
using testing::MediaImportTest;
using testing::store_rows;
using testing::write_bytes;

std::string photo(std::size_t length, char seed = 'p') { return std::string(length, seed); }

std::optional<NativeResource> by_filename(NativeReceiverCore& core, std::string_view filename) {
    std::optional<NativeResource> found;
    core.resources.for_each([&](std::string_view, const NativeResource& resource) {
        if (resource.filename == filename) found = resource;
        return !found;
    });
    return found;
}

// The one record of a space that holds one.
NativeResource only_resource(const NativeReceiverCore& core) {
    EXPECT_EQ(core.resources.size(), 1u);
    NativeResource only;
    core.resources.for_each([&](std::string_view, const NativeResource& resource) { only = resource; });
    return only;
}

TEST_F(MediaImportTest, ImportsPhotosAndVideosAsVerifiedLegacyResources) {
    write_bytes(root() / "IMG_0001.JPG", photo(100));
    write_bytes(root() / "clip.MOV", photo(200, 'v'));
    write_bytes(root() / "notes.txt", "notes");
    ASSERT_TRUE(pass());

    EXPECT_EQ(status().scanned_files, 3u);
    EXPECT_EQ(status().hashed_files, 2u);
    EXPECT_EQ(status().imported_files, 2u);
    EXPECT_EQ(status().imported_bytes, 300u);

    auto held = locked();
    ASSERT_EQ(held->resources.size(), 2u);
    const auto image = by_filename(*held, "IMG_0001.JPG");
    ASSERT_TRUE(image);
    EXPECT_EQ(image->resource_id, legacy_import_resource_id("IMG_0001.JPG", 100));
    EXPECT_TRUE(image->resource_id.starts_with("legacy-"));
    EXPECT_EQ(image->resource_id.size(), 7u + 32u);
    EXPECT_EQ(image->asset_id, legacy_import_asset_id("IMG_0001.JPG", 100));
    EXPECT_TRUE(image->asset_id.starts_with("legacy-import/"));
    EXPECT_EQ(image->upload_id, "legacy-import");
    EXPECT_EQ(image->media_type, "image/jpeg");
    EXPECT_EQ(image->resource_type, "existing_photo");
    EXPECT_EQ(image->sha256, sha256_hex(photo(100)));
    EXPECT_EQ(image->status, "verified");
    EXPECT_EQ(image->received_bytes, 100u);
    EXPECT_EQ(image->final_path, (root() / "IMG_0001.JPG").string());
    EXPECT_EQ(image->storage_relative_path, "IMG_0001.JPG");
    EXPECT_EQ(image->storage_date_source, "existing_backup_file");
    ASSERT_TRUE(image->captured_at);
    EXPECT_EQ(image->updated_at, *image->captured_at);
    EXPECT_FALSE(image->captured_year);
    const auto video = by_filename(*held, "clip.MOV");
    ASSERT_TRUE(video);
    EXPECT_EQ(video->media_type, "video/quicktime");
    EXPECT_EQ(video->resource_type, "existing_video");

    const auto& upload = held->uploads.at("legacy-import");
    EXPECT_EQ(upload.device_id, "legacy-import");
    EXPECT_EQ(upload.device_name, "Existing Backup Files");
    EXPECT_EQ(held->status_ledger.totals.resource_count, 2u);

    EXPECT_EQ(store_rows(root(), "SELECT upload_id, device_id, device_name, status, stored, removed FROM resource_state"),
              (std::vector<std::string>{"legacy-import|legacy-import|Existing Backup Files|verified|1|0",
                                        "legacy-import|legacy-import|Existing Backup Files|verified|1|0"}));
    const auto base = store_rows(root(), "SELECT payload FROM receiver_state WHERE id = 1");
    ASSERT_EQ(base.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(base[0])["resources"], nlohmann::json::object());
    const auto upload_row = store_rows(root(), "SELECT payload FROM upload_state WHERE upload_id = 'legacy-import'");
    ASSERT_EQ(upload_row.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(upload_row[0])["device_name"], "Existing Backup Files");
}

TEST_F(MediaImportTest, SkipsWhatIsNotAPlainMediaFileOfTheFolder) {
    write_bytes(root() / "kept.heic", photo(10));
    write_bytes(root() / "empty.jpg", "");
    write_bytes(root() / ".hidden.jpg", photo(10));
    write_bytes(root() / ".trip" / "inside.jpg", photo(10));
    write_bytes(root() / ".kestrova" / "stray.jpg", photo(10));
    write_bytes(root() / "\xff\xfe.jpg", photo(10));
    write_bytes(root() / "other" / "kept.dng", photo(12));
    fs::create_symlink(root() / "kept.heic", root() / "link.jpg");
    fs::create_directory_symlink(root() / "other", root() / "linked-folder");
    ASSERT_TRUE(pass());

    std::set<std::string> imported;
    locked()->resources.for_each(
        [&](std::string_view, const NativeResource& resource) { imported.insert(*resource.storage_relative_path); });
    EXPECT_EQ(imported, (std::set<std::string>{"kept.heic", "other/kept.dng"}));
    EXPECT_EQ(by_filename(*locked(), "kept.dng")->media_type, "image/x-adobe-dng");
}

TEST_F(MediaImportTest, KnownPathsAndASecondPassImportNothingNew) {
    {
        // Two resources stored by a phone: one at its final path, one at a relative path.
        auto held = locked();
        NativeUpload upload;
        upload.upload_id = "upload-1";
        upload.device_id = "phone-1";
        upload.device_name = "Phone";
        upload.created_at = "2024-01-01T00:00:00Z";
        held->uploads.emplace("upload-1", upload);
        for (const auto& [id, final_path, relative] :
             {std::tuple{"r1", (root() / "2024/01/IMG_1.HEIC").string(), "2024/01/IMG_1.HEIC"},
              std::tuple{"r2", (root() / "elsewhere/IMG_2.HEIC").string(), "2024/01/IMG_2.HEIC"}}) {
            NativeResource resource;
            resource.resource_id = id;
            resource.upload_id = "upload-1";
            resource.asset_id = std::string("asset-") + id;
            resource.resource_type = "photo";
            resource.filename = "IMG.HEIC";
            resource.media_type = "image/heic";
            resource.size = 5;
            resource.received_bytes = 5;
            resource.sha256 = std::string(64, 'a');
            resource.status = "verified";
            resource.final_path = final_path;
            resource.storage_relative_path = relative;
            resource.updated_at = "2024-01-01T00:00:00Z";
            held->resources.insert_or_assign(id, resource);
        }
        held->rebuild_status_ledger();
        ASSERT_TRUE(held->save());
    }
    write_bytes(root() / "2024/01/IMG_1.HEIC", photo(5));
    write_bytes(root() / "2024/01/IMG_2.HEIC", photo(5));
    write_bytes(root() / "2024/01/IMG_3.HEIC", photo(5));
    ASSERT_TRUE(pass());
    EXPECT_EQ(status().imported_files, 1u);
    EXPECT_TRUE(by_filename(*locked(), "IMG_3.HEIC"));

    const auto base_before = store_rows(root(), "SELECT payload, updated_at FROM receiver_state");
    ASSERT_TRUE(pass());
    EXPECT_EQ(status().scanned_files, 3u);
    EXPECT_EQ(status().hashed_files, 0u);
    EXPECT_EQ(status().imported_files, 0u);
    EXPECT_EQ(resource_count(), 3u);
    EXPECT_EQ(store_rows(root(), "SELECT payload, updated_at FROM receiver_state"), base_before);
}

TEST_F(MediaImportTest, IdsFollowPlaceAndSizeNotContent) {
    EXPECT_EQ(legacy_import_resource_id("a/b.jpg", 10), legacy_import_resource_id("a/b.jpg", 10));
    EXPECT_NE(legacy_import_resource_id("a/b.jpg", 10), legacy_import_resource_id("a/b.jpg", 11));
    EXPECT_NE(legacy_import_resource_id("a/b.jpg", 10), legacy_import_resource_id("c/b.jpg", 10));
    EXPECT_NE(legacy_import_asset_id("a/b.jpg", 10).substr(14), legacy_import_resource_id("a/b.jpg", 10).substr(7));

    write_bytes(root() / "a.jpg", photo(8));
    ASSERT_TRUE(pass());
    const std::string first = only_resource(*locked()).resource_id;
    EXPECT_EQ(first, legacy_import_resource_id("a.jpg", 8));

    // Moved to another folder it is another file to the import.
    fs::create_directories(root() / "moved");
    fs::rename(root() / "a.jpg", root() / "moved" / "a.jpg");
    ASSERT_TRUE(pass());
    EXPECT_EQ(resource_count(), 2u);
    EXPECT_TRUE(locked()->resources.contains(legacy_import_resource_id("moved/a.jpg", 8)));
}

TEST_F(MediaImportTest, YearAndMonthComeFromTheFirstTwoFolders) {
    struct Case {
        std::string_view path;
        std::optional<std::pair<std::string, std::string>> expected;
    };
    for (const Case& c : std::initializer_list<Case>{
             {"2021/07/a.heic", std::pair<std::string, std::string>{"2021", "07"}},
             {"2021\\07\\a.heic", std::pair<std::string, std::string>{"2021", "07"}},
             {"2021/07/deeper/a.heic", std::pair<std::string, std::string>{"2021", "07"}},
             {"2021/a.heic", std::nullopt},
             {"Trip/07/a.heic", std::nullopt},
             {"2021/13/a.heic", std::nullopt},
             {"a.heic", std::nullopt}}) {
        const auto parts = year_month_from_relative_path(c.path);
        ASSERT_EQ(parts.has_value(), c.expected.has_value()) << c.path;
        if (parts) {
            EXPECT_EQ(parts->year, c.expected->first) << c.path;
            EXPECT_EQ(parts->month, c.expected->second) << c.path;
        }
    }
    write_bytes(root() / "2021/07/a.heic", photo(3));
    ASSERT_TRUE(pass());
    const NativeResource resource = only_resource(*locked());
    EXPECT_EQ(resource.captured_year, "2021");
    EXPECT_EQ(resource.captured_month, "07");
}

TEST_F(MediaImportTest, SeventyPhotosAreMergedInBatchesOf32) {
    for (int i = 0; i < 70; ++i) write_bytes(root() / fmt::format("IMG_{:04}.JPG", i), photo(4 + i));
    std::vector<std::size_t> merged_before_each_file;
    std::set<fs::path> seen;
    MediaDiscoveryHooks hooks;
    hooks.before_file_read = [&](const fs::path& file) {
        if (seen.insert(file).second) merged_before_each_file.push_back(resource_count());
    };
    ASSERT_TRUE(pass(hooks));
    ASSERT_EQ(merged_before_each_file.size(), 70u);
    EXPECT_EQ(merged_before_each_file[31], 0u);
    EXPECT_EQ(merged_before_each_file[32], 32u);
    EXPECT_EQ(merged_before_each_file[63], 32u);
    EXPECT_EQ(merged_before_each_file[64], 64u);
    EXPECT_EQ(resource_count(), 70u);
    EXPECT_EQ(status().imported_files, 70u);
}

TEST_F(MediaImportTest, AFileChangedWhileHashedWaitsForALaterPass) {
    write_bytes(root() / "growing.mp4", photo(64));
    bool appended = false;
    MediaDiscoveryHooks hooks;
    hooks.before_file_read = [&](const fs::path& file) {
        if (appended) return;
        appended = true;
        std::ofstream(file, std::ios::binary | std::ios::app) << "more";
    };
    ASSERT_TRUE(pass(hooks));
    EXPECT_EQ(resource_count(), 0u);
    EXPECT_EQ(status().hashed_files, 0u);

    ASSERT_TRUE(pass());
    ASSERT_EQ(resource_count(), 1u);
    EXPECT_EQ(only_resource(*locked()).size, 68u);
}

// Interrupts the pass when it begins to read its third file.
MediaDiscoveryHooks interrupt_at_third_file(std::function<void()> interrupt) {
    auto seen = std::make_shared<std::set<fs::path>>();
    MediaDiscoveryHooks hooks;
    hooks.before_file_read = [seen, interrupt = std::move(interrupt)](const fs::path& file) {
        if (seen->insert(file).second && seen->size() == 3) interrupt();
    };
    return hooks;
}

TEST_F(MediaImportTest, ACancelEndsTheWalkButMergesTheBatch) {
    for (int i = 0; i < 5; ++i) write_bytes(root() / fmt::format("{}.png", i), photo(9));
    ASSERT_TRUE(pass(interrupt_at_third_file([&] { signal->cancel.store(true); })));
    EXPECT_EQ(resource_count(), 2u);
    EXPECT_EQ(status().imported_files, 2u);
    EXPECT_TRUE(status().cancellation_requested);
}

TEST_F(MediaImportTest, AStopEndsTheWalkAndDropsTheBatch) {
    for (int i = 0; i < 5; ++i) write_bytes(root() / fmt::format("{}.png", i), photo(9));
    ASSERT_TRUE(pass(interrupt_at_third_file([&] { stop.store(true); })));
    EXPECT_EQ(resource_count(), 0u);
    EXPECT_EQ(status().hashed_files, 2u);
}

TEST_F(MediaImportTest, AFolderThatGoesAwayEndsThePassAsUnavailable) {
    write_bytes(root() / "a" / "1.jpg", photo(9));
    write_bytes(root() / "b" / "2.jpg", photo(9));
    const fs::path away = root().string() + "-away";
    bool moved = false;
    MediaDiscoveryHooks hooks;
    hooks.before_file_read = [&](const fs::path&) {
        if (moved) return;
        moved = true;
        fs::rename(root(), away);
    };
    const Status result = pass(hooks);
    fs::rename(away, root());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "The backup folder is unavailable. Connect the original drive or choose another folder.");
    EXPECT_EQ(resource_count(), 0u);
}

TEST_F(MediaImportTest, AFolderThatCannotBeListedFailsThePass) {
    if (::geteuid() == 0) GTEST_SKIP() << "permissions do not stop root";
    write_bytes(root() / "locked" / "1.jpg", photo(9));
    fs::permissions(root() / "locked", fs::perms::none);
    const Status result = pass();
    fs::permissions(root() / "locked", fs::perms::owner_all);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), fmt::format("unable to read backup folder {}: Permission denied (os error 13)",
                                          (root() / "locked").string()));
}

TEST_F(MediaImportTest, ADamagedStoredRowFailsThePass) {
    testing::run_store_sql(root(),
                           "INSERT INTO resource_state (resource_id, payload, status, received_bytes, size, "
                           "updated_at, stored) VALUES ('bad', '{\"resource_id\":', 'verified', 1, 1, '', 1)");
    write_bytes(root() / "a.jpg", photo(9));
    const Status result = pass();
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("media discovery resource row is damaged: ")) << result.error();
    EXPECT_EQ(resource_count(), 0u);
}

}  // namespace
}  // namespace kestrova::native_receiver::library
