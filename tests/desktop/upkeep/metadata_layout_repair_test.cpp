// Repair of older metadata layouts in a backup folder: what moves where, what stays, collision
// names, moves that never replace what is there, the copy taken across file systems, and a
// second run that finds nothing to do.

#include "desktop/upkeep/metadata_layout_repair.hpp"

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/fault_injection.hpp"
#include "common/time.hpp"
#include "support/file_mode.hpp"
#include "support/scratch_folder.hpp"
#include "support/scratch_home.hpp"

namespace kestrova::desktop {
namespace {

namespace fs = std::filesystem;
using testing::ScratchFolder;
using testing::ScratchHome;

// One entry of a folder tree: a file with its content, a folder, or a link with its target.
struct Item {
    // File comes first and is the default, so a plain {"path", "content"} pair in the tables below
    // is a file. For a link, content holds the target; for a folder it stays empty.
    enum Kind { file, folder, link };
    std::string path;
    std::string content;
    Kind kind = file;
};
Item folder(std::string path) { return Item{std::move(path), "", Item::folder}; }
Item link(std::string path, std::string target) { return Item{std::move(path), std::move(target), Item::link}; }

using Tree = std::map<std::string, std::string>;

// Makes the folders above the file as needed and replaces the content of a file already there.
void write_file(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// A file that cannot be opened reads as an empty string. Comparing the result with a non-empty
// text therefore also proves that the file is still there.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Items may come in any order, because each one makes its own parent folders and a folder that
// already exists is accepted.
void build(const fs::path& root, const std::vector<Item>& items) {
    for (const auto& item : items) {
        const auto path = root / item.path;
        switch (item.kind) {
        case Item::file: write_file(path, item.content); break;
        case Item::folder: fs::create_directories(path); break;
        case Item::link:
            fs::create_directories(path.parent_path());
            // The target is stored as text and need not exist.
            fs::create_symlink(item.content, path);
            break;
        }
    }
}

// Every entry under the root, links not followed: "file:…", "folder" or "link:…".
Tree snapshot(const fs::path& root) {
    Tree tree;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        // The native form keeps the raw bytes of a name, so names that are not UTF-8 can be
        // compared too.
        const auto relative = it->path().lexically_relative(root).native();
        // The link question has to come first: is_directory follows links, so a link to /etc would
        // otherwise be recorded as a folder.
        if (it->is_symlink()) tree[relative] = "link:" + fs::read_symlink(it->path()).native();
        else if (it->is_directory()) tree[relative] = "folder";
        else tree[relative] = "file:" + read_file(it->path());
    }
    return tree;
}

// The tree the items describe, with the folders above every item filled in.
Tree tree_of(const std::vector<Item>& items) {
    // Gives the same form as snapshot, so the two can be compared as whole maps. Item paths must
    // be relative: the parent of "/" is "/" again, and the loop over the parents would not end.
    Tree tree;
    for (const auto& item : items) {
        const fs::path path(item.path);
        // For ".kestrova/tmp/upload-1/r1" this adds ".kestrova/tmp/upload-1", ".kestrova/tmp" and
        // ".kestrova", then stops at the empty parent.
        for (auto parent = path.parent_path(); !parent.empty(); parent = parent.parent_path()) {
            tree[parent.native()] = "folder";
        }
        switch (item.kind) {
        case Item::file: tree[item.path] = "file:" + item.content; break;
        case Item::folder: tree[item.path] = "folder"; break;
        case Item::link: tree[item.path] = "link:" + item.content; break;
        }
    }
    return tree;
}

// Members are initialised in the order they are declared, so scratch must stay above home and
// space, which are both built from it. GoogleTest makes a new fixture for each test.
class MetadataLayoutRepairTest : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directories(space); }

    ScratchFolder scratch;
    ScratchHome home{scratch};
    fs::path space = scratch / "space";
};

