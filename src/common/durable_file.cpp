/*
 * Replaces small files so that a crash leaves the old or the new contents, and can later put back
 * a remembered state. write_atomic fills a temporary neighbour, syncs it, renames it over the
 * target and then syncs the folder; that order carries the guarantee. restore_optional_file builds
 * on the same path and takes the value read_optional_file returned. System errors become texts
 * that name the path, or the metadata folder when its sync fails.
 */
#include "common/durable_file.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/fault_injection.hpp"
#include "common/utf8.hpp"

namespace kestrova::native_receiver {
namespace {

std::string shown(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

// The folder that holds a path, "." for a bare name, none for a root.
std::optional<std::filesystem::path> parent_folder(const std::filesystem::path& path) {
    if (!path.has_relative_path()) return std::nullopt;
    auto parent = path.parent_path();
    if (parent.empty()) return std::filesystem::path(".");
    return parent;
}

// Absence is an ordinary state here: reading reports it as no content, and removing counts it as
// done.
bool missing(const IoError& error) { return error.os_code == ENOENT; }

}  // namespace

std::filesystem::path atomic_temporary_path(const std::filesystem::path& target) {
    auto temporary = target;
    temporary.replace_extension("tmp");
    return temporary;
}

Status write_atomic(const std::filesystem::path& target, std::string_view bytes) {
    const auto temporary = atomic_temporary_path(target);
    // Device names and paths: for the owner alone, also when an older version left the
    // temporary file with a wider mode.
    auto file = sys::open(temporary, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (!file) return fail(fmt::format("unable to write {}: {}", shown(target), file.error().text()));
    (void)::fchmod(file->get(), 0600);

    auto written = sys::write_all(file->get(), bytes);
    // The data must be on disk before the rename: otherwise a crash could leave the target's name
    // on an empty or partial file.
    if (written) written = sys::fsync(file->get());
    if (!written) {
        return fail(fmt::format("unable to sync {}: {}", shown(target), written.error().text()));
    }
    // The data is already on stable storage: a late close error changes nothing.
    (void)file->close();

    if (auto stored = sys::rename(temporary, target); !stored) {
        return fail(fmt::format("unable to store {}: {}", shown(target), stored.error().text()));
    }
    // The rename is a change to the folder, so it needs a sync of its own to last.
    return sync_parent_directory(target);
}

Status sync_parent_directory(const std::filesystem::path& path) {
    const auto parent = parent_folder(path);
    if (!parent) return {};
    const auto failure = [](const IoError& error) {
        return fail(fmt::format("unable to sync receiver metadata folder: {}", error.text()));
    };
    auto folder = sys::open(*parent, O_RDONLY | O_DIRECTORY);
    if (!folder) return failure(folder.error());
    if (auto synced = sys::fsync(folder->get()); !synced) return failure(synced.error());
    return {};
}

Result<std::optional<std::string>> read_optional_file(const std::filesystem::path& path) {
    const auto failure = [&](const IoError& error) {
        return fail(fmt::format("unable to read {}: {}", shown(path), error.text()));
    };
    auto content = sys::read_file(path);
    if (!content) {
        // No value means no file; an existing empty file gives an empty string, and a restore then
        // writes an empty file instead of deleting it.
        if (missing(content.error())) return std::optional<std::string>();
        return failure(content.error());
    }
    return std::optional<std::string>(std::move(*content));
}

Status restore_optional_file(const std::filesystem::path& path,
                             const std::optional<std::string>& content) {
    const auto parent = parent_folder(path);
    if (content) {
        if (parent) {
            // Without the folder, write_atomic could not create its temporary file. A folder that
            // already exists is left as it is.
            if (auto made = sys::create_private_directory(*parent); !made) {
                return fail(fmt::format("unable to recreate {}: {}", shown(*parent), made.error().text()));
            }
        }
        if (auto written = write_atomic(path, *content); !written) return written;
    } else if (auto removed = sys::unlink(path); !removed && !missing(removed.error())) {
        return fail(fmt::format("unable to remove {}: {}", shown(path), removed.error().text()));
    }

    // After a successful write the rename has already consumed this name, so the unlink mostly
    // matters when the file was removed instead.
    const auto temporary = atomic_temporary_path(path);
    if (auto removed = sys::unlink(temporary); !removed && !missing(removed.error())) {
        return fail(fmt::format("unable to remove stale {}: {}", shown(temporary), removed.error().text()));
    }

    std::error_code ec;
    // When absence is restored the folder itself may be gone, and opening it for the sync would
    // fail though nothing is left to flush.
    if (parent && std::filesystem::exists(*parent, ec)) return sync_parent_directory(path);
    return {};
}

}  // namespace kestrova::native_receiver
