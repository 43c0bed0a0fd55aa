/*
 * Moves a file without replacing one at the destination. The atomic rename is tried first; the
 * exclusive copy runs when that fails for another reason than a taken name. The copy keeps a fixed
 * order: create, write, sync the file, sync its folder. The source is deleted after all of that,
 * so a crash midway still leaves it in place.
 */
#include "common/no_replace_move.hpp"

#include <cerrno>
#include <cstddef>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/durable_file.hpp"
#include "common/fault_injection.hpp"

#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE (1 << 0)
#endif

namespace kestrova {

IoResult<void> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    return sys::rename_at(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
}

bool copy_file_exclusive(const std::filesystem::path& from, const std::filesystem::path& to) {
    auto source = sys::open(from, O_RDONLY);
    if (!source) return false;
    struct stat st;
    if (::fstat(source->get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    auto target = sys::open(to, O_WRONLY | O_CREAT | O_EXCL, st.st_mode & 07777);
    if (!target) return false;
    // Defined once O_EXCL has created the target, so the file unlinked here is one this call made.
    // A name that was already taken returns earlier and is left alone.
    const auto abandon = [&] {
        target->reset();
        (void)sys::unlink(to);
        return false;
    };
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(source->get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return abandon();
        }
        if (n == 0) break;
        if (!sys::write_all(target->get(), buffer, static_cast<std::size_t>(n))) return abandon();
    }
    if (!sys::fsync(target->get())) return abandon();
    if (!target->close()) {
        (void)sys::unlink(to);
        return false;
    }
    if (!native_receiver::sync_parent_directory(to)) {
        (void)sys::unlink(to);
        return false;
    }
    return true;
}

NoReplaceMove move_file_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    auto renamed = rename_no_replace(from, to);
    if (renamed) return NoReplaceMove::moved;
    if (renamed.error().os_code == EEXIST) return NoReplaceMove::destination_taken;
    // A destination that appears after the rename attempt makes O_EXCL refuse, which is reported
    // as failed, not destination_taken.
    if (!copy_file_exclusive(from, to)) return NoReplaceMove::failed;
    (void)sys::unlink(from);
    return NoReplaceMove::moved;
}

}  // namespace kestrova
