#include "desktop/upkeep/metadata_layout_repair.hpp"

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "common/fault_injection.hpp"
#include "common/no_replace_move.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "common/utf8.hpp"
#include "native_receiver/store/receiver_paths.hpp"

namespace kestrova::desktop {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view FALLBACK_STEM = "log";
constexpr int MAX_NUMBERED_NAME = 999;

enum class EntryKind { directory, file, other, missing };

EntryKind kind_of(const fs::path& path, bool follow_links) {
    struct stat st;
    if (sys::has_nul(path)) return EntryKind::missing;
    const int rc = follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    if (rc != 0) return EntryKind::missing;
    if (S_ISDIR(st.st_mode)) return EntryKind::directory;
    if (S_ISREG(st.st_mode)) return EntryKind::file;
    return EntryKind::other;
}

// Anything under the name, a dangling link included, makes it taken: a rename that never
// replaces could not go there.
bool is_free(const fs::path& path) { return kind_of(path, false) == EntryKind::missing; }

// The names of a folder's entries, read before anything in it moves; none when the folder
// cannot be opened.
std::optional<std::vector<std::string>> list_names(const fs::path& folder) {
    if (sys::has_nul(folder)) return std::nullopt;
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return std::nullopt;
    std::vector<std::string> names;
    for (;;) {
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) break;
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        names.emplace_back(name);
    }
    ::closedir(dir);
    return names;
}

bool is_kestrova_log_file_name(std::string_view name) {
    if (!is_valid_utf8(name)) return false;
    return name == "receiver.log" || name == "network-performance.log" ||
           (name.starts_with("kestrova-recent-logs-") && name.ends_with(".txt"));
}

// Both steps start the same way: a legacy directory (links followed) and a new folder that
// exists or could be made.
bool prepare_migration(const fs::path& legacy_folder, const fs::path& new_folder) {
    if (kind_of(legacy_folder, true) != EntryKind::directory) return false;
    // The metadata folder above the new one is its owner's alone when made here (for a nested
    // folder that parent exists already).
    return sys::create_private_directory(new_folder.parent_path()).has_value() &&
           sys::create_directories(new_folder, 0777).has_value();
}

}  // namespace

fs::path unique_migration_destination(const fs::path& new_folder, const fs::path& name) {
    auto destination = new_folder / name;
    if (is_free(destination)) return destination;

    const std::string file_name = name.filename().native();
    const auto dot = file_name.rfind('.');
    std::string stem = file_name;
    std::optional<std::string> extension;
    // A leading dot alone (".hidden") begins the name; it starts no extension.
    if (dot != std::string::npos && dot != 0) {
        stem = file_name.substr(0, dot);
        extension = file_name.substr(dot + 1);
    }
    if (stem.empty() || !is_valid_utf8(stem)) stem = FALLBACK_STEM;
    const bool with_extension = extension && !extension->empty() && is_valid_utf8(*extension);

    for (int n = 1; n <= MAX_NUMBERED_NAME; ++n) {
        auto candidate = new_folder / (with_extension ? fmt::format("{}-migrated-{}.{}", stem, n, *extension)
                                                      : fmt::format("{}-migrated-{}", stem, n));
        if (is_free(candidate)) return candidate;
    }
    // Unchecked: the moves never replace, so a taken name leaves the entry where it is.
    return new_folder / fmt::format("{}-migrated-{}", stem, unix_timestamp_string());
}

void remove_empty_directory(const fs::path& folder) {
    const auto names = list_names(folder);
    if (!names || !names->empty()) return;
    (void)sys::unlink_at(AT_FDCWD, folder, AT_REMOVEDIR);
}

void migrate_visible_kestrova_metadata_file(const fs::path& backup_folder, std::string_view legacy_file_name,
                                            std::string_view new_folder, std::string_view new_file_name) {
    const auto legacy = backup_folder / legacy_file_name;
    if (kind_of(legacy, true) != EntryKind::file) return;
    const auto parent = backup_folder / new_folder;
    const auto current = parent / new_file_name;
    if (kind_of(current, true) == EntryKind::file) {
        // The copy inside the metadata folder is the one the receiver keeps up to date.
        (void)sys::unlink(legacy);
        return;
    }
    if (!sys::create_private_directory(parent)) return;  // the metadata folder
    (void)move_file_no_replace(legacy, current);
}

void migrate_kestrova_owned_directory_files(const fs::path& legacy_folder, const fs::path& new_folder) {
    if (!prepare_migration(legacy_folder, new_folder)) return;
    const auto names = list_names(legacy_folder);
    if (!names) return;
    for (const auto& name : *names) {
        // Only our own log files move; a user's files in a folder named "logs" stay with them.
        if (!is_kestrova_log_file_name(name)) continue;
        const auto entry = legacy_folder / name;
        if (kind_of(entry, false) != EntryKind::file) continue;
        (void)move_file_no_replace(entry, unique_migration_destination(new_folder, name));
    }
    remove_empty_directory(legacy_folder);
}

void migrate_kestrova_owned_directory(const fs::path& legacy_folder, const fs::path& new_folder) {
    if (!prepare_migration(legacy_folder, new_folder)) return;
    const auto names = list_names(legacy_folder);
    if (!names) return;
    for (const auto& name : *names) {
        if (!is_valid_utf8(name)) continue;
        const auto entry = legacy_folder / name;
        // The entry itself: a link is neither followed nor moved.
        const auto kind = kind_of(entry, false);
        if (kind == EntryKind::file) {
            (void)move_file_no_replace(entry, unique_migration_destination(new_folder, name));
        } else if (kind == EntryKind::directory) {
            const auto target = unique_migration_destination(new_folder, name);
            auto renamed = rename_no_replace(entry, target);
            // A taken target is never merged into: the folder stays for the next run.
            if (renamed || renamed.error().os_code == EEXIST) continue;
            migrate_kestrova_owned_directory(entry, target);
            remove_empty_directory(entry);
        }
    }
    remove_empty_directory(legacy_folder);
}

void repair_backup_space_metadata_layout(std::string_view backup_folder) {
    const std::string_view text = trim(backup_folder);
    if (text.empty()) return;
    const fs::path folder{std::string(text)};
    const auto metadata = folder / native_receiver::metadata_folder_name;

    // Once the space has a store, a file under these names may be a photo the store records
    // (kept under that name before such names were refused); only the receiver can tell, so
    // they are left to its own migration, which checks its records first.
    if (kind_of(native_receiver::receiver_store_path(folder), false) == EntryKind::missing) {
        migrate_visible_kestrova_metadata_file(folder, native_receiver::device_report_file_name,
                                               native_receiver::metadata_folder_name,
                                               native_receiver::device_report_file_name);
        migrate_visible_kestrova_metadata_file(folder, native_receiver::legacy_top_level_index_name,
                                               native_receiver::metadata_folder_name,
                                               native_receiver::legacy_metadata_index_name);
    }
    migrate_kestrova_owned_directory_files(folder / native_receiver::legacy_visible_logs_folder_name,
                                           metadata / "logs");
    migrate_kestrova_owned_directory_files(folder / native_receiver::legacy_logs_folder_name, metadata / "logs");
    migrate_kestrova_owned_directory(folder / native_receiver::legacy_staging_folder_name, metadata / "tmp");
}

}  // namespace kestrova::desktop
