#include "common/backup_volume.hpp"

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include <blkid/blkid.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/fault_injection.hpp"

namespace kestrova::backup_volume {
namespace {

// Beyond this many mounts seen between two mount-table changes, answers are not kept.
constexpr size_t MAX_CACHED_MOUNTS = 256;
constexpr size_t MAX_UDEV_RECORD = 64 * 1024;

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A small file read whole, or none.
std::optional<std::string> read_small_file(const std::string& path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::nullopt;
    sys::Fd file(fd);
    std::string text;
    char buffer[4096];
    while (text.size() < MAX_UDEV_RECORD) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    return text;
}

// What the device's superblock says: the UUID text (none when the file system has no UUID),
// or a failure to read the device at all.
struct Probe {
    bool read = false;
    std::optional<std::string> uuid;
};

Probe probe_device(const std::string& device) {
    Probe result;
    blkid_probe probe = blkid_new_probe_from_filename(device.c_str());
    if (probe == nullptr) return result;
    blkid_probe_enable_superblocks(probe, 1);
    blkid_probe_set_superblocks_flags(probe, BLKID_SUBLKS_UUID | BLKID_SUBLKS_TYPE);
    const int rc = blkid_do_safeprobe(probe);
    if (rc == 0) {
        result.read = true;
        const char* data = nullptr;
        size_t length = 0;
        if (blkid_probe_lookup_value(probe, "UUID", &data, &length) == 0 && data != nullptr) {
            result.uuid = std::string(data, ::strnlen(data, length));
        }
    } else if (rc == 1) {
        result.read = true;  // no known file system on it
    }
    blkid_free_probe(probe);
    return result;
}

// The block device a mount comes from: its source when that is a device node, else the node
// of its device number.
std::optional<std::pair<std::string, dev_t>> source_device(const MountEntry& mount) {
    struct stat st;
    if (!mount.source.empty() && mount.source.front() == '/' &&
        mount.source.find('\0') == std::string::npos &&
        ::stat(mount.source.c_str(), &st) == 0 && S_ISBLK(st.st_mode)) {
        return std::pair{mount.source, st.st_rdev};
    }
    auto by_number = fmt::format("/dev/block/{}:{}", mount.major, mount.minor);
    if (::stat(by_number.c_str(), &st) == 0 && S_ISBLK(st.st_mode)) {
        return std::pair{std::move(by_number), st.st_rdev};
    }
    return std::nullopt;
}

// Where a path's mount is looked up: by mount id, or by device number on kernels whose statx
// has no mount id.
using MountKey = std::pair<bool, uint64_t>;  // (by mount id, value)

bool matches(const MountEntry& entry, const MountKey& key) {
    if (key.first) return entry.mount_id == key.second;
    return makedev(entry.major, entry.minor) == key.second;
}

class IdentityCache {
public:
    IoResult<std::optional<VolumeUuid>> lookup(const MountKey& key) {
        std::lock_guard lock(mutex_);
        if (table_changed()) entries_.clear();
        if (const auto it = entries_.find(key); it != entries_.end()) return it->second;

        auto table = read_mount_table();
        if (!table) return io_fail(table.error());
        const MountEntry* found = nullptr;
        for (const auto& entry : *table) {
            if (matches(entry, key)) found = &entry;
        }
        if (found == nullptr) {
            // Unmounted between the lookup of the path and the read of the table.
            return io_fail(IoError::custom(IoErrorKind::NotFound,
                                           "the mount that holds the path is no longer mounted"));
        }
        auto identity = mount_identity(*found);
        if (watch_fd_ && entries_.size() < MAX_CACHED_MOUNTS) entries_.emplace(key, identity);
        return identity;
    }

private:
    // Whether the mount table may have changed since the last look. The change notification of
    // /proc/self/mountinfo fires once per change and is then re-armed by the poll itself.
    bool table_changed() {
        if (!watch_fd_) {
            if (watch_failed_) return true;
            const int fd = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
            if (fd < 0) {
                watch_failed_ = true;
                return true;
            }
            watch_fd_ = sys::Fd(fd);
            return true;
        }
        pollfd watch{watch_fd_.get(), POLLPRI, 0};
        int ready;
        do {
            ready = ::poll(&watch, 1, 0);
        } while (ready < 0 && errno == EINTR);
        if (ready < 0) return true;
        return ready > 0 && (watch.revents & (POLLPRI | POLLERR)) != 0;
    }

