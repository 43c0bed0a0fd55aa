#pragma once
// The folders whose files the desktop may open, reveal, thumbnail or preview for the front end.
// Paths come from the web page, so a path is admitted only when, canonicalized, it lies inside
// the default backup root or one of the remembered roots, and no configured backup space that
// holds it has lost its folder or moved to another volume.
//
// Every comparison is component by component on canonical paths ("/a/bc" is not inside "/a/b").
// The session mutex is held only while the list is read or appended to; settings, canonical
// forms and volume identities are looked up before it is taken.

#include <filesystem>
#include <optional>

#include <nlohmann/json.hpp>

#include "desktop/receivers/receiver_session.hpp"

namespace kestrova::desktop {

// The legacy index whose presence makes a folder with a trusted name a trusted root.
inline constexpr std::string_view LEGACY_KESTROVA_INDEX_FILE = "kestrova_index.sqlite3";

// The absolute path with every symbolic link resolved, or none when it does not exist (or holds
// a NUL byte, which the system would read as the end of a shorter path).
std::optional<std::filesystem::path> canonical_existing_path(const std::filesystem::path& path);

// Adds the folder's canonical path unless an equal one is listed. A folder that cannot be
// canonicalized, or a poisoned session lock, adds nothing and reports nothing.
void remember_allowed_backup_root(ReceiverSession& state, const std::filesystem::path& folder);

// The canonical root that admits the path, or none (a path that does not exist, one inside an
// unavailable configured space, one outside every root).
std::optional<std::filesystem::path> matching_kestrova_backup_root(const std::filesystem::path& path,
                                                                   ReceiverSession& state);

bool is_allowed_kestrova_path(const std::filesystem::path& path, ReceiverSession& state);

// Remembers the summary's `backup_root` when it is the canonical default backup root, or a
// folder with a trusted name holding the legacy index file. Anything else is ignored.
void remember_backup_root_from_summary(ReceiverSession& state, const nlohmann::json& summary);

// The name rule of a trusted root: the last component's ASCII letters and digits, lower-cased,
// are at least 8 long, start with "kestrova" and contain "library". "Kestrova Library" and
// "kestrova-library-2" pass; "My Kestrova Library" and "Kestrova Photos" do not. A name that is
// not valid UTF-8 counts as empty.
bool is_trusted_kestrova_backup_root(const std::filesystem::path& folder);

// Whether `path` equals `root` or lies below it, compared component by component (lexically).
bool path_is_within(const std::filesystem::path& path, const std::filesystem::path& root);

}  // namespace kestrova::desktop
