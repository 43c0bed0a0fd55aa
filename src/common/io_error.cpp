/*
 * Turns errno values into portable kinds and readable text, and builds the IoError values that
 * carry them. Errors from the system keep their errno and have their text looked up when text() is
 * called, while errors raised by the program carry errno 0 and a stored message. That zero is the
 * switch between the two forms, so both constructors and text() depend on it.
 */
#include "common/io_error.hpp"

#include <cerrno>
#include <cstring>
#include <fmt/format.h>

namespace kestrova {

// Several errno values can share one kind, so the mapping can't be reversed; code that needs the
// exact cause reads os_code. WriteZero, InvalidData, UnexpectedEof and Other have no errno here
// and reach an IoError through custom() or by filling the fields.
IoErrorKind io_error_kind_from_errno(int code) {
    using K = IoErrorKind;
    switch (code) {
        case EPERM: case EACCES: return K::PermissionDenied;
        case ENOENT: return K::NotFound;
        case EINTR: return K::Interrupted;
        case E2BIG: return K::ArgumentListTooLong;
        case EDEADLK: return K::Deadlock;
        case ENOMEM: return K::OutOfMemory;
        case EBUSY: return K::ResourceBusy;
        case EEXIST: return K::AlreadyExists;
        case EXDEV: return K::CrossesDevices;
        case ENOTDIR: return K::NotADirectory;
        case EISDIR: return K::IsADirectory;
        case EINVAL: return K::InvalidInput;
        case ETXTBSY: return K::ExecutableFileBusy;
        case EFBIG: return K::FileTooLarge;
        case ENOSPC: return K::StorageFull;
        case ESPIPE: return K::NotSeekable;
        case EROFS: return K::ReadOnlyFilesystem;
        case EMLINK: return K::TooManyLinks;
        case EPIPE: return K::BrokenPipe;
        // On Linux EWOULDBLOCK is the same number as EAGAIN, so it is covered here and a second
        // case label for it would not compile.
        case EAGAIN: return K::WouldBlock;
        case EINPROGRESS: return K::InProgress;
        case EADDRINUSE: return K::AddrInUse;
        case EADDRNOTAVAIL: return K::AddrNotAvailable;
        case ENETDOWN: return K::NetworkDown;
        case ENETUNREACH: return K::NetworkUnreachable;
        case ECONNABORTED: return K::ConnectionAborted;
        case ECONNRESET: return K::ConnectionReset;
        case ENOTCONN: return K::NotConnected;
        case ETIMEDOUT: return K::TimedOut;
        case ECONNREFUSED: return K::ConnectionRefused;
        case ELOOP: return K::FilesystemLoop;
        case ENAMETOOLONG: return K::InvalidFilename;
        case EHOSTUNREACH: return K::HostUnreachable;
        case ENOTEMPTY: return K::DirectoryNotEmpty;
        case EDQUOT: return K::QuotaExceeded;
        case ESTALE: return K::StaleNetworkFileHandle;
        // ENOTSUP equals EOPNOTSUPP on Linux and is covered by this line too.
        case ENOSYS: case EOPNOTSUPP: return K::Unsupported;
        default: return K::Uncategorized;
    }
}

std::string_view io_error_kind_name(IoErrorKind kind) {
    using K = IoErrorKind;
    // There is no default label, so a compiler that checks enum switches can point out a kind
    // added to the enum but not named here.
    switch (kind) {
        case K::NotFound: return "NotFound";
        case K::PermissionDenied: return "PermissionDenied";
        case K::ConnectionRefused: return "ConnectionRefused";
        case K::ConnectionReset: return "ConnectionReset";
        case K::HostUnreachable: return "HostUnreachable";
        case K::NetworkUnreachable: return "NetworkUnreachable";
        case K::ConnectionAborted: return "ConnectionAborted";
        case K::NotConnected: return "NotConnected";
        case K::AddrInUse: return "AddrInUse";
        case K::AddrNotAvailable: return "AddrNotAvailable";
        case K::NetworkDown: return "NetworkDown";
        case K::BrokenPipe: return "BrokenPipe";
        case K::AlreadyExists: return "AlreadyExists";
        case K::WouldBlock: return "WouldBlock";
        case K::NotADirectory: return "NotADirectory";
        case K::IsADirectory: return "IsADirectory";
        case K::DirectoryNotEmpty: return "DirectoryNotEmpty";
        case K::ReadOnlyFilesystem: return "ReadOnlyFilesystem";
        case K::FilesystemLoop: return "FilesystemLoop";
        case K::StaleNetworkFileHandle: return "StaleNetworkFileHandle";
        case K::InvalidInput: return "InvalidInput";
        case K::InvalidData: return "InvalidData";
        case K::TimedOut: return "TimedOut";
        case K::WriteZero: return "WriteZero";
        case K::StorageFull: return "StorageFull";
        case K::NotSeekable: return "NotSeekable";
        case K::QuotaExceeded: return "QuotaExceeded";
        case K::FileTooLarge: return "FileTooLarge";
        case K::ResourceBusy: return "ResourceBusy";
        case K::ExecutableFileBusy: return "ExecutableFileBusy";
        case K::Deadlock: return "Deadlock";
        case K::CrossesDevices: return "CrossesDevices";
        case K::TooManyLinks: return "TooManyLinks";
        case K::InvalidFilename: return "InvalidFilename";
        case K::ArgumentListTooLong: return "ArgumentListTooLong";
        case K::Interrupted: return "Interrupted";
        case K::Unsupported: return "Unsupported";
        case K::UnexpectedEof: return "UnexpectedEof";
        case K::OutOfMemory: return "OutOfMemory";
        case K::InProgress: return "InProgress";
        case K::Other: return "Other";
        case K::Uncategorized: return "Uncategorized";
    }
    // Reached just for a value outside the listed kinds, such as one cast from an integer.
    return "Uncategorized";
}

std::string os_error_text(int code) {
    char buffer[256];
    // GNU strerror_r returns a pointer that may or may not be the buffer.
    const char* description = strerror_r(code, buffer, sizeof buffer);
    // The description may point into the local buffer, so it is formatted into an owned string
    // before the function returns. ENOENT, which is 2 on Linux, gives "No such file or directory
    // (os error 2)".
    return fmt::format("{} (os error {})", description, code);
}

// The message stays empty because text() derives it from the code. A code of 0 therefore gives an
// Uncategorized error with empty text.
IoError IoError::from_errno(int code) {
    return IoError{code, io_error_kind_from_errno(code), {}};
}

// Call this straight after the failed call: another library or system call in between, even a
// successful one, may change errno.
IoError IoError::last_os_error() { return from_errno(errno); }

// The zero os_code makes text() return the message given here instead of asking the system for
// one.
IoError IoError::custom(IoErrorKind kind, std::string message) {
    return IoError{0, kind, std::move(message)};
}

std::string IoError::text() const {
    return os_code != 0 ? os_error_text(os_code) : message;
}

}  // namespace kestrova