    std::mutex mutex_;
    sys::Fd watch_fd_;
    bool watch_failed_ = false;
    std::map<MountKey, std::optional<VolumeUuid>> entries_;
};

IdentityCache& identity_cache() {
    static IdentityCache cache;
    return cache;
}

// The path's components below the root, or none when it is relative or has "." or "..".
std::optional<std::vector<std::string>> plain_components(const std::filesystem::path& path) {
    if (!path.is_absolute()) return std::nullopt;
    std::vector<std::string> parts;
    for (const auto& part : path.relative_path()) {
        const auto& name = part.native();
        if (name.empty()) continue;  // a trailing separator
        if (name == "." || name == "..") return std::nullopt;
        parts.push_back(name);
    }
    return parts;
}

// How many leading components name the removable-media root, or 0 when the path lies below none.
size_t removable_root_length(const std::vector<std::string>& parts) {
    if (parts.size() >= 2 && (parts[0] == "media" || parts[0] == "mnt")) return 1;
    if (parts.size() >= 3 && parts[0] == "run" && parts[1] == "media") return 2;
    return 0;
}

}  // namespace

std::optional<VolumeUuid> parse_uuid_text(std::string_view text) {
    if (text.size() != 36) return std::nullopt;
    VolumeUuid uuid{};
    size_t byte = 0;
    bool any = false;
    for (size_t i = 0; i < text.size();) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-') return std::nullopt;
            ++i;
            continue;
        }
        const int high = hex_value(text[i]);
        const int low = hex_value(text[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        uuid[byte] = static_cast<uint8_t>(high * 16 + low);
        any = any || uuid[byte] != 0;
        ++byte;
        i += 2;
    }
    if (!any) return std::nullopt;
    return uuid;
}

std::optional<std::string_view> udev_fs_uuid(std::string_view record) {
    constexpr std::string_view key = "E:ID_FS_UUID=";
    size_t start = 0;
    while (start < record.size()) {
        size_t end = record.find('\n', start);
        if (end == std::string_view::npos) end = record.size();
        const auto line = record.substr(start, end - start);
        if (line.starts_with(key)) return line.substr(key.size());
        start = end + 1;
    }
    return std::nullopt;
}

std::optional<VolumeUuid> mount_identity(const MountEntry& mount) {
    // A FUSE program names its source freely; it says nothing about the device.
    if (mount.fs_type == "fuse" || mount.fs_type.starts_with("fuse.")) return std::nullopt;
    const auto device = source_device(mount);
    if (!device) return std::nullopt;  // tmpfs, overlay, proc, network shares, …

    const auto probe = probe_device(device->first);
    if (probe.read) return probe.uuid ? parse_uuid_text(*probe.uuid) : std::nullopt;

    // The node is not readable (an ordinary user and a root-only device): udev's record.
    const auto record = read_small_file(
        fmt::format("/run/udev/data/b{}:{}", major(device->second), minor(device->second)));
    if (!record) return std::nullopt;
    const auto uuid = udev_fs_uuid(*record);
    return uuid ? parse_uuid_text(*uuid) : std::nullopt;
}

IoResult<std::optional<VolumeUuid>> volume_uuid(const std::filesystem::path& path) {
    if (sys::has_nul(path)) return io_fail(sys::nul_in_path_error());
    struct statx info;
    if (::statx(AT_FDCWD, path.c_str(), AT_STATX_SYNC_AS_STAT, STATX_MNT_ID, &info) != 0) {
        return io_fail(IoError::last_os_error());
    }
    const MountKey key = (info.stx_mask & STATX_MNT_ID) != 0
        ? MountKey{true, info.stx_mnt_id}
        : MountKey{false, makedev(info.stx_dev_major, info.stx_dev_minor)};
    return identity_cache().lookup(key);
}

bool is_backup_folder_available(const std::filesystem::path& path,
                                const std::optional<VolumeUuid>& recorded_uuid) {
    if (sys::has_nul(path)) return false;
    std::error_code ec;
    if (!std::filesystem::is_directory(path, ec)) return false;
    if (!recorded_uuid) return true;
    const auto current = volume_uuid(path);
    return current && current->has_value() && **current == *recorded_uuid;
}

MountTableSource system_mount_table() {
    return MountTableSource{read_mount_table, mount_identity};
}

bool is_unmounted(const std::filesystem::path& path, const std::optional<VolumeUuid>& recorded_uuid) {
    return is_unmounted(path, recorded_uuid, system_mount_table());
}

bool is_unmounted(const std::filesystem::path& path, const std::optional<VolumeUuid>& recorded_uuid,
                  const MountTableSource& source) {
    if (!recorded_uuid) return false;
    const auto parts = plain_components(path);
    if (!parts || removable_root_length(*parts) == 0) return false;

    const auto table = source.read_entries();
    if (!table) return false;
    // The mount that is visible at the path now: the longest mount point on it, the latest
    // of equal ones (a later mount on the same point hides the earlier).
    const MountEntry* deepest = nullptr;
    size_t deepest_length = 0;
    for (const auto& entry : *table) {
        const auto point = plain_components(entry.mount_point);
        if (!point || point->size() > parts->size()) continue;
        if (!std::equal(point->begin(), point->end(), parts->begin())) continue;
        if (deepest == nullptr || point->size() >= deepest_length) {
            deepest = &entry;
            deepest_length = point->size();
        }
    }
    if (deepest == nullptr) return true;
    const auto identity = source.identity(*deepest);
    return !(identity && *identity == *recorded_uuid);
}

}  // namespace kestrova::backup_volume
