/*
 * Checks how a backup folder is tied to the drive it was recorded on, from the text formats up to
 * real mounts. The parsers for the mount table, UUID texts and udev records are tested on fixed
 * strings. is_unmounted is tested against invented mount tables, which need no privileges, while
 * the last fixture makes and mounts real file systems and skips where that is not permitted.
 * Throughout, an error, a success without an identity and a success with a UUID are three
 * different answers.
 */
#include "common/backup_volume.hpp"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include "common/mount_table.hpp"
#include "support/scratch_folder.hpp"

namespace kestrova::backup_volume {
namespace {

using testing::ScratchFolder;
namespace fs = std::filesystem;

constexpr VolumeUuid UUID_A = {0x0f, 0x1e, 0x2d, 0x3c, 0x4b, 0x5a, 0x69, 0x78,
                               0x87, 0x96, 0xa5, 0xb4, 0xc3, 0xd2, 0xe1, 0xf0};
constexpr VolumeUuid UUID_B = {0xb0, 0xb1, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7,
                               0xb8, 0xb9, 0xba, 0xbb, 0xbc, 0xbd, 0xbe, 0xbf};
// The same sixteen bytes as UUID_A in their written form. TEXT_B does the same for UUID_B in upper
// case, so both cases of hex digits are covered.
constexpr const char* TEXT_A = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
constexpr const char* TEXT_B = "B0B1B2B3-B4B5-B6B7-B8B9-BABBBCBDBEBF";

TEST(MountTable, ParsesLinesWithEscapesAndOptionalFields) {
    // The number of optional fields before the lone hyphen varies: one, two and none appear here,
    // so the type and source must be found from the hyphen. Blank, backslash and tab are written
    // as the octal escapes 040, 134 and 011. The malformed third line is dropped without spoiling
    // the others, and the last line has no line end, so five lines give four entries.
    const auto entries = parse_mountinfo(
        "28 1 254:0 / / rw,relatime shared:1 - ext4 /dev/vda rw\n"
        "46 28 7:0 /sub /media/alice/My\\040Drive\\134x rw master:3 propagate_from:2 - ext4 /dev/loop0 rw\n"
        "not a mountinfo line\n"
        "47 28 0:50 / /run/user/1000 rw - tmpfs tmpfs rw,size=10m\n"
        "48 28 0:51 / /net rw - nfs4 server:/export\\011tab rw");
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0].mount_point, "/");
    EXPECT_EQ(entries[0].source, "/dev/vda");
    const auto& drive = entries[1];
    EXPECT_EQ(drive.mount_id, 46u);
    EXPECT_EQ(drive.parent_id, 28u);
    EXPECT_EQ(drive.major, 7u);
    EXPECT_EQ(drive.minor, 0u);
    EXPECT_EQ(drive.root, "/sub");
    EXPECT_EQ(drive.mount_point, "/media/alice/My Drive\\x");
    EXPECT_EQ(drive.fs_type, "ext4");
    EXPECT_EQ(entries[2].fs_type, "tmpfs");
    EXPECT_EQ(entries[3].source, "server:/export\ttab");

    EXPECT_FALSE(parse_mountinfo_line("46 28 7:0 / /mnt rw - ext4"));        // no source
    EXPECT_FALSE(parse_mountinfo_line("46 28 7-0 / /mnt rw - ext4 /dev/x rw"));  // bad device
    EXPECT_FALSE(parse_mountinfo_line("x 28 7:0 / /mnt rw - ext4 /dev/x rw"));
}

TEST(MountTable, ReadsThisProcessesTable) {
    auto table = read_mount_table();
    ASSERT_TRUE(table);
    bool has_root = false;
    // The root is the one mount point that can be expected on whatever machine runs the test.
    for (const auto& entry : *table) has_root = has_root || entry.mount_point == "/";
    EXPECT_TRUE(has_root);
}

TEST(BackupVolume, UuidTextsOfSixteenBytesOnly) {
    EXPECT_EQ(parse_uuid_text(TEXT_A), UUID_A);
    EXPECT_EQ(parse_uuid_text(TEXT_B), UUID_B);  // upper case
    // Refused are the empty text, shorter serial numbers, the all-zero UUID, a text without
    // hyphens, one with a digit missing, one with a letter that is not hex, and one with another
    // sign in a hyphen's place.
    for (const char* text : {"", "1234-ABCD", "0123456789ABCDEF", "00000000-0000-0000-0000-000000000000",
                             "0f1e2d3c4b5a69788796a5b4c3d2e1f0", "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f",
                             "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1fg", "0f1e2d3c+4b5a-6978-8796-a5b4c3d2e1f0"}) {
        EXPECT_FALSE(parse_uuid_text(text)) << text;
    }
}

