// Grants, listing and creation of managed folders on a real temporary tree.

#include "native_receiver/folders/managed_directories.hpp"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/fault_injection.hpp"
#include "support/scratch_folder.hpp"

namespace kestrova {
namespace {

namespace fs = std::filesystem;
namespace md = native_receiver::folders;
using md::CreateDirectory;
using md::DirectoryError;
using md::DirectoryGrant;
using testing::ScratchFolder;

// Both ids are in the accepted lowercase form. Tests use the second where a request must count as
// new beside the first.
constexpr const char* ID1 = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* ID2 = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// A successful statx isn't enough: the kernel clears STATX_BTIME in the returned mask when the
// file system has no birth time to give. A failed call also counts as none.
bool records_birth_time(const fs::path& path) {
    struct statx status{};
    return ::statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME, &status) == 0 && (status.stx_mask & STATX_BTIME) != 0;
}

// Directory order is unspecified, so the names are sorted to allow comparison with an exact list.
// Subfolders aren't entered, and "." and ".." don't appear.
std::vector<std::string> entries_of(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// One level is enough, because staging folders are made directly in the granted folder even when
// the request names a deeper parent.
bool has_staging(const fs::path& dir) {
    const auto names = entries_of(dir);
    return std::any_of(names.begin(), names.end(),
                       [](const std::string& n) { return n.starts_with(".kestrova-provision-"); });
}

void touch(const fs::path& path) { std::ofstream(path) << "x"; }

// create answers with an HttpError while list, open, prepare and publish give a bare kind; this
// makes the two comparable.
HttpError answer(DirectoryError kind) { return md::directory_http_error(kind); }

// A backup folder "Backup" with the granted folder "Backup/Phone", and a store that keeps the
// last grant saved, as the receiver's device record would.
class ManagedDirectories : public ::testing::Test {
protected:
    // The folders must exist before the grant is made, since a grant records the canonical path
    // and identity of a real folder. A skip here also keeps the test body from running.
    void SetUp() override {
        backup = dir / "Backup";
        granted = backup / "Phone";
        fs::create_directories(granted);
        if (!records_birth_time(granted)) {
            GTEST_SKIP() << "the file system under " << dir.path()
                         << " records no birth time, which folder identities need";
        }
        auto made = md::new_directory_grant(backup, granted);
        ASSERT_TRUE(made);
        grant = *made;
    }

    // Runs the whole route: a staging folder is prepared, the updated grant is saved through the
    // callback, then the folder is published. The callback plays the store, and its failure must
    // stop the creation before publishing.
    HttpResult<std::string> create(const CreateDirectory& request) {
        // Without the copy, the assignment in the callback would change the grant while
        // create_directory is still reading it.
        const DirectoryGrant current = grant;  // the receiver hands the route its own copy
        return md::create_directory(current, request, [this](const DirectoryGrant& updated) -> Status {
            // The hook runs before a possible failure and between preparing and publishing, so a
            // test can change the tree at just that moment.
            if (on_save) on_save();
            // Returning before the assignment leaves both the grant and the count as they were, as
            // a store that couldn't write would.
            if (save_error) return fail(*save_error);
            grant = updated;
            ++saves;
            return {};
        });
    }

    ScratchFolder dir;
    fs::path backup;
    fs::path granted;
    DirectoryGrant grant;
    // While set, saves fail with this text.
    std::optional<std::string> save_error;
    std::function<void()> on_save;
    // Counts successful saves only, so an unchanged value shows that a request recorded nothing
    // new.
    int saves = 0;
};

TEST_F(ManagedDirectories, GrantIsCanonicalAndInsideTheBackupFolder) {
    EXPECT_EQ(grant.root, fs::canonical(granted));
    EXPECT_TRUE(grant.creations.empty());
    EXPECT_EQ(md::display_name(grant), "Phone");
    EXPECT_TRUE(md::matches_backup_root(grant, backup));

    // The backup folder itself may be granted; a link to a folder inside it grants the folder.
    auto whole = md::new_directory_grant(backup, backup);
    ASSERT_TRUE(whole);
    EXPECT_EQ(md::display_name(*whole), "Backup");
    fs::create_directory_symlink(granted, dir / "shortcut");
    auto through_link = md::new_directory_grant(backup, dir / "shortcut");
    ASSERT_TRUE(through_link);
    // The link is resolved when the grant is made: path and identity are those of the target, not
    // of the link.
    EXPECT_EQ(through_link->root, grant.root);
    EXPECT_EQ(through_link->identity, grant.identity);

    // "BackupX" begins with the text "Backup", so a plain string prefix test would wrongly place
    // it inside the backup folder.
    fs::create_directories(dir / "BackupX" / "Phone");
    fs::create_directories(backup / ".kestrova" / "tmp");
    fs::create_directories(backup / "con");
    fs::create_directories(backup / "Ok" / ".hidden");
    // The name rule covers the components below the backup folder, not just the last:
    // ".kestrova/tmp" fails through its first one, "Ok/.hidden" through its second.
    for (const auto& chosen : {dir / "BackupX" / "Phone", dir / "BackupX", dir.path(), backup / ".kestrova" / "tmp",
                               backup / "con", backup / "Ok" / ".hidden"}) {
        auto refused = md::new_directory_grant(backup, chosen);
        ASSERT_FALSE(refused) << chosen;
        EXPECT_EQ(refused.error(), DirectoryError::InvalidNameOrPath) << chosen;
    }
    // The file system root has no last component that could serve as a name.
    auto root = md::new_directory_grant("/", "/");
    ASSERT_FALSE(root);
    EXPECT_EQ(root.error(), DirectoryError::InvalidNameOrPath);

    // A folder that can't be found is Unavailable rather than invalid, whichever of the two paths
    // is missing.
    for (const auto& [backup_path, chosen] : {std::pair{backup, backup / "missing"}, std::pair{dir / "gone", granted}}) {
        auto missing = md::new_directory_grant(backup_path, chosen);
        ASSERT_FALSE(missing);
        EXPECT_EQ(missing.error(), DirectoryError::Unavailable);
    }
    // The part before a NUL byte names another folder, which must not be granted instead.
    auto cut_short = md::new_directory_grant(backup, granted.native() + std::string("\0/x", 3));
    ASSERT_FALSE(cut_short);
    EXPECT_EQ(cut_short.error(), DirectoryError::Unavailable);
    // The explicit length of 3 keeps the NUL and what follows; a string built from the literal
    // alone would be empty and the path an ordinary one.
    EXPECT_FALSE(md::matches_backup_root(grant, backup.native() + std::string("\0/x", 3)));
    EXPECT_FALSE(md::matches_backup_root(grant, dir / "BackupX"));
    // A backup folder that no longer exists simply doesn't match; there is no separate error.
    EXPECT_FALSE(md::matches_backup_root(grant, dir / "gone"));
}

// Without a birth time the identity would be incomplete, so the grant is refused rather than made
// with a weaker one. The test stands outside the fixture because it needs /proc instead of a
// scratch tree.
TEST(ManagedDirectoryIdentity, AFileSystemWithoutBirthTimeGivesNoGrant) {
    if (records_birth_time("/proc/sys")) GTEST_SKIP() << "/proc records birth times here";
    auto made = md::new_directory_grant("/proc", "/proc/sys");
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), DirectoryError::Unavailable);
}

