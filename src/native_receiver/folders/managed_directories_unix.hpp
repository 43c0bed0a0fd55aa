#pragma once
// The file-system side of the managed folders. Below a granted folder nothing is reached
// through a path text: every folder is opened relative to its parent's descriptor, links are
// never followed, and nothing below the granted folder may lie on another device.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <dirent.h>
#include <fcntl.h>

#include "common/fault_injection.hpp"
#include "native_receiver/folders/directory_error.hpp"
#include "native_receiver/records/directory_grant.hpp"

// GNU dialects predefine `unix` as a macro; keep the namespace name usable under them too.
#pragma push_macro("unix")
#undef unix

namespace kestrova::native_receiver::folders {

inline constexpr std::size_t MAX_NAME_BYTES = 120;
// Folder names in a parent path: up to 12 to reach a folder, fewer than 12 to create in one.
inline constexpr std::size_t MAX_PARENT_NAMES = 12;
inline constexpr std::size_t MAX_CREATE_PARENT_NAMES = 11;
// Entries read from one folder, "." and ".." included.
inline constexpr std::size_t MAX_SCAN_ENTRIES = 8192;

namespace unix {

using native_receiver::DirectoryIdentity;

// The one way a folder is opened: read-only, a directory, no link in the last component,
// close-on-exec (added by sys::open_at), nothing created.
inline constexpr int OPEN_DIRECTORY_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW;

// Walks an absolute path from the file-system root, one component at a time, so a link
// anywhere on the way fails (Unavailable). "." or ".." is InvalidNameOrPath, a NUL byte Io.
// No device check: a granted folder may lie on another volume than the root.
DirectoryResult<sys::Fd> open_absolute(const std::filesystem::path& path);

// One name relative to `dir`; a folder on another device than `expected_device` fails with
// EXDEV. A name that is not one plain component (empty, ".", "..", a solidus or a NUL byte)
// fails with EINVAL before anything is opened.
std::expected<sys::Fd, int> open_child(int dir, std::string_view name, std::uint64_t expected_device);

// The folder that `names` lead to below the granted folder: more than 12 names, or one that
// breaks the name rule, is InvalidNameOrPath (all tested before anything is opened). No names
// give a duplicate of `granted`.
DirectoryResult<sys::Fd> open_parent(int granted, const std::vector<std::string>& names,
                                     std::uint64_t expected_device);

// Device, inode and birth time of an open folder. Without a birth time, or with one before
// 1970, the folder has no identity: Unavailable.
DirectoryResult<DirectoryIdentity> directory_identity(int fd);

// Reads one folder's entries under the entry limit. Every entry counts, "." and ".." and read
// errors included; the 8193rd fails with LimitExceeded before it is looked at.
class DirectoryScan {
public:
    DirectoryScan(DirectoryScan&& other) noexcept;
    DirectoryScan& operator=(DirectoryScan&& other) noexcept;
    ~DirectoryScan();
    DirectoryScan(const DirectoryScan&) = delete;
    DirectoryScan& operator=(const DirectoryScan&) = delete;

    // The next entry's name (valid until the next call), false at the end.
    DirectoryResult<bool> next(std::string_view& name);
    std::size_t entries() const { return entries_; }

private:
    friend DirectoryResult<DirectoryScan> scan(int dir);
    explicit DirectoryScan(DIR* stream) : stream_(stream) {}

    DIR* stream_ = nullptr;
    std::size_t entries_ = 0;
};

// A stream on a fresh descriptor of the same folder ("." relative to `dir`).
DirectoryResult<DirectoryScan> scan(int dir);

// InUse when any entry of `dir` (file, link, hidden or folder alike) has the key of `name`.
// Entries whose names are not valid UTF-8 are skipped.
DirectoryResult<void> require_unused_name(int dir, std::string_view name);

// The folder-name rule: at most 120 bytes, the text and its key both portable, and no
// reserved device name (CON, PRN, AUX, NUL, CONIN$, CONOUT$, COM0-9, LPT0-9) as its stem.
bool visible_component(std::string_view text);

// Not empty, no full stop as first or last byte, no White_Space at either end, none of the
// characters below U+0020, U+007F-U+009F, the bidirectional controls U+202A-U+202E and
// U+2066-U+2069, or " * / : < > ? \ |. Text that is not valid UTF-8 fails.
bool visible_component_portable(std::string_view text);

// The collision key: NFKC, the full upper-case mapping (ß becomes SS), NFKC again. Used only
// for comparing names, never as a name.
std::string name_key(std::string_view text);

}  // namespace unix
}  // namespace kestrova::native_receiver::folders

#pragma pop_macro("unix")
