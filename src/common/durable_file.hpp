#pragma once
// Durable replacement of the receiver's small metadata files (devices.json, DeviceInfos.md)
// and the folder flush that makes a rename or a new file survive a crash. A crash or a full
// disk leaves a replaced file with either its old contents or its new ones, never a mix.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace kestrova::native_receiver {

// The target with its extension replaced by "tmp" ("devices.json" → "devices.tmp"), or with
// ".tmp" appended when the name has none; same folder as the target.
std::filesystem::path atomic_temporary_path(const std::filesystem::path& target);

// Writes the bytes to the temporary file, syncs it, renames it over the target and syncs the
// folder. Errors: "unable to write {}" (creating the temporary file), "unable to sync {}"
// (writing or syncing it; the temporary file stays and the next write truncates it),
// "unable to store {}" (the rename), or the folder sync's error (the new contents are then in
// place but may not survive a crash).
Status write_atomic(const std::filesystem::path& target, std::string_view bytes);

// Syncs the folder that holds the path; a path without a parent ("/") needs nothing, a bare
// file name means the current folder. Error: "unable to sync receiver metadata folder: {}".
Status sync_parent_directory(const std::filesystem::path& path);

// The whole file, or none when it does not exist. Error: "unable to read {}: {}".
Result<std::optional<std::string>> read_optional_file(const std::filesystem::path& path);

// Puts back a state taken with read_optional_file: the contents (recreating the folder when it
// has gone) or the file's absence; either way a stale temporary file of write_atomic is removed.
Status restore_optional_file(const std::filesystem::path& path,
                             const std::optional<std::string>& content);

}  // namespace kestrova::native_receiver
