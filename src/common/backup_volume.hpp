#pragma once
// The identity of the volume that holds a backup folder, and the tests built on it. A backup
// space is pinned to the filesystem UUID of the drive it was saved on; the receiver checks it
// before every write and the desktop before it touches the folder, so a different drive mounted
// at the same place is never written to.
//
// On Linux the identity is the 16-byte UUID of the file system mounted where the path lies,
// read from the mount's source device with libblkid (the file system's superblock), or from
// udev's record of that device when the device node cannot be read (an ordinary user may not
// open /dev/sdb1). File systems without a 16-byte UUID have no identity: tmpfs, overlay, proc,
// network and FUSE file systems (their source is a free text), vfat and exFAT (4-byte serial),
// NTFS (8-byte serial). An all-zero UUID is no identity either. No program is started.
//
// Cost: a statx and a poll of the mount table's change notification, once a mount has been
// seen. The answer is cached per mount id, and the whole cache is dropped whenever the kernel
// reports any mount or unmount, so a remount or another drive that gets the same mount id or
// device number never inherits a stale UUID.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "common/io_error.hpp"
#include "common/mount_table.hpp"

namespace kestrova::backup_volume {

using VolumeUuid = std::array<uint8_t, 16>;

inline constexpr std::string_view BACKUP_FOLDER_UNAVAILABLE_MESSAGE =
    "The backup folder is unavailable. Connect the original drive or choose another folder.";

// The UUID of the volume that holds the path (symbolic links followed), or none when that volume
// has none. Errors: a path with a NUL byte (InvalidInput, no system call), a path that cannot be
// looked up (its errno), a mount that vanished from the table while it was being read.
IoResult<std::optional<VolumeUuid>> volume_uuid(const std::filesystem::path& path);

// Whether the path is an existing directory and, when a UUID is recorded, lies on exactly that
// volume. An identity error or a volume without identity counts as unavailable.
bool is_backup_folder_available(const std::filesystem::path& path,
                                const std::optional<VolumeUuid>& recorded_uuid);

// What is_unmounted consults; tests substitute both.
struct MountTableSource {
    std::function<IoResult<std::vector<MountEntry>>()> read_entries;
    std::function<std::optional<VolumeUuid>(const MountEntry&)> identity;
};
MountTableSource system_mount_table();

// Whether a folder that cannot be read lies on a removable drive that is not mounted now,
// telling an unplugged drive from a deleted folder. True only when all of these hold:
// - a UUID is recorded;
// - the path is absolute, has no "." or ".." components, and lies at or below a first plain
//   component under one of the removable-media roots /media, /run/media or /mnt, compared as
//   whole components (/media/alice/Drive/Photos, /run/media/alice/Drive, /mnt/Drive;
//   /mediaX/… and /media itself do not qualify);
// - the mount table can be read;
// - the file system now mounted deepest on the path (the drive's own mount, or the system disk
//   under it once the drive has gone) does not carry the recorded UUID. A drive that is still
//   mounted there with its folder deleted gives false; another drive mounted at the same place
//   gives true.
bool is_unmounted(const std::filesystem::path& path, const std::optional<VolumeUuid>& recorded_uuid);
bool is_unmounted(const std::filesystem::path& path, const std::optional<VolumeUuid>& recorded_uuid,
                  const MountTableSource& source);

// Pieces of the identity lookup, for the tests.

// The identity of one mount as the system would give it (the device probe, then udev).
std::optional<VolumeUuid> mount_identity(const MountEntry& mount);

// "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0" (either case) → its 16 bytes in text order; any other
// shape (a vfat "1234-ABCD", an NTFS "0123456789ABCDEF") and the all-zero UUID give none.
std::optional<VolumeUuid> parse_uuid_text(std::string_view text);

// The ID_FS_UUID value of a udev device record (/run/udev/data/b8:17), if it has one.
std::optional<std::string_view> udev_fs_uuid(std::string_view record);

}  // namespace kestrova::backup_volume