// Relative paths and dot components are refused by their form, even where they would lead to an
// existing folder. A NUL byte gives Io here, while new_directory_grant answers Unavailable for
// one.
TEST(ManagedDirectoryPaths, AbsoluteWalksRefuseRelativeAndDotComponents) {
    ScratchFolder dir;
    const struct {
        std::string path;
        DirectoryError kind;
    } cases[] = {
        {"tmp", DirectoryError::InvalidNameOrPath},
        {dir.path().native() + "/..", DirectoryError::InvalidNameOrPath},
        {dir.path().native() + "/./x", DirectoryError::InvalidNameOrPath},
        {dir.path().native() + std::string("/a\0b", 5), DirectoryError::Io},
        {dir.path().native() + "/missing", DirectoryError::Unavailable},
    };
    for (const auto& c : cases) {
        auto opened = md::unix::open_absolute(c.path);
        ASSERT_FALSE(opened) << c.path;
        EXPECT_EQ(opened.error(), c.kind) << c.path;
    }
    // Repeated and trailing slashes make empty components, which are skipped.
    EXPECT_TRUE(md::unix::open_absolute(dir.path().native() + "//"));

    // Each of the two bytes that aren't UTF-8 becomes U+FFFD, so the name can still be sent as
    // text; the valid rest is kept.
    DirectoryGrant odd{.root = "/srv/\xFF\xFEname"};
    EXPECT_EQ(md::display_name(odd), "\xEF\xBF\xBD\xEF\xBF\xBDname");
    EXPECT_EQ(md::display_name(DirectoryGrant{.root = "/"}), std::nullopt);
}