TEST(BackupVolume, UdevRecordGivesTheFileSystemUuid) {
    // ID_FS_UUID_ENC comes first on purpose: the key must match up to the equals sign, or its
    // value would be taken instead.
    EXPECT_EQ(udev_fs_uuid("S:disk/by-uuid/x\nE:ID_FS_UUID_ENC=enc\nE:ID_FS_UUID=abc\nE:ID_FS_TYPE=ext4\n"), "abc");
    EXPECT_FALSE(udev_fs_uuid("E:ID_FS_TYPE=vfat\n"));
}

TEST(BackupVolume, MountsWithoutADeviceHaveNoIdentity) {
    // The source matches a device path, yet the file system type decides, because a FUSE mount may
    // put whatever text it likes there.
    MountEntry fuse{.fs_type = "fuse.sshfs", .source = "/dev/vda"};  // a free text naming a device
    EXPECT_FALSE(mount_identity(fuse));
    // Major number 0 is what Linux gives to file systems without a block device behind them.
    MountEntry tmpfs{.major = 0, .minor = 99, .fs_type = "tmpfs", .source = "tmpfs"};
    EXPECT_FALSE(mount_identity(tmpfs));
}

TEST(BackupVolume, NulByteIsInvalidInput) {
    // The length is given because a plain literal would end at the NUL and name /tmp, which
    // exists.
    const fs::path bad = std::string("/tmp\0/x", 7);
    auto uuid = volume_uuid(bad);
    ASSERT_FALSE(uuid);
    EXPECT_EQ(uuid.error().kind_name(), "InvalidInput");
    EXPECT_EQ(uuid.error().text(), "file name contained an unexpected NUL byte");
    // The availability question has no way to report an error, so an unusable path is simply not
    // available.
    EXPECT_FALSE(is_backup_folder_available(bad, std::nullopt));
}

TEST(BackupVolume, MissingPathIsAnErrorAndProcHasNoIdentity) {
    ScratchFolder dir;
    auto missing = volume_uuid(dir / "gone");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "No such file or directory (os error 2)");

    // The path exists but its file system has no UUID: the call succeeds and the value inside is
    // empty, unlike the missing path above.
    auto proc = volume_uuid("/proc/self");
    ASSERT_TRUE(proc);
    EXPECT_FALSE(proc->has_value());
}

TEST(BackupVolume, AvailabilityWithoutARecordedUuidIsTheDirectoryTest) {
    ScratchFolder dir;
    std::ofstream(dir / "file") << "x";
    EXPECT_TRUE(is_backup_folder_available(dir.path(), std::nullopt));
    // Existing is not enough: the path has to be a directory.
    EXPECT_FALSE(is_backup_folder_available(dir / "file", std::nullopt));
    EXPECT_FALSE(is_backup_folder_available(dir / "gone", std::nullopt));
    // /proc's file system has no identity, so no recorded UUID can match it.
    EXPECT_TRUE(is_backup_folder_available("/proc", std::nullopt));
    EXPECT_FALSE(is_backup_folder_available("/proc", UUID_A));
}

// A fake mount table: mount points and the identity each carries.
MountTableSource fake_table(std::vector<std::pair<std::string, std::optional<VolumeUuid>>> mounts,
                            bool readable = true) {
    // Two functions, one that reads the table and one that identifies an entry. Both hold their
    // own copy of the mounts, so the result can outlive the arguments it was made from.
    return MountTableSource{
        [mounts, readable]() -> IoResult<std::vector<MountEntry>> {
            if (!readable) return io_fail(IoError::from_errno(EACCES));
            std::vector<MountEntry> entries;
            // Ids count from 1 in table order, and the second function turns them back into an
            // index: the entry with id 3 is mounts[2].
            uint64_t id = 1;
            for (const auto& [point, uuid] : mounts) {
                entries.push_back(MountEntry{.mount_id = id++, .mount_point = point, .source = point});
            }
            return entries;
        },
        [mounts](const MountEntry& entry) -> std::optional<VolumeUuid> {
            return mounts.at(entry.mount_id - 1).second;
        },
    };
}

