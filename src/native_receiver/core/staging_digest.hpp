#pragma once
// The SHA-256 of a staging file's bytes as its chunks were committed, kept in memory beside the
// resource so that the finish need not read the whole file again. It counts only while the file
// is still exactly as the last committed chunk left it: the file's stamp (device, inode, size,
// modification time and change time) taken after that chunk's sync must still be the file's
// own, or the finish reads the file as before. The change time is what no program can put back
// after writing; it tells only on a file system that keeps fine times, so everywhere else the
// finish reads the file. Nothing of it is persisted: after a restart the first finish reads the
// file.

#include <cstdint>
#include <filesystem>
#include <optional>

#include <sys/stat.h>

#include "common/digest.hpp"

namespace kestrova::native_receiver {

// What tells one state of a file from another without reading it.
struct FileStamp {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t modified_secs = 0;
    std::int64_t modified_nanos = 0;
    std::int64_t changed_secs = 0;
    std::int64_t changed_nanos = 0;

    bool operator==(const FileStamp&) const = default;
};

FileStamp file_stamp(const struct stat& st);
// Of an open file or of a path (links followed); none when it cannot be read.
std::optional<FileStamp> file_stamp_of(int fd);
std::optional<FileStamp> file_stamp_at(const std::filesystem::path& path);

// Whether a stamp of this file can tell every change: its file system is one known to keep
// nanosecond times (ext4, xfs, btrfs, tmpfs, …; not vfat, exfat, ntfs, fuse, network file
// systems or any unknown one), and the stamp's times carry nanoseconds (an ext4 made with small
// inodes keeps whole seconds). False when the file system cannot be asked.
bool stamp_tells_every_change(const std::filesystem::path& path, const FileStamp& stamp);
// The table behind it, by statfs(2) magic number.
bool file_system_keeps_fine_times(std::int64_t magic);

// While it lives, every file system answers this statfs magic number (tests take the coarse
// path with it).
class FileSystemMagicScope {
public:
    explicit FileSystemMagicScope(std::int64_t magic);
    ~FileSystemMagicScope();
    FileSystemMagicScope(const FileSystemMagicScope&) = delete;
    FileSystemMagicScope& operator=(const FileSystemMagicScope&) = delete;
};

struct StagingDigest {
    std::filesystem::path temp_path;  // the staging file it was computed over
    std::uint64_t bytes = 0;          // the committed count it covers, from byte 0
    Sha256 digest;
    FileStamp stamp;  // the file after the chunk that brought the count to `bytes`
};

}  // namespace kestrova::native_receiver
