// What loading settles after a crash: interrupted finishes, orphaned staging files, and staging
// paths recorded under another mount of the drive.

#include "native_receiver/core/crash_recovery.hpp"

#include <sys/stat.h>
#include <fcntl.h>

#include <gtest/gtest.h>

#include "common/digest.hpp"
#include "native_receiver/core/core_fixtures.hpp"

namespace kestrova::native_receiver {
namespace {

using namespace testing;
using kestrova::testing::ScratchFolder;
namespace fs = std::filesystem;
namespace prune = prune_orphaned_transfer_cache_directory;

constexpr std::string_view NOW = "2025-06-01T00:00:00Z";

void set_mtime(const fs::path& path, std::int64_t seconds) {
    struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

TEST(CrashRecovery, InterruptedFinishesSettleByWhatIsOnDisk) {
    ScratchFolder scratch;
    const auto root = scratch / "space";
    fs::create_directories(root / "2025/01");
    const std::string content(2048, 'x');
    const std::string digest = sha256_hex(content);
    write_file(root / "2025/01/good.heic", content);
    write_file(root / "2025/01/other.heic", std::string(2048, 'y'));
    write_file(scratch / "outside.heic", content);
    fs::create_symlink(scratch / "outside.heic", root / "2025/01/link.heic");

    struct Case {
        std::string name, status;
        std::optional<std::size_t> staged;  // bytes in the staging file, none: no file
        std::optional<std::string> final_file;
        std::string expect_status;
        std::uint64_t expect_received;
        std::optional<std::string> expect_error;
        bool keeps_final;
    };
    const std::string lost_final = std::string(COMMIT_INTERRUPTED_ERROR);
    const Case cases[] = {
        {"verifying complete", "verifying", 2048, {}, "uploading", 2048, {}, false},
        {"verifying short", "verifying", 100, {}, "pending", 100, {}, false},
        {"verifying long", "verifying", 3000, {}, "uploading", 2048, {}, false},
        {"verifying lost", "verifying", {}, {}, "failed", 1024, std::string(VERIFICATION_INTERRUPTED_ERROR), false},
        {"committing valid final", "committing", {}, "2025/01/good.heic", "verified", 2048, {}, true},
        {"committing valid final and staging", "committing", 2048, "2025/01/good.heic", "verified", 2048, {}, true},
        {"committing wrong digest", "committing", {}, "2025/01/other.heic", "failed", 1024, lost_final, true},
        {"committing link outside", "committing", {}, "2025/01/link.heic", "failed", 1024, lost_final, true},
        {"committing staging only", "committing", 500, "2025/01/missing.heic", "pending", 500, {}, false},
        {"committing no final path", "committing", 2048, {}, "uploading", 2048, {}, false},
        {"uploading untouched", "uploading", {}, {}, "uploading", 1024, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = resource("r1");
        r.sha256 = digest;
        r.status = c.status;
        r.error = "stale";
        r.temp_path = (root / ".kestrova/tmp/upload-1/r1").string();
        fs::remove(r.temp_path);
        if (c.staged) write_file(r.temp_path, std::string(*c.staged, 'x'));
        if (c.final_file) {
            r.final_path = (root / *c.final_file).string();
            r.storage_relative_path = *c.final_file;
            r.storage_date_source = "captured_at";
        }
        const auto before = r;
        const bool recovered = recover_interrupted_resource(r, root, NOW);
        EXPECT_EQ(recovered, c.status == "verifying" || c.status == "committing");
        EXPECT_EQ(r.status, c.expect_status);
        EXPECT_EQ(r.received_bytes, c.expect_received);
        if (!recovered) {
            EXPECT_EQ(r, before);
            continue;
        }
        EXPECT_EQ(r.error, c.expect_error);
        EXPECT_EQ(r.updated_at, NOW);
        if (c.keeps_final) {
            EXPECT_EQ(r.final_path, before.final_path);
        } else if (c.status == "committing") {
            EXPECT_FALSE(r.final_path);
            EXPECT_FALSE(r.storage_relative_path);
            EXPECT_FALSE(r.storage_date_source);
        }
        if (r.status == "verified") {
            EXPECT_EQ(r.last_saved_received_bytes, 2048u);
        }
    }
}

TEST(CrashRecovery, PruneDeletesOnlyOldUnreferencedFilesAndEmptySubfolders) {
    ScratchFolder scratch;
    const auto staging = scratch / ".kestrova/tmp";
    constexpr std::int64_t now = 1'750'000'000;
    const struct {
        const char* path;
        std::int64_t age;
        bool expect_kept;
    } files[] = {
        {"u1/exactly-a-day", 86'400, true},
        {"u1/a-day-and-a-second", 86'401, false},
        {"u1/young", 10, true},
        {"u2/referenced-old", 999'999, true},
        {"u3/only-old", 90'000, false},  // its folder then goes too
        {"top-level-old", 90'000, false},
        {"in-the-future", -500, true},
    };
    for (const auto& f : files) {
        write_file(staging / f.path, "partial");
        set_mtime(staging / f.path, now - f.age);
    }
    fs::create_directories(staging / "empty/nested");
    fs::create_symlink("/etc/hostname", staging / "old-link");
    set_mtime(staging / "old-link", now - 999'999);

    prune::prune_directory_at(staging, {"u2/referenced-old"}, std::chrono::system_clock::from_time_t(now));
    for (const auto& f : files) EXPECT_EQ(fs::exists(staging / f.path), f.expect_kept) << f.path;
    EXPECT_FALSE(fs::exists(staging / "u3"));
    EXPECT_FALSE(fs::exists(staging / "empty"));
    EXPECT_TRUE(fs::is_symlink(staging / "old-link"));
    EXPECT_TRUE(fs::is_directory(staging));

    fs::remove_all(staging);
    fs::create_directories(staging);
    prune::prune_directory_at(staging, {}, std::chrono::system_clock::from_time_t(now));
    EXPECT_TRUE(fs::is_directory(staging));  // the staging folder itself stays, even empty
}

TEST(CrashRecovery, StagingPathsOfAnotherMountAreRebased) {
    const fs::path staging = "/media/new/Drive/.kestrova/tmp";
    const struct {
        const char* stored;
        std::optional<std::string> expected;
    } cases[] = {
        {"/media/old/Drive/.kestrova/tmp/upload-1/r1", "/media/new/Drive/.kestrova/tmp/upload-1/r1"},
        {"/media/new/Drive/.kestrova/tmp/upload-1/r1", std::nullopt},  // already there
        {"/media/new/Drive/.kestrova//tmp/./upload-1/r1", std::nullopt},
        {"/media/old/Drive/.kestrova/tmp", std::nullopt},  // the folder itself names no file
        {"/elsewhere/upload-1/r1", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        const auto rebased = rebased_staging_path(c.stored, staging);
        EXPECT_EQ(rebased ? std::optional<std::string>(rebased->string()) : std::nullopt, c.expected);
    }
}

// The drive came back at another mount point: loading keeps and resumes its partial uploads.
TEST(CrashRecovery, LoadKeepsPartialUploadsOfADriveMountedElsewhere) {
    ScratchFolder scratch;
    auto document = phone_document();
    auto partial = resource("r1");
    partial.status = "verifying";
    partial.temp_path = "/media/old/Drive/.kestrova/tmp/upload-1/r1";
    document.resources.emplace("r1", partial);
    store_document(scratch.path(), document);
    const auto staged = scratch / ".kestrova/tmp/upload-1/r1";
    write_file(staged, std::string(2048, 'x'));
    set_mtime(staged, 1'000'000'000);  // long past the prune's age

    auto core = load_core(scratch.path());
    ASSERT_TRUE(core) << core.error();
    const auto r1 = *core->resources.find("r1");
    EXPECT_EQ(r1.temp_path, staged.string());
    EXPECT_EQ(r1.status, "uploading");
    EXPECT_EQ(r1.received_bytes, 2048u);
    EXPECT_TRUE(fs::exists(staged));
}

}  // namespace
}  // namespace kestrova::native_receiver