// Builds each starting tree, runs the repair and compares the complete result. An entry that
// should have moved but was only copied fails the test, and so does a legacy folder left behind
// empty.
TEST_F(MetadataLayoutRepairTest, MovesLegacyEntriesAndLeavesForeignOnes) {
    struct Case {
        std::string name;
        std::vector<Item> before;
        std::vector<Item> after;
    };
    // Whatever is missing from the second list must be gone afterwards. Folders above a listed
    // item are implied, so folder() is needed only for one that holds nothing. The pairs with and
    // without .kestrova/index.sqlite3 belong together: without it a visible report is dropped when
    // the metadata folder has its own, with it the same report stays untouched. On a collision the
    // entry already in place keeps its name and the arriving one is renamed.
    const std::vector<Case> cases = {
        {"visible device report moves",
         {{"DeviceInfos.md", "# Devices"}},
         {{".kestrova/DeviceInfos.md", "# Devices"}}},
        {"the device report inside the metadata folder wins",
         {{"DeviceInfos.md", "old"}, {".kestrova/DeviceInfos.md", "current"}},
         {{".kestrova/DeviceInfos.md", "current"}}},
        {"a folder in the way keeps the visible report",
         {{"DeviceInfos.md", "old"}, folder(".kestrova/DeviceInfos.md")},
         {{"DeviceInfos.md", "old"}, folder(".kestrova/DeviceInfos.md")}},
        {"visible index moves under its new name",
         {{"kestrova_native_index.json", "{\"devices\":[]}"}},
         {{".kestrova/receiver-index.json", "{\"devices\":[]}"}}},
        {"visible index dropped when the metadata folder has one",
         {{"kestrova_native_index.json", "old"}, {".kestrova/receiver-index.json", "current"}},
         {{".kestrova/receiver-index.json", "current"}}},
        {"beside a store the visible report is left to the receiver",
         {{".kestrova/index.sqlite3", "store"}, {"DeviceInfos.md", "photo"}, {".kestrova/DeviceInfos.md", "current"}},
         {{".kestrova/index.sqlite3", "store"}, {"DeviceInfos.md", "photo"}, {".kestrova/DeviceInfos.md", "current"}}},
        {"beside a store the visible index is left to the receiver",
         {{".kestrova/index.sqlite3", "store"}, {"kestrova_native_index.json", "photo"}},
         {{".kestrova/index.sqlite3", "store"}, {"kestrova_native_index.json", "photo"}}},
        {"a visible index that is a folder stays",
         {folder("kestrova_native_index.json")},
         {folder("kestrova_native_index.json")}},
        {"logs folder keeps the photo and itself",
         {{"logs/receiver.log", "r"}, {"logs/photo.jpg", "jpeg"}},
         {{"logs/photo.jpg", "jpeg"}, {".kestrova/logs/receiver.log", "r"}}},
        {"only the log files leave the legacy log folder",
         {{".kestrova_logs/receiver.log", "r"},
          {".kestrova_logs/network-performance.log", "n"},
          {".kestrova_logs/kestrova-recent-logs-2024.txt", "x"},
          {".kestrova_logs/receiver.log.1", "old"},
          {".kestrova_logs/Receiver.log", "case"},
          folder(".kestrova_logs/kestrova-recent-logs-d.txt"),
          link("logs/network-performance.log", "/etc/hostname")},
         {{".kestrova/logs/receiver.log", "r"},
          {".kestrova/logs/network-performance.log", "n"},
          {".kestrova/logs/kestrova-recent-logs-2024.txt", "x"},
          {".kestrova_logs/receiver.log.1", "old"},
          {".kestrova_logs/Receiver.log", "case"},
          folder(".kestrova_logs/kestrova-recent-logs-d.txt"),
          link("logs/network-performance.log", "/etc/hostname")}},
        {"a log meeting one arrives numbered",
         {{".kestrova_logs/receiver.log", "legacy"}, {".kestrova/logs/receiver.log", "current"}},
         {{".kestrova/logs/receiver.log", "current"}, {".kestrova/logs/receiver-migrated-1.log", "legacy"}}},
        {"the next free number",
         {{".kestrova_logs/receiver.log", "legacy"},
          {".kestrova/logs/receiver.log", "current"},
          {".kestrova/logs/receiver-migrated-1.log", "earlier"}},
         {{".kestrova/logs/receiver.log", "current"},
          {".kestrova/logs/receiver-migrated-1.log", "earlier"},
          {".kestrova/logs/receiver-migrated-2.log", "legacy"}}},
        {"visible logs first, then the hidden ones",
         {{"logs/receiver.log", "visible"}, {".kestrova_logs/receiver.log", "hidden"}},
         {{".kestrova/logs/receiver.log", "visible"}, {".kestrova/logs/receiver-migrated-1.log", "hidden"}}},
        {"the staging tree moves whole",
         {{".kestrova_tmp/upload-1/part/r1", "a"}, {".kestrova_tmp/r2", "b"}, folder(".kestrova_tmp/empty")},
         {{".kestrova/tmp/upload-1/part/r1", "a"}, {".kestrova/tmp/r2", "b"}, folder(".kestrova/tmp/empty")}},
        {"staging entries meeting others take collision names",
         {{".kestrova_tmp/upload-1/r1", "legacy"}, {".kestrova_tmp/notes", "x"},
          {".kestrova/tmp/upload-1/r1", "current"}, {".kestrova/tmp/notes", "y"}},
         {{".kestrova/tmp/upload-1/r1", "current"}, {".kestrova/tmp/notes", "y"},
          {".kestrova/tmp/upload-1-migrated-1/r1", "legacy"}, {".kestrova/tmp/notes-migrated-1", "x"}}},
        {"links and names that are not UTF-8 stay in the staging folder",
         {link(".kestrova_tmp/outside", "/etc"), {".kestrova_tmp/\xff\xfe", "raw"}, {".kestrova_tmp/r", "a"}},
         {link(".kestrova_tmp/outside", "/etc"), {".kestrova_tmp/\xff\xfe", "raw"}, {".kestrova/tmp/r", "a"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Anything left from the previous case would show up in the snapshot or cause a collision.
        fs::remove_all(space);
        fs::create_directories(space);
        build(space, c.before);

        repair_backup_space_metadata_layout(space.native());
        const Tree repaired = snapshot(space);
        EXPECT_EQ(repaired, tree_of(c.after));

        // The second run is compared with what the first one left, not with the expected tree, so
        // this check reports only changes made by the second run even when the first comparison
        // has failed.
        repair_backup_space_metadata_layout(space.native());
        EXPECT_EQ(snapshot(space), repaired) << "a second run changed something";
    }
}

TEST_F(MetadataLayoutRepairTest, FolderTextIsTrimmed) {
    build(space, {{"DeviceInfos.md", "# Devices"}});
    // If the space, tab and newline around the path were kept, the text would name another folder
    // and the report would stay where it is.
    repair_backup_space_metadata_layout(fmt::format(" \t{}\n ", space.native()));
    EXPECT_EQ(snapshot(space), tree_of({{".kestrova/DeviceInfos.md", "# Devices"}}));
}

// The repair may be the first to make the metadata folder: like the receiver, it makes it for
// its owner alone, whichever legacy entry moves first.
TEST_F(MetadataLayoutRepairTest, AMetadataFolderItMakesIsForTheOwnerAlone) {
    // The object needs a name to live until the end of the test; an unnamed temporary would be
    // gone after this line. The umask matters because it decides which mode a folder gets when
    // nobody asks for a particular one.
    const testing::UsualUmask mask;
    // The three entries are a report, a log and a staging file, so each kind gets its turn at
    // being the first to need the metadata folder.
    for (const char* legacy : {"DeviceInfos.md", ".kestrova_logs/receiver.log", ".kestrova_tmp/upload-1/r1"}) {
        SCOPED_TRACE(legacy);
        // The metadata folder made in the previous round must go, or this round would only look at
        // the old one. build makes the space again as a parent of the legacy entry.
        fs::remove_all(space);
        build(space, {{legacy, "x"}});
        repair_backup_space_metadata_layout(space.native());
        // An ordinary folder made under a umask such as 022 would be 755, so 700 shows that the
        // mode was set on purpose.
        EXPECT_EQ(testing::mode_of(space / ".kestrova"), "700");
    }
}

// Asks for the destination directly, without moving anything, to pin down how a name is split
// around the number.
TEST_F(MetadataLayoutRepairTest, CollisionNames) {
    struct Case {
        std::string name;
        std::vector<std::string> taken_files;
        // These names are occupied although a check that follows links would call them missing, so
        // the search must look at the entry itself.
        std::vector<std::string> taken_links;  // dangling
        std::string expected;
    };
    // The number goes before the last extension only, so archive.tar.gz becomes
    // archive.tar-migrated-1.gz. A leading dot does not start an extension, and a lone trailing
    // dot is dropped. A stem that is not UTF-8 is replaced by "log", while an extension that is
    // not UTF-8 is left out. A name that is free comes back unchanged.
    const std::vector<Case> cases = {
        {"photo.jpg", {}, {}, "photo.jpg"},
        {"receiver.log", {"receiver.log"}, {}, "receiver-migrated-1.log"},
        {"receiver.log", {"receiver.log", "receiver-migrated-1.log"}, {}, "receiver-migrated-2.log"},
        {"receiver.log", {}, {"receiver.log"}, "receiver-migrated-1.log"},
        {"notes", {"notes"}, {}, "notes-migrated-1"},
        {".hidden", {".hidden"}, {}, ".hidden-migrated-1"},
        {"archive.tar.gz", {"archive.tar.gz"}, {}, "archive.tar-migrated-1.gz"},
        {"trail.", {"trail."}, {}, "trail-migrated-1"},
        {"\xff\xfe.log", {"\xff\xfe.log"}, {}, "log-migrated-1.log"},
        {"r.\xff", {"r.\xff"}, {}, "r-migrated-1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto target = scratch / "target";
        fs::remove_all(target);
        fs::create_directories(target);
        for (const auto& name : c.taken_files) write_file(target / name, "taken");
        // Nothing creates this target, so the link dangles.
        for (const auto& name : c.taken_links) fs::create_symlink(scratch / "nothing-here", target / name);
        EXPECT_EQ(unique_migration_destination(target, c.name), target / c.expected);
    }
}

// With every numbered name taken, the last resort is named by the clock and is not checked, so
// the move itself must refuse to replace what is there.
TEST_F(MetadataLayoutRepairTest, LastResortNameNeverReplaces) {
    const auto logs = space / ".kestrova" / "logs";
    write_file(logs / "receiver.log", "current");
    // Together with receiver.log itself this takes the plain name and the numbers 1 to 999, which
    // leaves only the name made from the clock.
    for (int n = 1; n <= 999; ++n) write_file(logs / fmt::format("receiver-migrated-{}.log", n), "numbered");

    // The clock is read on both sides of the call. The second in the name must lie between the two
    // readings, even if the clock ticks over in the middle.
    const uint64_t before = std::stoull(unix_timestamp_string());
    const auto last_resort = unique_migration_destination(logs, "receiver.log");
    const uint64_t after = std::stoull(unix_timestamp_string());
    // Cuts off the fixed prefix and parses what follows as seconds, so a name of another form
    // makes stoull throw or lands outside the range checked below.
    const auto seconds = std::stoull(last_resort.filename().native().substr(std::string("receiver-migrated-").size()));
    EXPECT_EQ(last_resort.parent_path(), logs);
    EXPECT_GE(seconds, before);
    EXPECT_LE(seconds, after);

    // Every name the clock could give during the move is taken as well.
    for (uint64_t s = before; s <= after + 30; ++s) write_file(logs / fmt::format("receiver-migrated-{}", s), "clock");
    // Written only after all the names are taken, so the repair finds no free destination for this
    // log.
    write_file(space / ".kestrova_logs" / "receiver.log", "legacy");
    repair_backup_space_metadata_layout(space.native());

    // The move has to give up and leave the source in place; deleting it here would lose the only
    // copy.
    EXPECT_EQ(read_file(space / ".kestrova_logs" / "receiver.log"), "legacy");
    EXPECT_EQ(read_file(logs / "receiver.log"), "current");
    // The 30 seconds past the second reading cover the time spent writing the files and running
    // the repair. Each of these files must still hold its own text, since any of them could have
    // been the destination.
    for (uint64_t s = before; s <= after + 30; ++s) {
        EXPECT_EQ(read_file(logs / fmt::format("receiver-migrated-{}", s)), "clock");
    }
}

// Across file systems every rename fails: files are copied and their sources deleted, folders
// are rebuilt entry by entry. A copy that fails keeps the source and leaves no partial file.
TEST_F(MetadataLayoutRepairTest, CopiesWhereRenamesCannotWork) {
    // One entry for each route: a single report, a log out of a folder, and a staging folder with
    // content that has to be rebuilt.
    const std::vector<Item> legacy = {{"DeviceInfos.md", "# Devices"},
                                      {"logs/receiver.log", "r"},
                                      {".kestrova_tmp/upload-1/r1", "partial bytes"}};
    build(space, legacy);
    {
        // EXDEV is the error rename gives between file systems. The inner block ends the fault
        // before the tree is read.
        sys::FaultScope cross_device(sys::Op::rename, 1, EXDEV, true);
        repair_backup_space_metadata_layout(space.native());
    }
    // The result is the one that working renames would give, with the emptied legacy folders gone
    // as well.
    EXPECT_EQ(snapshot(space), tree_of({{".kestrova/DeviceInfos.md", "# Devices"},
                                        {".kestrova/logs/receiver.log", "r"},
                                        {".kestrova/tmp/upload-1/r1", "partial bytes"}}));

    // A failed sync counts as much as a failed write: until the copy is known to be on disk, the
    // source must not be deleted.
    for (const auto op : {sys::Op::write, sys::Op::sync}) {
        SCOPED_TRACE(static_cast<int>(op));
        fs::remove_all(space);
        fs::create_directories(space);
        build(space, legacy);
        {
            // Both faults are needed at once. The failing rename forces the repair to copy, and
            // the second fault then makes that copy fail.
            sys::FaultScope cross_device(sys::Op::rename, 1, EXDEV, true);
            sys::FaultScope disk(op, 1, EIO, true);
            repair_backup_space_metadata_layout(space.native());
        }
        // All sources are intact. On the other side only the folders made ahead of the copies
        // remain, and they are empty, so no partial file was left in them.
        EXPECT_EQ(snapshot(space), tree_of({{"DeviceInfos.md", "# Devices"},
                                            {"logs/receiver.log", "r"},
                                            {".kestrova_tmp/upload-1/r1", "partial bytes"},
                                            folder(".kestrova/logs"),
                                            folder(".kestrova/tmp/upload-1")}));
    }
}

// A folder that holds nothing but another empty folder counts as full, so the removal does not
// work its way down. A missing folder is passed over without an exception.
TEST_F(MetadataLayoutRepairTest, RemovesOnlyEmptyFolders) {
    build(space, {folder("empty"), {"full/file", "x"}, folder("nested/inner")});
    remove_empty_directory(space / "empty");
    remove_empty_directory(space / "full");
    remove_empty_directory(space / "nested");
    remove_empty_directory(space / "missing");
    EXPECT_EQ(snapshot(space), tree_of({{"full/file", "x"}, folder("nested/inner")}));
}

}  // namespace
}  // namespace kestrova::desktop
