/*
 * Checks how storage failures become HTTP errors: 507 for a full disk, 503 for a folder that
 * cannot be written or found, 500 for the rest. Failures arrive as an IoError, judged by its
 * number first, or as plain text, judged by phrases. The last test uses a real scratch folder to
 * check the volume requirement that guards the backup folder.
 */
#include "common/storage_error.hpp"

#include <cerrno>
#include <fstream>

#include <gtest/gtest.h>

#include "support/scratch_folder.hpp"

namespace kestrova {
namespace {

constexpr std::string_view CONTEXT = "unable to write chunk";
const std::string FULL =
    "the computer backup space is full; free space and resume the preserved upload (unable to write chunk)";
const std::string NOT_WRITABLE = "the backup folder is not writable (unable to write chunk)";

TEST(StorageWriteError, ErrorNumbersDecideFirst) {
    EXPECT_EQ(storage_write_error(CONTEXT, IoError::from_errno(ENOSPC)),
              (HttpError{507, FULL, "insufficient_storage"}));
    // All three numbers share one message and code, so a caller cannot tell a denied permission
    // from a read-only file system.
    for (const int code : {EACCES, EPERM, EROFS}) {
        EXPECT_EQ(storage_write_error(CONTEXT, IoError::from_errno(code)),
                  (HttpError{503, NOT_WRITABLE, "backup_storage_unavailable"}))
            << code;
    }
    // Only this fallback puts the cause into the message, after the context and a colon, and it
    // carries no code.
    EXPECT_EQ(storage_write_error(CONTEXT, IoError::from_errno(EIO)),
              (HttpError{500, "unable to write chunk: Input/output error (os error 5)", std::nullopt}));
    // EDQUOT is not ENOSPC, and its text does not say "no space".
    EXPECT_EQ(storage_write_error(CONTEXT, IoError::from_errno(EDQUOT)).status, 500);
    // An error without a number is judged by its text.
    EXPECT_EQ(storage_write_error(CONTEXT, IoError::custom(IoErrorKind::Other, "Disk Full")).status, 507);
}

TEST(StorageOperationError, PhrasesInAnyCaseButOnlyAsWritten) {
    struct Case {
        std::string_view text;
        std::uint16_t status;
    };
    // Phrases match anywhere in the text and in any case, but their spaces and hyphens count:
    // "disk full" is found, "disk-full" is not. Fullness is decided before read-only, as the row
    // holding both phrases shows.
    const Case cases[] = {
        {"database or disk is full", 507},
        {"No space left on device (os error 28)", 507},
        {"DISK FULL", 507},
        {"attempt to write a readonly database", 503},
        {"Read-only file system (os error 30)", 503},
        {"readonly database; database or disk is full", 507},  // full wins
        {"nospace", 500},
        {"disk-full", 500},
        {"read only file system", 500},
        {"", 500},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(storage_operation_error(CONTEXT, c.text).status, c.status) << c.text;
    }
    EXPECT_EQ(storage_operation_error(CONTEXT, "readonly database").message, NOT_WRITABLE);
    EXPECT_EQ(storage_operation_error(CONTEXT, "No Space").message, FULL);
    // The 500 message keeps the cause's case; no code.
    EXPECT_EQ(storage_operation_error(CONTEXT, "Locked By Someone"),
              (HttpError{500, "unable to write chunk: Locked By Someone", std::nullopt}));
    // An empty cause still leaves the colon and the space after it.
    EXPECT_EQ(storage_operation_error(CONTEXT, "").message, "unable to write chunk: ");
}

TEST(RequireBackupVolume, FolderMustExistAndSitOnThePinnedVolume) {
    testing::ScratchFolder scratch;
    const HttpError unavailable{503, std::string(backup_volume::BACKUP_FOLDER_UNAVAILABLE_MESSAGE),
                                "backup_storage_unavailable"};
    // The expected errors are built from this same constant, so they would follow a change of its
    // wording; the length check is what notices one.
    EXPECT_EQ(backup_volume::BACKUP_FOLDER_UNAVAILABLE_MESSAGE.size(), 86u);
    EXPECT_TRUE(require_backup_volume(scratch.path(), std::nullopt));
    EXPECT_EQ(require_backup_volume(scratch / "missing", std::nullopt).error(), unavailable);
    // The temporary stream closes at the end of this statement, so the file exists before the
    // check. A path that exists but is no folder is refused like a missing one.
    std::ofstream(scratch / "file") << "x";
    EXPECT_EQ(require_backup_volume(scratch / "file", std::nullopt).error(), unavailable);

    // A pinned volume the folder is not on (here: a folder whose volume has another identity or
    // none at all) is unavailable.
    const backup_volume::VolumeUuid elsewhere{0xde, 0xad, 0xbe, 0xef, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    EXPECT_EQ(require_backup_volume(scratch.path(), elsewhere).error(), unavailable);
    const auto actual = backup_volume::volume_uuid(scratch.path());
    // The outer test asks whether the lookup succeeded, the inner one whether the volume has an
    // identity. Where either fails, there is nothing to pin and the matching case is skipped.
    if (actual && actual->has_value()) {
        EXPECT_TRUE(require_backup_volume(scratch.path(), **actual));
    }
}

}  // namespace
}  // namespace kestrova
