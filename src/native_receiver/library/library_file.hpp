#pragma once
// Opening a stored file of the library to send it to a phone (preview, restore download). The
// file is reached from the backup folder one component at a time without following any link,
// and its checks are made on the descriptor that is then streamed from: a path swapped after
// the checks, for a link to another file or otherwise, never changes what goes out.

#include <filesystem>
#include <memory>

#include <sys/stat.h>

#include "common/fault_injection.hpp"
#include "common/io_error.hpp"

namespace kestrova::native_receiver::library {

struct OpenedLibraryFile {
    // Open for reading; none when the entry found is no regular file.
    std::shared_ptr<const sys::Fd> descriptor;
    // Of the opened file, or of the entry found (a link itself, not its target).
    struct stat status {};
};

// `file` must lie strictly below `root`; both are canonical paths. A component on the way that
// is no folder any more (a link put in place of one among them) fails with the system's error
// (ENOTDIR), as does a missing one (ENOENT) or one that cannot be opened.
IoResult<OpenedLibraryFile> open_library_file(const std::filesystem::path& root, const std::filesystem::path& file);

}  // namespace kestrova::native_receiver::library
