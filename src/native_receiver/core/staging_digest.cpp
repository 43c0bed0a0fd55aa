#include "native_receiver/core/staging_digest.hpp"

#include <algorithm>
#include <array>
#include <atomic>

#include <sys/vfs.h>

#include "common/fault_injection.hpp"

namespace kestrova::native_receiver {
namespace {

// File systems whose inodes keep nanosecond modification and change times. Overlay reports
// its upper layer's times, and an upper layer must be one of these kinds anyway.
constexpr std::array<std::int64_t, 11> FINE_TIME_FILE_SYSTEMS = {
    0xEF53,      // ext2, ext3, ext4
    0x58465342,  // xfs
    0x9123683E,  // btrfs
    0x01021994,  // tmpfs
    0x858458F6,  // ramfs
    0xF2F52010,  // f2fs
    0x2FC12FC1,  // zfs
    0xCA451A4E,  // bcachefs
    0x794C7630,  // overlay
    0x3153464A,  // jfs
    0x52654973,  // reiserfs
};

constexpr std::int64_t NO_MAGIC_OVERRIDE = -1;
std::atomic<std::int64_t> magic_override{NO_MAGIC_OVERRIDE};

}  // namespace

FileStamp file_stamp(const struct stat& st) {
    return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
            static_cast<std::uint64_t>(st.st_size), static_cast<std::int64_t>(st.st_mtim.tv_sec),
            static_cast<std::int64_t>(st.st_mtim.tv_nsec), static_cast<std::int64_t>(st.st_ctim.tv_sec),
            static_cast<std::int64_t>(st.st_ctim.tv_nsec)};
}

std::optional<FileStamp> file_stamp_of(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return std::nullopt;
    return file_stamp(st);
}

std::optional<FileStamp> file_stamp_at(const std::filesystem::path& path) {
    struct stat st;
    if (sys::has_nul(path) || ::stat(path.c_str(), &st) != 0) return std::nullopt;
    return file_stamp(st);
}

bool file_system_keeps_fine_times(std::int64_t magic) {
    return std::find(FINE_TIME_FILE_SYSTEMS.begin(), FINE_TIME_FILE_SYSTEMS.end(), magic) !=
           FINE_TIME_FILE_SYSTEMS.end();
}

bool stamp_tells_every_change(const std::filesystem::path& path, const FileStamp& stamp) {
    if (stamp.modified_nanos == 0 && stamp.changed_nanos == 0) return false;
    std::int64_t magic = magic_override.load(std::memory_order_relaxed);
    if (magic == NO_MAGIC_OVERRIDE) {
        struct statfs fs;
        if (sys::has_nul(path) || ::statfs(path.c_str(), &fs) != 0) return false;
        // f_type is signed on some ABIs: compare its 32 bits.
        magic = static_cast<std::int64_t>(static_cast<std::uint32_t>(fs.f_type));
    }
    return file_system_keeps_fine_times(magic);
}

FileSystemMagicScope::FileSystemMagicScope(std::int64_t magic) { magic_override.store(magic); }
FileSystemMagicScope::~FileSystemMagicScope() { magic_override.store(NO_MAGIC_OVERRIDE); }

}  // namespace kestrova::native_receiver
