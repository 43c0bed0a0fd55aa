#pragma once
// Moving a file to a name that must still be free: a rename that never replaces anything
// (renameat2 with RENAME_NOREPLACE), and where the rename cannot be done, for instance across
// file systems, a copy to a file created exclusively, synced, after which the source goes.
// Used by the migrations of older metadata layouts, which must never overwrite what is already
// in place: a destination that is taken keeps the entry where it is.

#include <filesystem>

#include "common/io_error.hpp"

namespace kestrova {

enum class NoReplaceMove {
    moved,             // renamed, or copied and the source deleted (a failed delete is not seen)
    destination_taken, // something is there already; the entry stays
    failed,            // neither rename nor copy worked; the entry stays
};

// renameat2(from, to, RENAME_NOREPLACE); EEXIST when anything is at `to`.
IoResult<void> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Copies a regular file (links followed) to `to`, which is created with O_EXCL and the source's
// permission bits, then syncs the copy and its folder. On any failure the partial copy is
// removed and false returned; the source is never touched.
bool copy_file_exclusive(const std::filesystem::path& from, const std::filesystem::path& to);

// Renames without replacing; when the rename fails for another reason than a taken
// destination, copies exclusively and then deletes the source, ignoring a failed delete.
NoReplaceMove move_file_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace kestrova
