/*
 * Turns failures of the folder operations into answers for a client. A system call's error number
 * is first reduced to a kind, and directory_http_error then joins that kind's status, fixed
 * message and optional code into one HttpError. EDQUOT, for example, becomes NoSpace and so a 507
 * with "insufficient_storage".
 */
#include "native_receiver/folders/directory_error.hpp"

#include <cerrno>
#include <string>

namespace kestrova::native_receiver::folders {

std::uint16_t directory_error_status(DirectoryError kind) {
    switch (kind) {
        case DirectoryError::InvalidNameOrPath: return 400;
        case DirectoryError::Unavailable: return 403;
        case DirectoryError::InUse: return 409;
        case DirectoryError::LimitExceeded: return 413;
        case DirectoryError::NoSpace: return 507;
        case DirectoryError::Io: return 500;
    }
    // Reached only when `kind` holds a value outside the enumerators; the switch has no default,
    // so compilers can warn when a new kind lacks a case.
    return 500;
}

std::string_view directory_error_message(DirectoryError kind) {
    switch (kind) {
        case DirectoryError::InvalidNameOrPath: return "Invalid backup directory name or path";
        case DirectoryError::Unavailable: return "Backup directory access is unavailable";
        case DirectoryError::InUse: return "The backup directory name or request is already in use";
        case DirectoryError::LimitExceeded: return "Backup directory limit exceeded";
        case DirectoryError::NoSpace: return "Not enough space for a backup directory";
        case DirectoryError::Io: return "Unable to access the backup directory";
    }
    // The same text as for Io, matching the 500 that directory_error_status falls back to.
    return "Unable to access the backup directory";
}

std::optional<std::string_view> directory_error_code(DirectoryError kind) {
    if (kind == DirectoryError::NoSpace) return "insufficient_storage";
    return std::nullopt;
}

HttpError directory_http_error(DirectoryError kind) {
    std::optional<std::string> code;
    if (auto text = directory_error_code(kind)) code.emplace(*text);
    return HttpError{directory_error_status(kind), std::string(directory_error_message(kind)), std::move(code)};
}

DirectoryError directory_error_from_errno(int code) {
    switch (code) {
        case EPERM: case ENOENT: case EACCES: case EXDEV: case ENOTDIR: case EROFS: case ELOOP:
        case ENOSYS: case EOPNOTSUPP:
            return DirectoryError::Unavailable;
        case ENOSPC: case EDQUOT:
            return DirectoryError::NoSpace;
        default:
            return DirectoryError::Io;
    }
}

DirectoryError publish_rename_error(int code) {
    // A taken target name ends as a 409 here, while EEXIST from another call, such as a mkdir,
    // ends as a 500.
    if (code == EEXIST || code == ENOTEMPTY) return DirectoryError::InUse;
    return directory_error_from_errno(code);
}

}  // namespace kestrova::native_receiver::folders
