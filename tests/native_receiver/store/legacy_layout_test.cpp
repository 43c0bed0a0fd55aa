/*
 * Checks how legacy folders and a top-level device report end up under .kestrova, using real files
 * in a scratch folder. The tests run a migration, then judge it by the names and bytes left on
 * both sides. An entry is expected either to arrive complete under a free name or to stay where it
 * was, also when names clash, links dangle or system calls fail. Injected faults last as long as
 * the scoped object that sets them, so the braces around a call decide which migration sees the
 * failure and which later one runs normally.
 */
#include "native_receiver/store/legacy_layout.hpp"

#include <algorithm>
#include <cerrno>

#include <gtest/gtest.h>

#include "common/fault_injection.hpp"
#include "native_receiver/store/store_fixtures.hpp"
#include "support/scratch_folder.hpp"

namespace kestrova::native_receiver {
namespace {

using namespace testing;
using kestrova::testing::ScratchFolder;
namespace fs = std::filesystem;

// Sorted because directory iteration has no defined order. A folder that cannot be opened sets the
// error code and gives no entries, so an empty result stands for an empty folder as well as a
// missing one.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(MigrationDestination, CollisionNames) {
    ScratchFolder scratch;
    const auto target = scratch / "target";
    // Both receiver.log and its first numbered alternative are taken, which forces the counter on
    // to 2. The two names with the byte 0xff are not valid UTF-8.
    for (const auto* name : {"receiver.log", "receiver-migrated-1.log", ".hidden", "2024", "file.", "a.tar.gz",
                             "\xff.txt", "odd.\xff"}) {
        write_file(target / name, "x");
    }
    // The suffix goes before the last extension, so a.tar.gz becomes a.tar-migrated-1.gz, while a
    // leading dot starts no extension. An unreadable stem is replaced by item, an unreadable or
    // empty extension is dropped, and a name nobody holds comes back unchanged.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"receiver.log", "receiver-migrated-2.log"},
        {".hidden", ".hidden-migrated-1"},
        {"2024", "2024-migrated-1"},
        {"file.", "file-migrated-1"},
        {"a.tar.gz", "a.tar-migrated-1.gz"},
        {"\xff.txt", "item-migrated-1.txt"},
        {"odd.\xff", "odd-migrated-1"},
        {"free.log", "free.log"},
    };
    for (const auto& [name, expected] : cases) {
        EXPECT_EQ(migration_destination(target, name), target / expected) << name;
    }

    // A dangling link takes its name too: a rename that never replaces could not go there.
    fs::create_symlink(scratch / "nowhere", target / "linked.log");
    EXPECT_EQ(migration_destination(target, "linked.log"), target / "linked-migrated-1.log");
}

TEST(MigrateLegacyDirectory, MovesEverythingAndRemovesTheEmptyFolder) {
    ScratchFolder scratch;
    const auto root = scratch.path();
    // Both sides hold a receiver.log and a 2024 folder. The clashing folder is not merged into the
    // existing one: it moves whole under a new name, with its subfolders intact.
    write_file(root / ".kestrova_logs/receiver.log", "second");
    write_file(root / ".kestrova_logs/2024/05/a.log", "a");
    write_file(root / ".kestrova/logs/receiver.log", "first");
    write_file(root / ".kestrova/logs/2024/kept.log", "kept");

    migrate_legacy_directory(root, ".kestrova_logs", ".kestrova/logs");
    EXPECT_FALSE(fs::exists(root / ".kestrova_logs"));
    EXPECT_EQ(names_in(root / ".kestrova/logs"),
              (std::vector<std::string>{"2024", "2024-migrated-1", "receiver-migrated-1.log", "receiver.log"}));
    EXPECT_EQ(file_bytes(root / ".kestrova/logs/2024-migrated-1/05/a.log"), "a");

    // The old folder can appear again after a migration. By now receiver-migrated-1.log is taken
    // too, so the third file gets number 2 and the earlier two keep their names.
    write_file(root / ".kestrova_logs/receiver.log", "third");
    migrate_legacy_directory(root, ".kestrova_logs", ".kestrova/logs");
    EXPECT_EQ(file_bytes(root / ".kestrova/logs/receiver-migrated-2.log"), "third");
}