// The path is the same and the folder is new. Identity includes the birth time, so the replacement
// is told apart even if it receives the old inode number.
TEST_F(ManagedDirectories, AReplacedGrantedFolderIsRefused) {
    fs::remove(granted);
    fs::create_directory(granted);
    EXPECT_FALSE(md::matches_backup_root(grant, backup));
    auto listed = md::list(grant, {});
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error(), DirectoryError::Unavailable);
    auto created = create({.parent = {}, .name = "Album", .request_id = ID1});
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error(), answer(DirectoryError::Unavailable));
    // The refusal comes before anything is written: neither the album nor a staging folder is in
    // the replacement.
    EXPECT_TRUE(fs::is_empty(granted));
}

TEST_F(ManagedDirectories, ALinkOnTheWayToTheGrantedFolderIsRefused) {
    // The same folder, now reached through a link: its identity is unchanged, yet refused.
    fs::rename(backup, dir / "Real");
    fs::create_directory_symlink(dir / "Real", backup);
    // The recorded root is walked without following links, so a matching identity at the end
    // doesn't help.
    auto opened = md::open(grant);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), DirectoryError::Unavailable);
    // The recorded root still runs through "Backup", so it doesn't lie under the folder's new path
    // either.
    EXPECT_FALSE(md::matches_backup_root(grant, dir / "Real"));
}

// Names that create would refuse, such as "con" and "Trailing.", are hidden as well. Byte order
// puts upper case first: B (0x42), Zeta (0x5A), then a (0x61).
TEST_F(ManagedDirectories, ListingShowsOnlyVisibleFoldersSortedByBytes) {
    for (const char* name : {"a", "B", "Zeta", "caf\xC3\xA9", "con", ".hidden", "Trailing."}) {
        fs::create_directory(granted / name);
    }
    touch(granted / "file");
    fs::create_directory(dir / "outside");
    fs::create_directory_symlink(dir / "outside", granted / "linked");
    // An ordinary open of a FIFO for reading waits for a writer, so a listing that opened entries
    // to learn their type would hang here.
    ASSERT_EQ(::mkfifo((granted / "pipe").c_str(), 0600), 0);
    fs::create_directory(granted / "a" / "inner");

    auto listed = md::list(grant, {});
    ASSERT_TRUE(listed);
    EXPECT_EQ(*listed, (std::vector<std::string>{"B", "Zeta", "a", "caf\xC3\xA9"}));
    auto nested = md::list(grant, {"a"});
    ASSERT_TRUE(nested);
    EXPECT_EQ(*nested, std::vector<std::string>{"inner"});

    // Names that break the name rule are InvalidNameOrPath; well-formed names that don't lead to a
    // real folder are Unavailable. "a/inner" exists, yet each element must be a single component.
    const struct {
        std::vector<std::string> parent;
        DirectoryError kind;
    } refused[] = {
        {{"linked"}, DirectoryError::Unavailable},
        {{"file"}, DirectoryError::Unavailable},
        {{"missing"}, DirectoryError::Unavailable},
        {{".hidden"}, DirectoryError::InvalidNameOrPath},
        {{".."}, DirectoryError::InvalidNameOrPath},
        {{"a/inner"}, DirectoryError::InvalidNameOrPath},
    };
    for (const auto& c : refused) {
        auto result = md::list(grant, c.parent);
        ASSERT_FALSE(result) << c.parent[0];
        EXPECT_EQ(result.error(), c.kind) << c.parent[0];
    }
}