TEST(BackupVolume, UnmountedMeansTheRecordedDriveIsNotWhereThePathLies) {
    const VolumeUuid SYSTEM = UUID_B;
    // The recorded drive is absent. /run is a mount of its own without an identity, so a path
    // under /run/media lies there and not on the root file system.
    const auto unplugged = fake_table({{"/", SYSTEM}, {"/run", std::nullopt}});
    const auto plugged = fake_table({{"/", SYSTEM}, {"/run", std::nullopt}, {"/media/alice/Drive", UUID_A},
                                     {"/run/media/bob/Drive", UUID_A}, {"/mnt/Drive", UUID_A}});
    const auto other_drive = fake_table({{"/", SYSTEM}, {"/media/alice/Drive", std::nullopt},
                                         {"/mnt/Drive", UUID_B}});
    // Two mounts at one place. The later one covers the earlier, so /mnt/Drive now belongs to
    // UUID_B although UUID_A is still listed.
    const auto stacked = fake_table({{"/", SYSTEM}, {"/mnt/Drive", UUID_A}, {"/mnt/Drive", UUID_B}});
    // The recorded UUID is that of the root file system. A missing folder under /mnt then lies on
    // the recorded drive itself, so nothing is unmounted.
    const auto system_disk = fake_table({{"/", UUID_A}});
    // In every case UUID_A is the recorded drive. A path counts as unmounted if it lies below
    // /media, /run/media or /mnt and the mount that holds it is not UUID_A.
    // /media/alice/Drive/Photos without the drive falls to the root, which is UUID_B, so the
    // answer is true; /home/alice/Drive falls there too, but is not below such a folder, so it is
    // false.
    const struct {
        const char* path;
        const MountTableSource* table;
        bool expected;
    } cases[] = {
        {"/media/alice/Drive/Photos", &unplugged, true},
        {"/media/alice/Drive", &unplugged, true},
        {"/run/media/bob/Drive/Photos", &unplugged, true},  // under the /run tmpfs: no identity
        {"/mnt/Drive/Photos/", &unplugged, true},
        {"/media/alice/Drive/Photos", &plugged, false},     // mounted: the folder was deleted
        {"/run/media/bob/Drive/x/y", &plugged, false},
        {"/mnt/Drive", &plugged, false},
        {"/media/alice/Drive/Photos", &other_drive, true},   // another drive at the same place
        {"/mnt/Drive/Photos", &other_drive, true},
        {"/mnt/Drive/Photos", &stacked, true},               // the later mount hides the earlier
        {"/media", &unplugged, false},                        // no folder below the root
        {"/run/media", &unplugged, false},
        {"/mediaX/alice/Drive", &unplugged, false},           // not the root as a whole component
        {"/home/alice/Drive", &unplugged, false},
        {"/run/mediafiles/a/b", &unplugged, false},
        {"media/alice/Drive", &unplugged, false},             // relative
        {"/media/alice/../../home/x", &unplugged, false},
        {"/media/./alice/Drive", &unplugged, false},
        {"/mnt/Drive/Photos", &system_disk, false},          // it lived on the system disk
    };
    for (const auto& c : cases) EXPECT_EQ(is_unmounted(c.path, UUID_A, *c.table), c.expected) << c.path;

    // Without a recorded UUID there is nothing to compare with, so the answer is false.
    EXPECT_FALSE(is_unmounted("/media/alice/Drive/Photos", std::nullopt, unplugged));
    // An unreadable table proves nothing and gives false. The empty but readable one on the next
    // line does show that the drive is not there, and gives true.
    EXPECT_FALSE(is_unmounted("/media/alice/Drive/Photos", UUID_A, fake_table({}, /*readable=*/false)));
    EXPECT_TRUE(is_unmounted("/media/alice/Drive/Photos", UUID_A, fake_table({})));
}

// The identity of a path that must be readable.
std::optional<VolumeUuid> identity_of(const fs::path& path) {
    auto uuid = volume_uuid(path);
    if (!uuid) {
        // Records the failure without ending the test, so the nullopt returned here goes on to the
        // caller's comparison.
        ADD_FAILURE() << path << ": " << uuid.error().text();
        return std::nullopt;
    }
    return *uuid;
}

