/*
 * Opens or reveals a path for the front end after checking that it belongs to the backup library.
 * The commands share one opening step, which trims the text and resolves it to an existing path;
 * the checks and the launcher then work on that resolved path, not on the text received. The two
 * open commands differ in what a file leads to: one opens the file itself when its kind allows,
 * the other opens the folder around it.
 */
#include "desktop/folders/filesystem_opening.hpp"

#include <filesystem>
#include <string>
#include <system_error>

#include "common/text.hpp"
#include "desktop/receivers/allowed_roots.hpp"
#include "platform/media_signature.hpp"
#include "platform/system_open.hpp"

namespace kestrova::desktop {

using platform::file_opening_for;
using platform::FileOpening;
using platform::open_path_with_system;
using platform::PARENT_FOLDER_UNAVAILABLE;
using platform::reveal_in_file_manager;
using platform::SystemLauncher;

namespace fs = std::filesystem;

namespace {

constexpr std::string_view PATH_IS_EMPTY = "path is empty";
constexpr std::string_view PATH_DOES_NOT_EXIST = "path does not exist on this computer";
constexpr std::string_view PATH_OUTSIDE_LIBRARY = "path is outside the known Kestrova backup library";
constexpr std::string_view PATH_IS_NOT_A_FILE = "path is not a file";

Result<fs::path> canonical_argument(std::string_view path) {
    const std::string_view trimmed = trim(path);
    // Blank text is refused before a path is made of it.
    if (trimmed.empty()) return fail(std::string(PATH_IS_EMPTY));
    auto canonical = canonical_existing_path(fs::path(std::string(trimmed)));
    if (!canonical) return fail(std::string(PATH_DOES_NOT_EXIST));
    return *canonical;
}

bool names_regular_file(const fs::path& path) {
    // The error_code overload does not throw: a path that cannot be examined simply counts as not
    // a regular file.
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

bool names_directory(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

}  // namespace

Status open_filesystem_file(std::string_view path, ReceiverSession& state, SystemLauncher& launcher) {
    auto canonical = canonical_argument(path);
    if (!canonical) return fail(std::move(canonical.error()));
    if (!matching_kestrova_backup_root(*canonical, state)) return fail(std::string(PATH_OUTSIDE_LIBRARY));
    // Directories are opened as they are; the check of the file's kind below applies to regular
    // files.
    if (names_directory(*canonical)) return open_path_with_system(canonical->string(), launcher);
    if (!names_regular_file(*canonical)) return fail(std::string(PATH_IS_NOT_A_FILE));
    if (file_opening_for(*canonical) == FileOpening::open_with_default_application) {
        return open_path_with_system(canonical->string(), launcher);
    }
    // Reached by a regular file inside the library that file_opening_for does not clear for its
    // default application.
    return reveal_in_file_manager(*canonical, launcher);
}

Status open_filesystem_path(std::string_view path, ReceiverSession& state, SystemLauncher& launcher) {
    auto canonical = canonical_argument(path);
    if (!canonical) return fail(std::move(canonical.error()));
    if (!matching_kestrova_backup_root(*canonical, state)) return fail(std::string(PATH_OUTSIDE_LIBRARY));
    fs::path folder = *canonical;
    if (names_regular_file(folder)) {
        // For "/backup/a/photo.jpg" the folder to open is "/backup/a".
        folder = canonical->parent_path();
        if (folder.empty()) return fail(std::string(PARENT_FOLDER_UNAVAILABLE));
    }
    // The parent lies one level above the path approved earlier, so it needs its own check against
    // the roots.
    if (!matching_kestrova_backup_root(folder, state)) return fail(std::string(PATH_OUTSIDE_LIBRARY));
    return open_path_with_system(folder.string(), launcher);
}

Status reveal_filesystem_file(std::string_view path, ReceiverSession& state, SystemLauncher& launcher) {
    auto canonical = canonical_argument(path);
    if (!canonical) return fail(std::move(canonical.error()));
    // The kind is tested before the library here, so a directory gets "path is not a file"
    // wherever it lies.
    if (!names_regular_file(*canonical)) return fail(std::string(PATH_IS_NOT_A_FILE));
    if (!matching_kestrova_backup_root(*canonical, state)) return fail(std::string(PATH_OUTSIDE_LIBRARY));
    return reveal_in_file_manager(*canonical, launcher);
}

}  // namespace kestrova::desktop