TEST_F(ManagedDirectories, ALinkAnywhereInTheParentIsRefused) {
    fs::create_directories(granted / "Real" / "Inner");
    fs::create_directory_symlink(granted / "Real", granted / "Link");
    // Both positions matter: O_NOFOLLOW guards only the last component of a path, so a link in the
    // middle is caught only when the parent is opened step by step.
    for (const auto& parent : {std::vector<std::string>{"Link"}, std::vector<std::string>{"Link", "Inner"}}) {
        auto listed = md::list(grant, parent);
        ASSERT_FALSE(listed);
        EXPECT_EQ(listed.error(), DirectoryError::Unavailable);
        auto created = create({.parent = parent, .name = "New", .request_id = ID1});
        ASSERT_FALSE(created);
        EXPECT_EQ(created.error(), answer(DirectoryError::Unavailable));
    }
    // Nothing was made through the link in the folder it points to.
    EXPECT_TRUE(fs::is_empty(granted / "Real" / "Inner"));
    EXPECT_FALSE(has_staging(granted));
}

TEST_F(ManagedDirectories, AnotherDeviceIsNeitherListedNorEntered) {
    fs::create_directory(granted / "Mounted");
    fs::create_directory(granted / "Local");
    // Mounting needs privileges that an ordinary test run lacks, hence the skip.
    if (::mount("tmpfs", (granted / "Mounted").c_str(), "tmpfs", 0, "size=1m") != 0) {
        GTEST_SKIP() << "mounting a tmpfs is not permitted here (errno " << errno << ")";
    }
    // The destructor also runs when an ASSERT leaves the test early, and before the fixture
    // removes its scratch tree. MNT_DETACH detaches the mount even if something still holds it
    // open.
    struct Unmount {
        fs::path at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{granted / "Mounted"};
    fs::create_directory(granted / "Mounted" / "Inside");

    auto listed = md::list(grant, {});
    ASSERT_TRUE(listed);
    EXPECT_EQ(*listed, std::vector<std::string>{"Local"});
    auto entered = md::list(grant, {"Mounted"});
    ASSERT_FALSE(entered);
    EXPECT_EQ(entered.error(), DirectoryError::Unavailable);
}

// A parent may have up to 12 components, and a new folder counts as one more: 11 + 1 is accepted,
// 12 + 1 is not. Listing a parent of 12 therefore still shows "d13", which can't be entered in
// turn.
TEST_F(ManagedDirectories, ParentDepthLimits) {
    std::vector<std::string> parent;
    fs::path deep = granted;
    for (int i = 1; i <= 13; ++i) {
        parent.push_back("d" + std::to_string(i));
        deep /= parent.back();
    }
    fs::create_directories(deep);
    const std::vector<std::string> eleven(parent.begin(), parent.begin() + 11);
    const std::vector<std::string> twelve(parent.begin(), parent.begin() + 12);

    auto listed = md::list(grant, twelve);
    ASSERT_TRUE(listed);
    EXPECT_EQ(*listed, std::vector<std::string>{"d13"});
    // The 13th folder exists on disk, so the refusal comes from the depth alone.
    auto too_deep = md::list(grant, parent);
    ASSERT_FALSE(too_deep);
    EXPECT_EQ(too_deep.error(), DirectoryError::InvalidNameOrPath);

    auto refused = create({.parent = twelve, .name = "New", .request_id = ID1});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), answer(DirectoryError::InvalidNameOrPath));
    auto made = create({.parent = eleven, .name = "New", .request_id = ID2});
    ASSERT_TRUE(made) << made.error().message;
    EXPECT_TRUE(fs::is_directory(granted / fs::path("d1/d2/d3/d4/d5/d6/d7/d8/d9/d10/d11") / "New"));
}

