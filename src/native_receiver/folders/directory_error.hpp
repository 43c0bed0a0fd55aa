#pragma once
// The one error type of the managed folders: six kinds, each with a fixed answer that the
// receiver sends to the phone and the desktop shows as its message.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "common/http_error.hpp"

namespace kestrova::native_receiver::folders {

enum class DirectoryError : std::uint8_t {
    InvalidNameOrPath,  // 400: a name, a path or a request breaks a rule
    Unavailable,        // 403: gone, replaced, behind a link, on another device, or denied
    InUse,              // 409: the name is taken, or the request id is another creation's
    LimitExceeded,      // 413: too many entries in a folder, or creations in a grant
    NoSpace,            // 507 "insufficient_storage"
    Io,                 // 500: any other failure
};

template <class T>
using DirectoryResult = std::expected<T, DirectoryError>;

inline std::unexpected<DirectoryError> directory_fail(DirectoryError kind) {
    return std::unexpected<DirectoryError>(kind);
}

std::uint16_t directory_error_status(DirectoryError kind);
// "Invalid backup directory name or path", "Backup directory access is unavailable", …
std::string_view directory_error_message(DirectoryError kind);
// Only NoSpace carries one: "insufficient_storage".
std::optional<std::string_view> directory_error_code(DirectoryError kind);
// The receiver's answer for a kind: status, message and error code above.
HttpError directory_http_error(DirectoryError kind);

// The kind of a system call's error number. EEXIST and ENOTEMPTY are Io here; only the
// publishing rename reads them as InUse (publish_rename_error).
DirectoryError directory_error_from_errno(int code);
DirectoryError publish_rename_error(int code);

}  // namespace kestrova::native_receiver::folders
