#include "native_receiver/store/legacy_layout.hpp"

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/fault_injection.hpp"
#include "common/no_replace_move.hpp"
#include "common/receiver_time.hpp"
#include "common/utf8.hpp"
#include "native_receiver/store/receiver_paths.hpp"
#include "native_receiver/store/reserved_names.hpp"

namespace kestrova::native_receiver {
namespace {

enum class EntryKind { folder, file, other };

// What the path is after following links; `other` when it cannot be told.
EntryKind kind_of(const std::filesystem::path& path) {
    struct stat st;
    if (sys::has_nul(path) || ::stat(path.c_str(), &st) != 0) return EntryKind::other;
    if (S_ISDIR(st.st_mode)) return EntryKind::folder;
    if (S_ISREG(st.st_mode)) return EntryKind::file;
    return EntryKind::other;
}

// Anything at all under the name, a dangling link included: a rename that never replaces
// could not go there either.
bool taken(const std::filesystem::path& path) {
    struct stat st;
    return !sys::has_nul(path) && ::lstat(path.c_str(), &st) == 0;
}

// A regular file: renamed, or copied and then deleted. A taken destination keeps it here.
void move_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    (void)move_file_no_replace(from, to);
}

// The entry names of a folder, read before anything in it moves; none when it cannot be listed.
std::vector<std::string> list_names(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    if (sys::has_nul(folder)) return names;
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return names;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) break;
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        names.emplace_back(name);
    }
    ::closedir(dir);
    return names;
}

}  // namespace

std::filesystem::path migration_destination(const std::filesystem::path& target, const std::filesystem::path& name) {
    auto destination = target / name;
    if (!taken(destination)) return destination;

    const std::string file_name = name.filename().native();
    const auto dot = file_name.rfind('.');
    std::string stem = file_name;
    std::optional<std::string> extension;
    // A leading dot alone (".hidden") starts a name, not an extension.
    if (dot != std::string::npos && dot != 0) {
        stem = file_name.substr(0, dot);
        extension = file_name.substr(dot + 1);
    }
    if (stem.empty() || !is_valid_utf8(stem)) stem = "item";
    const bool with_extension = extension && !extension->empty() && is_valid_utf8(*extension);

    for (int n = 1; n <= 999; ++n) {
        auto candidate = target / (with_extension ? fmt::format("{}-migrated-{}.{}", stem, n, *extension)
                                                  : fmt::format("{}-migrated-{}", stem, n));
        if (!taken(candidate)) return candidate;
    }
    // Not tested: the move itself never replaces, so a taken name keeps the entry in place.
    return target / fmt::format("{}-migrated-{}", stem, now_secs());
}

void migrate_directory_children(const std::filesystem::path& source, const std::filesystem::path& target) {
    for (const auto& name : list_names(source)) {
        const auto entry = source / name;
        const auto kind = kind_of(entry);
        if (kind == EntryKind::other) continue;
        const auto destination = migration_destination(target, name);
        if (kind == EntryKind::file) {
            move_file(entry, destination);
            continue;
        }
        auto renamed = rename_no_replace(entry, destination);
        if (renamed || renamed.error().os_code == EEXIST) continue;
        if (!sys::mkdir(destination, 0777)) continue;
        migrate_directory_children(entry, destination);
        (void)sys::unlink_at(AT_FDCWD, entry, AT_REMOVEDIR);
    }
}

void migrate_legacy_directory(const std::filesystem::path& backup_root, std::string_view legacy_name,
                              const std::filesystem::path& target) {
    const auto legacy = backup_root / legacy_name;
    if (kind_of(legacy) != EntryKind::folder) return;
    const auto destination = backup_root / target;
    if (!sys::create_directories(destination, 0777)) return;
    migrate_directory_children(legacy, destination);
    // Fails while entries that could not move remain; the next load tries again.
    (void)sys::unlink_at(AT_FDCWD, legacy, AT_REMOVEDIR);
}

void migrate_legacy_device_report(const std::filesystem::path& backup_root,
                                  const NativeResourceRecords& resources) {
    const auto legacy = backup_root / device_report_file_name;
    if (kind_of(legacy) != EntryKind::file || records_resource_file(resources, legacy)) return;
    const auto current = receiver_metadata_folder(backup_root) / device_report_file_name;
    if (kind_of(current) == EntryKind::file) {
        (void)sys::unlink(legacy);
        return;
    }
    if (!sys::create_directories(receiver_metadata_folder(backup_root), 0777)) return;
    move_file(legacy, current);
}

void migrate_legacy_metadata(const std::filesystem::path& backup_root,
                             const NativeResourceRecords& resources) {
    migrate_legacy_device_report(backup_root, resources);
    migrate_legacy_directory(backup_root, legacy_logs_folder_name, std::filesystem::path(metadata_folder_name) / "logs");
    migrate_legacy_directory(backup_root, legacy_staging_folder_name, std::filesystem::path(metadata_folder_name) / "tmp");
}

}  // namespace kestrova::native_receiver
