#pragma once
// The mount table of this process (/proc/self/mountinfo): which file system is mounted where,
// from which source. Volume identity and the unplugged-drive test read it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/io_error.hpp"

namespace kestrova {

struct MountEntry {
    uint64_t mount_id = 0;
    uint64_t parent_id = 0;
    uint32_t major = 0;  // st_dev of the mount (an anonymous number for btrfs, tmpfs, …)
    uint32_t minor = 0;
    std::string root;    // the folder of the file system that is mounted
    std::filesystem::path mount_point;
    std::string fs_type;
    std::string source;  // "/dev/sdb1", "tmpfs", "server:/export", …
};

// One line of mountinfo, with the kernel's octal escapes ("\040" for a blank) undone; none for
// a line that does not have the mountinfo shape.
std::optional<MountEntry> parse_mountinfo_line(std::string_view line);

// Every well-formed line, in table order (a later mount on the same point hides earlier ones).
std::vector<MountEntry> parse_mountinfo(std::string_view text);

IoResult<std::vector<MountEntry>> read_mount_table();

}  // namespace kestrova
