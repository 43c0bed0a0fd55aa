#pragma once
// Operating-system I/O errors: their text "No such file or directory (os error 2)" and the
// kind names that log lines carry as io_kind= / error_kind= values.

#include <expected>
#include <string>
#include <string_view>

namespace kestrova {

enum class IoErrorKind {
    NotFound, PermissionDenied, ConnectionRefused, ConnectionReset, HostUnreachable,
    NetworkUnreachable, ConnectionAborted, NotConnected, AddrInUse, AddrNotAvailable,
    NetworkDown, BrokenPipe, AlreadyExists, WouldBlock, NotADirectory, IsADirectory,
    DirectoryNotEmpty, ReadOnlyFilesystem, FilesystemLoop, StaleNetworkFileHandle,
    InvalidInput, InvalidData, TimedOut, WriteZero, StorageFull, NotSeekable, QuotaExceeded,
    FileTooLarge, ResourceBusy, ExecutableFileBusy, Deadlock, CrossesDevices, TooManyLinks,
    InvalidFilename, ArgumentListTooLong, Interrupted, Unsupported, UnexpectedEof, OutOfMemory,
    InProgress, Other, Uncategorized,
};

// The kind an errno value maps to; every unlisted number is Uncategorized.
IoErrorKind io_error_kind_from_errno(int code);
std::string_view io_error_kind_name(IoErrorKind kind);

// "No such file or directory (os error 2)".
std::string os_error_text(int code);

// An I/O failure: either from the operating system (errno set) or raised by us with a kind
// and a message of its own (errno 0), such as "failed to write whole buffer".
struct IoError {
    int os_code = 0;
    IoErrorKind kind = IoErrorKind::Other;
    std::string message;  // only used when os_code is 0

    static IoError from_errno(int code);
    static IoError last_os_error();  // from the current errno
    static IoError custom(IoErrorKind kind, std::string message);

    std::string text() const;
    std::string_view kind_name() const { return io_error_kind_name(kind); }
};

template <class T>
using IoResult = std::expected<T, IoError>;

inline std::unexpected<IoError> io_fail(IoError error) {
    return std::unexpected<IoError>(std::move(error));
}

}  // namespace kestrova