TEST(MigrateLegacyDirectory, EntriesThatCannotMoveStay) {
    ScratchFolder scratch;
    const auto root = scratch.path();
    write_file(root / ".kestrova_tmp/file", "data");
    fs::create_symlink(root / "nowhere", root / ".kestrova_tmp/dangling");
    {
        // A destination that turns up between the look and the move: the entry stays put and
        // is not copied over it.
        sys::FaultScope clash(sys::Op::rename, 1, EEXIST);
        migrate_legacy_directory(root, ".kestrova_tmp", ".kestrova/tmp");
    }
    // EEXIST must not lead to the copy fallback that EXDEV does, since a copy could overwrite
    // whatever took the name.
    EXPECT_EQ(names_in(root / ".kestrova_tmp"), (std::vector<std::string>{"dangling", "file"}));
    EXPECT_TRUE(names_in(root / ".kestrova/tmp").empty());

    // With the fault gone the file moves, but the dangling link still stays, and its presence
    // keeps the old folder from being removed.
    migrate_legacy_directory(root, ".kestrova_tmp", ".kestrova/tmp");
    EXPECT_EQ(names_in(root / ".kestrova_tmp"), std::vector<std::string>{"dangling"});
    EXPECT_EQ(file_bytes(root / ".kestrova/tmp/file"), "data");
}

TEST(MigrateLegacyDirectory, FallsBackToCopiesWhenRenamesFail) {
    ScratchFolder scratch;
    const auto root = scratch.path();
    write_file(root / ".kestrova_tmp/upload-1/r1", "partial bytes");
    write_file(root / ".kestrova_tmp/top", "top");
    {
        // As across file systems: every rename fails, folders are rebuilt and files copied.
        sys::FaultScope cross_device(sys::Op::rename, 1, EXDEV, true);
        migrate_legacy_directory(root, ".kestrova_tmp", ".kestrova/tmp");
    }
    EXPECT_FALSE(fs::exists(root / ".kestrova_tmp"));
    EXPECT_EQ(file_bytes(root / ".kestrova/tmp/upload-1/r1"), "partial bytes");
    EXPECT_EQ(file_bytes(root / ".kestrova/tmp/top"), "top");
}

TEST(MigrateLegacyDirectory, FailedCopyLeavesTheSourceAndNoPartialFile) {
    // A failing sync matters as much as a failing write: the bytes may all have been written, yet
    // the source must not be deleted until they are known to be on disk.
    for (const auto op : {sys::Op::write, sys::Op::sync}) {
        ScratchFolder scratch;
        const auto root = scratch.path();
        write_file(root / ".kestrova_tmp/r1", "partial bytes");
        {
            // Two faults work together here: the rename failure forces the copy, and the second
            // fault then breaks that copy.
            sys::FaultScope cross_device(sys::Op::rename, 1, EXDEV, true);
            sys::FaultScope disk(op, 1, EIO);
            migrate_legacy_directory(root, ".kestrova_tmp", ".kestrova/tmp");
        }
        EXPECT_EQ(file_bytes(root / ".kestrova_tmp/r1"), "partial bytes");
        EXPECT_TRUE(names_in(root / ".kestrova/tmp").empty());
    }
}

TEST(MigrateLegacyDeviceReport, MovesOrDropsTheTopLevelCopy) {
    ScratchFolder scratch;
    const auto root = scratch.path();
    write_file(root / "DeviceInfos.md", "old");
    migrate_legacy_device_report(root, {});
    EXPECT_FALSE(fs::exists(root / "DeviceInfos.md"));
    EXPECT_EQ(file_bytes(root / ".kestrova/DeviceInfos.md"), "old");

    // With a report already inside .kestrova, that one wins: the top-level file is deleted and the
    // content stays "old", not "older".
    write_file(root / "DeviceInfos.md", "older");
    migrate_legacy_device_report(root, {});
    EXPECT_FALSE(fs::exists(root / "DeviceInfos.md"));
    EXPECT_EQ(file_bytes(root / ".kestrova/DeviceInfos.md"), "old");

    // Something other than a file in the way: the top-level copy stays.
    fs::remove(root / ".kestrova/DeviceInfos.md");
    fs::create_directory(root / ".kestrova/DeviceInfos.md");
    write_file(root / "DeviceInfos.md", "kept");
    migrate_legacy_device_report(root, {});
    EXPECT_EQ(file_bytes(root / "DeviceInfos.md"), "kept");

    // A photo a record names there is no report: neither moved nor, beside a report inside
    // .kestrova, deleted.
    NativeResource photo = resource("r1");
    photo.status = "verified";
    photo.final_path = (root / "DeviceInfos.md").string();
    for (const bool report_inside : {false, true}) {
        SCOPED_TRACE(report_inside);
        // Clears what the previous step left, first the directory made above, so that each round
        // starts from a known state.
        fs::remove_all(root / ".kestrova/DeviceInfos.md");
        if (report_inside) write_file(root / ".kestrova/DeviceInfos.md", "report");
        write_file(root / "DeviceInfos.md", "photo bytes");
        migrate_legacy_device_report(root, NativeResourceRecords::from_map({{"r1", photo}}));
        EXPECT_EQ(file_bytes(root / "DeviceInfos.md"), "photo bytes");
        EXPECT_EQ(fs::exists(root / ".kestrova/DeviceInfos.md"), report_inside);
    }
}

}  // namespace
}  // namespace kestrova::native_receiver
