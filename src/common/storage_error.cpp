/*
 * Turns storage failures into HTTP errors with a status and a code. An operating-system error is
 * judged first by its code and kind, and by its text only when those say nothing, so the text
 * rules are the common last step for both kinds of failure. The two helpers at the top keep the
 * 507 and 503 wording in one place.
 */
#include "common/storage_error.hpp"

#include <cerrno>

#include <fmt/format.h>

#include "common/text.hpp"

namespace kestrova {
namespace {

HttpError insufficient_storage(std::string_view context) {
    return HttpError{507,
                     fmt::format("the computer backup space is full; free space and resume the preserved upload ({})",
                                 context),
                     std::string(INSUFFICIENT_STORAGE_CODE)};
}

HttpError not_writable(std::string_view context) {
    return HttpError{503, fmt::format("the backup folder is not writable ({})", context),
                     std::string(BACKUP_STORAGE_UNAVAILABLE_CODE)};
}

}  // namespace

HttpError storage_write_error(std::string_view context, const IoError& error) {
    // A full disk is tested before the kind, so ENOSPC gives 507 whatever kind the error carries.
    if (error.os_code == ENOSPC) return insufficient_storage(context);
    if (error.kind == IoErrorKind::PermissionDenied || error.kind == IoErrorKind::ReadOnlyFilesystem) {
        return not_writable(context);
    }
    return storage_operation_error(context, error.text());
}

HttpError storage_operation_error(std::string_view context, std::string_view error) {
    // The lowered copy is only searched; the 500 message below keeps the cause in its own case.
    const std::string lowered = ascii_lowercase(error);
    const auto has = [&lowered](std::string_view phrase) { return lowered.find(phrase) != std::string::npos; };
    if (has("no space") || has("disk full") || has("database or disk is full")) return insufficient_storage(context);
    if (has("readonly database") || has("read-only file system")) return not_writable(context);
    return HttpError::internal(fmt::format("{}: {}", context, error));
}

HttpError backup_folder_unavailable() {
    return HttpError{503, std::string(backup_volume::BACKUP_FOLDER_UNAVAILABLE_MESSAGE),
                     std::string(BACKUP_STORAGE_UNAVAILABLE_CODE)};
}

HttpResult<void> require_backup_volume(const std::filesystem::path& backup_root,
                                       const std::optional<backup_volume::VolumeUuid>& pinned_volume) {
    if (!backup_volume::is_backup_folder_available(backup_root, pinned_volume)) {
        return http_fail(backup_folder_unavailable());
    }
    return {};
}

}  // namespace kestrova