TEST_F(ManagedDirectories, EntryLimitCountsDotEntries) {
    fs::create_directory(granted / "Many");
    // Creating the files relative to one descriptor saves resolving the whole path thousands of
    // times.
    const sys::Fd many(::open((granted / "Many").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(many);
    // A failed ASSERT leaves only this lambda, not the test, and requires it to return void.
    const auto add_file = [&](int i) {
        const int fd = ::openat(many.get(), ("f" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ::close(fd);
    };
    for (int i = 0; i < 8190; ++i) add_file(i);  // with "." and "..": 8192 entries
    auto listed = md::list(grant, {"Many"});
    ASSERT_TRUE(listed);
    // The limit counts entries read, not folders returned: 8192 entries can still give an empty
    // list.
    EXPECT_TRUE(listed->empty());

    // One more file makes 8193 entries, and the listing fails as a whole instead of being cut off.
    add_file(8190);
    auto over = md::list(grant, {"Many"});
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), DirectoryError::LimitExceeded);
    // Creating has to compare the new name's key with the parent's entries, so the same limit
    // applies to it.
    auto created = create({.parent = {"Many"}, .name = "New", .request_id = ID1});
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error(), answer(DirectoryError::LimitExceeded));
    EXPECT_FALSE(has_staging(granted));
}

TEST_F(ManagedDirectories, CreationIsIdempotentPrivateAndLeavesNoStaging) {
    fs::create_directory(granted / "Trips");
    const CreateDirectory request{.parent = {"Trips"}, .name = "Rome 2024", .request_id = ID1};
    auto made = create(request);
    ASSERT_TRUE(made) << made.error().message;
    EXPECT_EQ(*made, "Rome 2024");
    EXPECT_EQ(saves, 1);
    ASSERT_EQ(grant.creations.size(), 1u);
    // This refers into grant, which a later successful save replaces, so it is read before the
    // next create.
    const auto& creation = grant.creations.at(ID1);
    EXPECT_EQ(creation.parent, request.parent);
    EXPECT_EQ(creation.name, request.name);
    // The prefix ".kestrova-provision-dir-" has 24 characters, leaving 32 for the suffix.
    EXPECT_EQ(creation.staging.size(), 56u);
    EXPECT_TRUE(creation.staging.starts_with(".kestrova-provision-dir-"));

    struct stat status{};
    ASSERT_EQ(::stat((granted / "Trips" / "Rome 2024").c_str(), &status), 0);
    // The umask can be read only by setting it, so it is put back at once.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(status.st_mode & 0777, 0700 & ~mask);
    // Publishing moves the staging folder into "Trips", which leaves no trace of it in the granted
    // folder.
    EXPECT_EQ(entries_of(granted), std::vector<std::string>{"Trips"});

    auto again = create(request);
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(*again, "Rome 2024");
    EXPECT_EQ(saves, 1);  // a repeat records nothing new
    EXPECT_EQ(entries_of(granted / "Trips"), std::vector<std::string>{"Rome 2024"});
    auto listed = md::list(grant, {"Trips"});
    ASSERT_TRUE(listed);
    EXPECT_EQ(*listed, std::vector<std::string>{"Rome 2024"});

    // An id is bound to the parent and name it was first used with; changing either one is a
    // conflict, not a second creation.
    for (const auto& other : {CreateDirectory{.parent = {"Trips"}, .name = "Paris", .request_id = ID1},
                              CreateDirectory{.parent = {}, .name = "Rome 2024", .request_id = ID1}}) {
        auto conflict = create(other);
        ASSERT_FALSE(conflict);
        EXPECT_EQ(conflict.error(), answer(DirectoryError::InUse));
    }
    for (const char* id : {"0F8FAD5B-D9CB-469F-A165-70867728950E", "0f8fad5bd9cb469fa16570867728950e", "short"}) {
        auto invalid = create({.parent = {}, .name = "X", .request_id = id});
        ASSERT_FALSE(invalid);
        EXPECT_EQ(invalid.error(), answer(DirectoryError::InvalidNameOrPath));
    }
    EXPECT_EQ(entries_of(granted), std::vector<std::string>{"Trips"});
}

TEST_F(ManagedDirectories, NamesCollideByKeyWithAnyEntry) {
    fs::create_directory(granted / "stra\xC3\x9F" "e");
    fs::create_directory(granted / "\xEF\xAC\x80");  // U+FB00
    touch(granted / "Photos");
    // The target doesn't exist, so a check that followed the link would find the name free. The
    // entry itself takes the name.
    fs::create_directory_symlink(dir / "nowhere", granted / "Videos");
    // In order, these meet the sharp s folder, the ligature folder, a plain file and the dangling
    // link.
    for (const char* name : {"STRASSE", "ff", "photos", "VIDEOS"}) {
        auto refused = create({.parent = {}, .name = name, .request_id = ID1});
        ASSERT_FALSE(refused) << name;
        EXPECT_EQ(refused.error(), answer(DirectoryError::InUse)) << name;
    }
    // The collision is found before saving, so the id isn't used up and can serve for the next
    // name.
    EXPECT_EQ(saves, 0);
    EXPECT_FALSE(has_staging(granted));
    auto bad_name = create({.parent = {}, .name = "Pho/tos", .request_id = ID1});
    ASSERT_FALSE(bad_name);
    EXPECT_EQ(bad_name.error(), answer(DirectoryError::InvalidNameOrPath));
}

TEST_F(ManagedDirectories, CreationLimitAppliesToNewRequestIdsOnly) {
    ASSERT_TRUE(create({.parent = {}, .name = "First", .request_id = ID1}));
    // Fill the grant to 128 creations with records of folders that never came to be.
    const auto recorded = grant.creations.at(ID1);
    // 127 fillers and "First" make 128. Padding the number to 12 digits keeps the ids in the
    // accepted form.
    for (int i = 1; i < 128; ++i) {
        auto filler = recorded;
        filler.name = "Filler " + std::to_string(i);
        grant.creations.emplace(fmt::format("00000000-0000-0000-0000-{:012}", i), filler);
    }
    ASSERT_EQ(grant.creations.size(), 128u);
    // This would be the 129th creation.
    auto over = create({.parent = {}, .name = "Second", .request_id = ID2});
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), answer(DirectoryError::LimitExceeded));
    // A known id adds no record, so a full grant must still answer its repeat.
    auto repeat = create({.parent = {}, .name = "First", .request_id = ID1});
    ASSERT_TRUE(repeat);
    EXPECT_EQ(entries_of(granted), std::vector<std::string>{"First"});
}

