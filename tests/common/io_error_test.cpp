/*
 * Checks how errno values become readable text and stable kind names, and that a custom error
 * keeps its message without an OS number.
 */
#include "common/io_error.hpp"

#include <cerrno>
#include <gtest/gtest.h>

namespace kestrova {
namespace {

TEST(IoError, OsTextCarriesDescriptionAndNumber) {
    EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
    EXPECT_EQ(IoError::from_errno(EACCES).text(), "Permission denied (os error 13)");
    EXPECT_EQ(IoError::custom(IoErrorKind::WriteZero, "failed to write whole buffer").text(),
              "failed to write whole buffer");
}

TEST(IoError, ErrnoMapsToKindNames) {
    // Several codes may share a kind, as EPERM and EACCES do. A code without a kind of its own,
    // whether real like ECHILD or made up like 9999, falls back to "Uncategorized" instead of
    // failing.
    const struct { int code; const char* name; } cases[] = {
        {EPERM, "PermissionDenied"}, {EACCES, "PermissionDenied"}, {ENOENT, "NotFound"},
        {ENOSPC, "StorageFull"}, {EROFS, "ReadOnlyFilesystem"}, {EDQUOT, "QuotaExceeded"},
        {ENOSYS, "Unsupported"}, {EOPNOTSUPP, "Unsupported"}, {ENAMETOOLONG, "InvalidFilename"},
        {ESTALE, "StaleNetworkFileHandle"}, {EAGAIN, "WouldBlock"}, {EXDEV, "CrossesDevices"},
        {ECHILD, "Uncategorized"}, {9999, "Uncategorized"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(io_error_kind_name(io_error_kind_from_errno(c.code)), c.name) << c.code;
    }
}

}  // namespace
}  // namespace kestrova
