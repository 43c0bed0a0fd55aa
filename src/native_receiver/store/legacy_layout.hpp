#pragma once
// Moves what older versions kept beside a backup folder's own files into its metadata folder:
// the device report DeviceInfos.md, the log folder .kestrova_logs and the staging folder
// .kestrova_tmp. What is already inside .kestrova wins; a colliding entry moves under a
// "-migrated-N" name. Nothing here reports a failure: whatever cannot be moved stays where it
// is and the next load tries again.
//
// Every move is a rename that never replaces (renameat2 with RENAME_NOREPLACE); when the rename
// cannot be done (another file system) a file is copied to a name created exclusively, synced,
// and only then is the source deleted. An entry whose destination turns out to be taken when
// it is moved stays where it is.

#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>

#include "native_receiver/records/resource.hpp"
#include "native_receiver/records/resource_records.hpp"

namespace kestrova::native_receiver {

// The first free destination for an entry named `name` moved into `target`: the name itself,
// else "{stem}-migrated-{n}.{extension}" (or without extension) for n = 1 to 999, else
// "{stem}-migrated-{unix seconds}" untested. A name is taken when anything, even a dangling
// link, is there.
std::filesystem::path migration_destination(const std::filesystem::path& target, const std::filesystem::path& name);

// The three moves in loading's order: device report, logs, staging files. `resources` are the
// loaded records: a file they name is never taken for a legacy report.
void migrate_legacy_metadata(const std::filesystem::path& backup_root,
                             const NativeResourceRecords& resources);

// The top-level DeviceInfos.md: deleted when .kestrova already has one, else moved there;
// left where it is when a record names it as its stored file.
void migrate_legacy_device_report(const std::filesystem::path& backup_root,
                                  const NativeResourceRecords& resources);

// The children of `backup_root/legacy_name` into `backup_root/target` (a path relative to the
// root); the legacy folder is removed once empty.
void migrate_legacy_directory(const std::filesystem::path& backup_root, std::string_view legacy_name,
                              const std::filesystem::path& target);

// Every entry of `source` into `target`, folders recursively when they cannot be renamed whole.
void migrate_directory_children(const std::filesystem::path& source, const std::filesystem::path& target);

}  // namespace kestrova::native_receiver