TEST_F(ManagedDirectories, AFailedSaveLeavesNothing) {
    save_error = "Unable to save directory access";
    auto made = create({.parent = {}, .name = "Album", .request_id = ID1});
    ASSERT_FALSE(made);
    // The store's own text reaches the client unchanged as an internal error.
    EXPECT_EQ(made.error(), HttpError::internal("Unable to save directory access"));
    // The staging folder is already there when the save runs, so a failed save has to remove it
    // again.
    EXPECT_TRUE(fs::is_empty(granted));
    EXPECT_TRUE(grant.creations.empty());

    // The last argument stands in for the random source of the staging suffix. The save would
    // succeed here, so the failure can come only from that source.
    auto no_random = md::create_directory(grant, {.parent = {}, .name = "Album", .request_id = ID1},
                                          [](const DirectoryGrant&) -> Status { return {}; },
                                          []() -> Result<std::string> { return fail("system secure random source is unavailable"); });
    ASSERT_FALSE(no_random);
    EXPECT_EQ(no_random.error(), HttpError::internal("system secure random source is unavailable"));
    EXPECT_TRUE(fs::is_empty(granted));
}

TEST_F(ManagedDirectories, ANameTakenBeforePublishingDiscardsTheStaging) {
    // Another program wins the race between saving and publishing, by exact name or by key.
    on_save = [this] { fs::create_directory(granted / "Album"); };
    auto made = create({.parent = {}, .name = "Album", .request_id = ID1});
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), answer(DirectoryError::InUse));
    // To a case-sensitive file system "video" and "Video" are different names and the rename would
    // succeed; the keys must be compared again after saving.
    on_save = [this] { fs::create_directory(granted / "video"); };
    auto by_key = create({.parent = {}, .name = "Video", .request_id = ID2});
    ASSERT_FALSE(by_key);
    EXPECT_EQ(by_key.error(), answer(DirectoryError::InUse));
    EXPECT_EQ(entries_of(granted), (std::vector<std::string>{"Album", "video"}));
    EXPECT_EQ(grant.creations.size(), 2u);  // recorded, then discarded

    on_save = nullptr;
    // The record exists, but the folder called "Album" isn't the recorded one, so the repeat
    // doesn't claim it.
    auto again = create({.parent = {}, .name = "Album", .request_id = ID1});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), answer(DirectoryError::InUse));
    // Freeing the name doesn't revive the request: its staging folder was discarded, and a repeat
    // makes no new one. The id stays spent.
    fs::remove(granted / "Album");
    auto gone = create({.parent = {}, .name = "Album", .request_id = ID1});
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), answer(DirectoryError::Unavailable));  // no staging folder is left
    // Both saves belong to the first attempts; the repeats recorded nothing.
    EXPECT_EQ(saves, 2);
}

