#pragma once
// How a failed write into a backup space is answered, so every route words it the same way:
// 507 "insufficient_storage" for a full disk, 503 "backup_storage_unavailable" for a folder that
// cannot take data, 500 with the cause for anything else. And the test that a backup folder is
// still the one the receiver was started on.

#include <optional>
#include <string_view>

#include "common/backup_volume.hpp"
#include "common/http_error.hpp"
#include "common/io_error.hpp"

namespace kestrova {

inline constexpr std::string_view INSUFFICIENT_STORAGE_CODE = "insufficient_storage";
inline constexpr std::string_view BACKUP_STORAGE_UNAVAILABLE_CODE = "backup_storage_unavailable";

// `context` is a fixed phrase beginning with "unable to". ENOSPC gives 507; EPERM, EACCES and
// EROFS give 503; anything else is judged by its text as storage_operation_error does.
HttpError storage_write_error(std::string_view context, const IoError& error);

// For failures known only by their text (the store's SQLite texts among them): "no space",
// "disk full" or "database or disk is full" in any ASCII case give 507, "readonly database" or
// "read-only file system" 503, anything else 500 "{context}: {text}".
HttpError storage_operation_error(std::string_view context, std::string_view error);

// 503 "The backup folder is unavailable. Connect the original drive or choose another folder."
// with the code "backup_storage_unavailable".
HttpError backup_folder_unavailable();

// The folder must be an existing directory (links followed) and, when a volume is pinned, lie on
// exactly that volume; an identity that cannot be read counts as another volume.
HttpResult<void> require_backup_volume(const std::filesystem::path& backup_root,
                                       const std::optional<backup_volume::VolumeUuid>& pinned_volume);

}  // namespace kestrova