// File systems made and mounted by the test itself; needs root, mkfs.ext4 and loop devices.
class MountedVolumes : public ::testing::Test {
protected:
    // A skip here also skips the test body. TearDown still runs, and finds mounted_ at 0.
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "mounting test file systems needs root";
        if (std::system("command -v mkfs.ext4 >/dev/null 2>&1") != 0) GTEST_SKIP() << "mkfs.ext4 is not installed";
        mount_point_ = dir_ / "My Drive";  // a blank, escaped in the mount table
        fs::create_directory(mount_point_);
    }
    // Unmounts before dir_ is destroyed, since the scratch folder holds the mount point. The loop
    // ends at the first refusal, so a busy mount cannot keep it running forever.
    void TearDown() override {
        while (mounted_ > 0 && ::umount2(mount_point_.c_str(), 0) == 0) --mounted_;
    }

    // Makes an ext4 image with the given UUID ("clear" for none) and mounts it; false when the
    // sandbox refuses loop mounts.
    bool mount_ext4(const std::string& uuid, const std::string& name) {
        const auto image = dir_ / (name + ".img");
        // The image is a plain file and not a block device, which mkfs.ext4 accepts only with -F.
        // The && makes a failure of either command the result of the whole line.
        const auto make = fmt::format("truncate -s 8M '{0}' && mkfs.ext4 -q -F -U {1} '{0}' >/dev/null 2>&1",
                                      image.native(), uuid);
        if (std::system(make.c_str()) != 0) return false;
        // The quotes are needed: the mount point has a blank in its name.
        const auto mount = fmt::format("mount -o loop '{}' '{}' >/dev/null 2>&1", image.native(), mount_point_.native());
        if (std::system(mount.c_str()) != 0) return false;
        ++mounted_;
        return true;
    }
    bool mount_tmpfs() {
        if (::mount("kestrova-test", mount_point_.c_str(), "tmpfs", 0, "size=1m") != 0) return false;
        ++mounted_;
        return true;
    }
    void unmount() {
        // The assertion leaves only this function, not the test that called it. The count goes
        // down only after a successful unmount, so TearDown still tries again otherwise.
        ASSERT_EQ(::umount2(mount_point_.c_str(), 0), 0) << errno;
        --mounted_;
    }

    ScratchFolder dir_;
    fs::path mount_point_;
    // How many of the test's mounts are still on the mount point. Each successful mount adds one
    // and each unmount takes one away.
    int mounted_ = 0;
};

TEST_F(MountedVolumes, Ext4GivesItsUuidAndARemountIsNeverStale) {
    if (!mount_ext4(TEXT_A, "a")) GTEST_SKIP() << "loop mounts are not permitted here";
    fs::create_directories(mount_point_ / "Photos/2024");
    EXPECT_EQ(identity_of(mount_point_), std::optional(UUID_A));
    EXPECT_EQ(identity_of(mount_point_ / "Photos/2024"), std::optional(UUID_A));  // cached answer
    EXPECT_TRUE(is_backup_folder_available(mount_point_ / "Photos", UUID_A));
    EXPECT_FALSE(is_backup_folder_available(mount_point_ / "Photos", UUID_B));

    // Another drive at the same place, most likely with the same loop device and mount id.
    unmount();
    // The first mount has shown that loop mounts work here, so a refusal now is a failure and no
    // reason to skip. An answer remembered for the first drive would show up as UUID_A in the next
    // check.
    ASSERT_TRUE(mount_ext4(TEXT_B, "b"));
    EXPECT_EQ(identity_of(mount_point_), std::optional(UUID_B));
    EXPECT_FALSE(is_backup_folder_available(mount_point_, UUID_A));

    // Gone: the folder falls back on the file system below.
    unmount();
    const auto below = volume_uuid(mount_point_);
    ASSERT_TRUE(below);
    // What lies below depends on the machine and may or may not have a UUID. All that can be asked
    // is that the unmounted drive's is gone.
    EXPECT_NE(*below, std::optional(UUID_B));
}

TEST_F(MountedVolumes, ZeroUuidAndTmpfsHaveNoIdentity) {
    // A cleared UUID is sixteen zero bytes, which many drives could share, so it counts as no
    // identity, just as parse_uuid_text refuses the all-zero text.
    if (!mount_ext4("clear", "zero")) GTEST_SKIP() << "loop mounts are not permitted here";
    auto zero = volume_uuid(mount_point_);
    ASSERT_TRUE(zero);
    EXPECT_FALSE(zero->has_value());
    unmount();

    ASSERT_TRUE(mount_tmpfs());
    auto tmpfs = volume_uuid(mount_point_);
    ASSERT_TRUE(tmpfs);
    EXPECT_FALSE(tmpfs->has_value());
    // With no UUID recorded the directory test is enough. With one recorded, a file system without
    // an identity cannot match it.
    EXPECT_TRUE(is_backup_folder_available(mount_point_, std::nullopt));
    EXPECT_FALSE(is_backup_folder_available(mount_point_, UUID_A));
}

TEST_F(MountedVolumes, SystemMountTableIdentifiesTheMountedDrive) {
    if (!mount_ext4(TEXT_A, "a")) GTEST_SKIP() << "loop mounts are not permitted here";
    auto table = read_mount_table();
    ASSERT_TRUE(table);
    std::optional<MountEntry> ours;
    for (const auto& entry : *table) {
        // The last match is kept, since a later mount at the same place covers an earlier one. The
        // comparison works only if the blank in the name was unescaped.
        if (entry.mount_point == mount_point_) ours = entry;
    }
    ASSERT_TRUE(ours);
    EXPECT_EQ(mount_identity(*ours), std::optional(UUID_A));
}

}  // namespace
}  // namespace kestrova::backup_volume