// A repeat confirms a published folder by its recorded identity, not by its name. Another folder
// under that name is InUse; no folder at all is Unavailable, and it isn't made anew.
TEST_F(ManagedDirectories, APublishedFolderThatIsGoneOrReplacedIsNotConfirmed) {
    ASSERT_TRUE(create({.parent = {}, .name = "Album", .request_id = ID1}));
    fs::remove(granted / "Album");
    fs::create_directory(granted / "Album");
    auto replaced = create({.parent = {}, .name = "Album", .request_id = ID1});
    ASSERT_FALSE(replaced);
    EXPECT_EQ(replaced.error(), answer(DirectoryError::InUse));
    fs::remove(granted / "Album");
    auto gone = create({.parent = {}, .name = "Album", .request_id = ID1});
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), answer(DirectoryError::Unavailable));
}

TEST_F(ManagedDirectories, FailedSystemCallsAnswerTheirKinds) {
    {
        // The scope makes the first mkdir, the one for the staging folder, fail with ENOSPC.
        // Leaving the block ends the fault, so the next attempt isn't affected.
        sys::FaultScope full(sys::Op::mkdir, 1, ENOSPC);
        auto made = create({.parent = {}, .name = "Album", .request_id = ID1});
        ASSERT_FALSE(made);
        // Written out in full so that the storage code a client receives is checked here too.
        EXPECT_EQ(made.error(), (HttpError{507, "Not enough space for a backup directory", "insufficient_storage"}));
    }
    {
        // The flush of the new staging entry fails: the staging folder goes again.
        sys::FaultScope sync(sys::Op::sync, 1, EIO);
        auto made = create({.parent = {}, .name = "Album", .request_id = ID1});
        ASSERT_FALSE(made);
        EXPECT_EQ(made.error(), answer(DirectoryError::Io));
    }
    EXPECT_TRUE(fs::is_empty(granted));
    // Both failures come before the save, which is why the same id could be used twice.
    EXPECT_EQ(saves, 0);
}

TEST_F(ManagedDirectories, AFailedPublishIsCompletedByARepeat) {
    const CreateDirectory request{.parent = {}, .name = "Album", .request_id = ID1};
    {
        // EIO doesn't say that the name is taken, so unlike a refused rename it leaves the staging
        // folder and its record in place.
        sys::FaultScope rename(sys::Op::rename, 1, EIO);
        auto made = create(request);
        ASSERT_FALSE(made);
        EXPECT_EQ(made.error(), answer(DirectoryError::Io));
    }
    EXPECT_TRUE(has_staging(granted));  // kept for the repeat
    EXPECT_EQ(grant.creations.size(), 1u);
    // The repeat finds the record and its staging folder and publishes that one rather than
    // preparing another.
    ASSERT_TRUE(create(request));
    EXPECT_EQ(entries_of(granted), std::vector<std::string>{"Album"});

    // The rename went through but the flush of the parent failed: the repeat flushes again.
    const CreateDirectory second{.parent = {}, .name = "Second", .request_id = ID2};
    {
        sys::FaultScope sync(sys::Op::sync, 2, EIO);  // the first sync is prepare's
        auto made = create(second);
        ASSERT_FALSE(made);
        EXPECT_EQ(made.error(), answer(DirectoryError::Io));
    }
    // The client got an error although the folder is already visible, so the repeat must accept a
    // folder that is in place.
    EXPECT_TRUE(fs::is_directory(granted / "Second"));
    ASSERT_TRUE(create(second));
    EXPECT_EQ(entries_of(granted), (std::vector<std::string>{"Album", "Second"}));
}

