#include "native_receiver/library/library_file.hpp"

#include <cerrno>
#include <utility>
#include <vector>

#include <fcntl.h>

#include "native_receiver/core/crash_recovery.hpp"

namespace kestrova::native_receiver::library {

namespace fs = std::filesystem;

IoResult<OpenedLibraryFile> open_library_file(const fs::path& root, const fs::path& file) {
    const auto below = path_below(file, root);
    if (!below || below->empty()) return io_fail(IoError::from_errno(EINVAL));
    const std::vector<fs::path> names(below->begin(), below->end());

    auto folder = sys::open(root, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (!folder) return io_fail(folder.error());
    for (std::size_t i = 0; i + 1 < names.size(); ++i) {
        auto next = sys::open_at(folder->get(), names[i], O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
        if (!next) return io_fail(next.error());
        folder = std::move(next);
    }

    OpenedLibraryFile opened;
    // Non-blocking: a FIFO put in the file's place must not hold the worker (and the core
    // mutex) until someone writes to it.
    auto leaf = sys::open_at(folder->get(), names.back(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (!leaf) {
        // What is there cannot be opened as a file: a link (ELOOP), a socket (ENXIO), …
        if (::fstatat(folder->get(), names.back().c_str(), &opened.status, AT_SYMLINK_NOFOLLOW) == 0 &&
            !S_ISREG(opened.status.st_mode)) {
            return opened;
        }
        return io_fail(leaf.error());
    }
    if (::fstat(leaf->get(), &opened.status) != 0) return io_fail(IoError::last_os_error());
    if (S_ISREG(opened.status.st_mode)) opened.descriptor = std::make_shared<const sys::Fd>(std::move(*leaf));
    return opened;
}

}  // namespace kestrova::native_receiver::library
