#pragma once
// Repair of the metadata layouts that older versions left in a backup folder: the visible device
// report and receiver index, the visible "logs" folder and the hidden ".kestrova_logs" and
// ".kestrova_tmp" folders all move into the space's ".kestrova".
//
// Maintenance only: nothing here reports a failure. Whatever cannot be moved stays where it is
// and the next run tries again; a repaired folder gives a second run nothing to do. The
// receiver of the same space may use ".kestrova" meanwhile, so every move is a rename that
// never replaces (or, across file systems, an exclusive copy), and an entry whose destination
// is taken stays in place rather than overwrite anything.

#include <filesystem>
#include <string_view>

namespace kestrova::desktop {

// The five moves, in order, for the folder text trimmed of white space; an empty text does
// nothing. The first two only while the space has no store (.kestrova/index.sqlite3): beside
// a store the receiver clears those names itself, sparing any file its records name.
//   DeviceInfos.md              -> .kestrova/DeviceInfos.md
//   kestrova_native_index.json  -> .kestrova/receiver-index.json
//   logs/ (log files only)      -> .kestrova/logs/
//   .kestrova_logs/ (log files) -> .kestrova/logs/
//   .kestrova_tmp/ (everything) -> .kestrova/tmp/
void repair_backup_space_metadata_layout(std::string_view backup_folder);

// A visible metadata file of the backup folder into `new_folder/new_file_name` under it. Only a
// regular file (links followed) moves; when the new place already holds a regular file, that one
// wins and the visible file is deleted. No collision name is used.
void migrate_visible_kestrova_metadata_file(const std::filesystem::path& backup_folder,
                                            std::string_view legacy_file_name, std::string_view new_folder,
                                            std::string_view new_file_name);

// The log files of a legacy log folder (receiver.log, network-performance.log,
// kestrova-recent-logs-*.txt; regular files with UTF-8 names only) into `new_folder`, under
// collision names where needed. The legacy folder goes once empty.
void migrate_kestrova_owned_directory_files(const std::filesystem::path& legacy_folder,
                                            const std::filesystem::path& new_folder);

// Every entry with a UTF-8 name of a legacy folder into `new_folder`: folders renamed whole or,
// when that fails, merged recursively; regular files moved; anything else stays. The legacy
// folder goes once empty.
void migrate_kestrova_owned_directory(const std::filesystem::path& legacy_folder,
                                      const std::filesystem::path& new_folder);

// The place for an entry `name` moved into `new_folder`: the name itself when free, else
// "{stem}-migrated-{n}.{ext}" (or "{stem}-migrated-{n}" without a non-empty UTF-8 extension)
// for the first free n of 1 to 999, the stem "log" when it is not UTF-8; after that
// "{stem}-migrated-{unix seconds}", unchecked: the move then refuses to replace whatever is
// there. A name is free when nothing at all, not even a dangling link, is there.
std::filesystem::path unique_migration_destination(const std::filesystem::path& new_folder,
                                                   const std::filesystem::path& name);

// Removes the folder when it has no entry; an unlistable folder stays.
void remove_empty_directory(const std::filesystem::path& folder);

}  // namespace kestrova::desktop