TEST_F(ManagedDirectories, RenameRefusalsReadAsInUse) {
    const CreateDirectory request{.parent = {}, .name = "Album", .request_id = ID1};
    // This stands for a name that appears after the last key check, when the rename itself is the
    // first to notice it.
    sys::FaultScope exists(sys::Op::rename, 1, EEXIST);
    auto made = create(request);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), answer(DirectoryError::InUse));
    EXPECT_TRUE(fs::is_empty(granted));  // the staging folder is discarded
}

TEST_F(ManagedDirectories, SwappedStagingOrParentIsRefused) {
    fs::create_directory(granted / "Trips");
    // prepare and publish are called directly here so that the tree can be changed between them.
    // The fixed suffix makes the staging name predictable.
    auto creation = md::prepare(grant, {.parent = {"Trips"}, .name = "Rome", .request_id = ID1}, "test-1");
    ASSERT_TRUE(creation);
    EXPECT_EQ(creation->staging, ".kestrova-provision-test-1");
    // Staging lies in the granted folder and not in "Trips", so publish has to find the parent
    // again and check that it is the recorded one.
    EXPECT_TRUE(fs::is_directory(granted / creation->staging));

    // Same name again: the staging folder exists, which is an I/O failure, not a conflict.
    auto twice = md::prepare(grant, {.parent = {"Trips"}, .name = "Rome", .request_id = ID1}, "test-1");
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error(), DirectoryError::Io);
    // The suffix becomes part of a path, so dots and slashes are refused before any folder is
    // made.
    auto bad_suffix = md::prepare(grant, {.parent = {}, .name = "Rome", .request_id = ID1}, "../escape");
    ASSERT_FALSE(bad_suffix);
    EXPECT_EQ(bad_suffix.error(), DirectoryError::InvalidNameOrPath);

    // The parent keeps its name but is now a different folder. Renaming doesn't change identity,
    // so moving the old one back restores the recorded state.
    fs::rename(granted / "Trips", granted / "Trips old");
    fs::create_directory(granted / "Trips");
    auto parent_swapped = md::publish(grant, *creation);
    ASSERT_FALSE(parent_swapped);
    EXPECT_EQ(parent_swapped.error(), DirectoryError::Unavailable);
    // This removal works only on an empty folder, so it would throw if something had been
    // published there.
    fs::remove(granted / "Trips");
    fs::rename(granted / "Trips old", granted / "Trips");

    // The same swap for the staging folder: the name is right, the identity is not.
    fs::remove(granted / creation->staging);
    fs::create_directory(granted / creation->staging);
    auto staging_swapped = md::publish(grant, *creation);
    ASSERT_FALSE(staging_swapped);
    EXPECT_EQ(staging_swapped.error(), DirectoryError::Unavailable);
    EXPECT_TRUE(fs::is_empty(granted / "Trips"));

    // Discarding leaves a folder that is not the recorded one, and a recorded one with entries.
    md::discard_staging(grant, *creation);
    EXPECT_TRUE(fs::is_directory(granted / creation->staging));
    fs::remove(granted / creation->staging);
    auto other = md::prepare(grant, {.parent = {}, .name = "Other", .request_id = ID2}, "test-2");
    ASSERT_TRUE(other);
    // Discarding removes an empty folder only, so content that someone put there survives.
    touch(granted / other->staging / "kept");
    md::discard_staging(grant, *other);
    EXPECT_TRUE(fs::exists(granted / other->staging / "kept"));
    fs::remove(granted / other->staging / "kept");
    // Once the folder is empty and still the recorded one, the same call removes it.
    md::discard_staging(grant, *other);
    EXPECT_FALSE(fs::exists(granted / other->staging));
}

}  // namespace
}  // namespace kestrova
