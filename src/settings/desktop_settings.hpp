#pragma once
// The desktop's one configuration record and its file "desktop-settings.json".
//
// Nothing is cached: every user reads the file again, and every read repairs and pins the record
// (normalize_desktop_settings). A read-change-write of the file holds DESKTOP_SETTINGS_WRITE_LOCK
// from the read to the end of the write so no concurrent writer's change is lost; readers take no
// lock, since a write ends in one atomic rename.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/backup_volume.hpp"
#include "common/json_record.hpp"
#include "common/poisonable.hpp"
#include "common/result.hpp"

namespace kestrova::settings {

inline constexpr std::string_view DEFAULT_ARCHIVE_RULE = "yyyy-mm";
inline constexpr std::string_view DEFAULT_RETRY_POLICY = "balanced";
inline constexpr std::string_view DEFAULT_BANDWIDTH_POLICY = "auto";
inline constexpr std::string_view DEFAULT_BACKUP_SPACE_NAME = "Kestrova Backup Space";

std::string default_archive_rule();
std::string default_retry_policy();
std::string default_bandwidth_policy();

// One configured backup folder. The member initializers are the values a JSON form takes when
// it lacks the key.
struct BackupSpace {
    std::string id;
    std::string name;
    std::string path;
    // The volume that held the folder when the space was saved; none: not pinned to a volume.
    std::optional<backup_volume::VolumeUuid> volume_uuid;
    std::string created_at;  // decimal Unix seconds
    std::string updated_at;

    bool operator==(const BackupSpace&) const = default;
};

constexpr auto json_record(std::type_identity<BackupSpace>) {
    using T = BackupSpace;
    using json::field;
    using enum json::Presence;
    return json::record<T>("BackupSpace",
                           field("id", &T::id, defaulted),
                           field("name", &T::name, defaulted),
                           field("path", &T::path, defaulted),
                           field("volume_uuid", &T::volume_uuid, defaulted, json::Absent::omit),
                           field("created_at", &T::created_at, defaulted),
                           field("updated_at", &T::updated_at, defaulted));
}

// The member initializers are the values a JSON form takes when it lacks the key; they equal
// DesktopSettings::defaults() in every field but backup_root (empty here, the recommended root
// there).
struct DesktopSettings {
    std::string backup_root;
    bool backup_root_confirmed = false;
    std::vector<BackupSpace> backup_spaces;  // the first is the primary one
    bool launch_at_login = true;
    bool launch_at_login_configured = false;
    bool start_receiver_on_open = true;
    bool keep_receiver_available_from_tray = true;
    bool warn_before_sleep_interrupts = true;
    bool show_platform_permission_hints = true;
    uint8_t transfer_parallelism = 6;
    std::string retry_policy{DEFAULT_RETRY_POLICY};
    std::string bandwidth_policy{DEFAULT_BANDWIDTH_POLICY};
    std::string archive_rule{DEFAULT_ARCHIVE_RULE};
    bool hide_kestrova_metadata = true;
    uint32_t diagnostics_retention_days = 1;

    bool operator==(const DesktopSettings&) const = default;

    // The record of a machine without a settings file: the recommended backup root (as text,
    // invalid UTF-8 replaced by U+FFFD), unconfirmed, no spaces.
    static DesktopSettings defaults();

    // The `settings` argument of the save command, read by the rules of the file form. The
    // reader's error text, unchanged; the command layer wraps it.
    static Result<DesktopSettings> from_command(const nlohmann::json& value);
};

constexpr auto json_record(std::type_identity<DesktopSettings>) {
    using T = DesktopSettings;
    using json::field;
    using enum json::Presence;
    return json::record<T>("DesktopSettings",
                           field("backup_root", &T::backup_root, defaulted),
                           field("backup_root_confirmed", &T::backup_root_confirmed, defaulted),
                           field("backup_spaces", &T::backup_spaces, defaulted),
                           field("launch_at_login", &T::launch_at_login, defaulted),
                           field("launch_at_login_configured", &T::launch_at_login_configured, defaulted),
                           field("start_receiver_on_open", &T::start_receiver_on_open, defaulted),
                           field("keep_receiver_available_from_tray", &T::keep_receiver_available_from_tray,
                                 defaulted),
                           field("warn_before_sleep_interrupts", &T::warn_before_sleep_interrupts, defaulted),
                           field("show_platform_permission_hints", &T::show_platform_permission_hints,
                                 defaulted),
                           field("transfer_parallelism", &T::transfer_parallelism, defaulted),
                           field("retry_policy", &T::retry_policy, defaulted),
                           field("bandwidth_policy", &T::bandwidth_policy, defaulted),
                           field("archive_rule", &T::archive_rule, defaulted),
                           field("hide_kestrova_metadata", &T::hide_kestrova_metadata, defaulted),
                           field("diagnostics_retention_days", &T::diagnostics_retention_days, defaulted));
}

// Held by every read-change-write of the settings file, from the read to the end of the write.
// Poisoned, the caller fails with DESKTOP_SETTINGS_WRITE_LOCK_FAILED.
extern PoisonableMutex DESKTOP_SETTINGS_WRITE_LOCK;
inline constexpr std::string_view DESKTOP_SETTINGS_WRITE_LOCK_FAILED = "desktop settings write lock failed";

// $HOME/Pictures/Kestrova Library; "." stands in for an unset HOME, and a HOME set but empty
// makes the path relative as well.
std::filesystem::path recommended_backup_root();
// The recommended backup root, "settings", "desktop-settings.json", whatever folder is configured.
std::filesystem::path settings_file_path();
// The confirmed backup root (trimmed) of the current settings, else the recommended one.
std::filesystem::path default_backup_root();

// Hex of the first 6 bytes of the SHA-256 of the trimmed text: "/Volumes/Backup/Photos" gives
// "16d6d5702390". The same folder spelt differently gets another id.
std::string stable_path_id(std::string_view path);
// The last normal component of the trimmed path, itself trimmed; "Kestrova Backup Space" for a
// root, a path ending in "..", or nothing usable.
std::string backup_space_name_from_path(std::string_view path);

// Repairs and pins a record: trims, drops spaces without a path, gives the rest ids, names and
// times, turns a pre-spaces record (a confirmed root, no spaces) into one "legacy-…" space, keeps
// backup_root equal to the first space's path, and forces the fixed fields. Never fails and
// never looks at the disk; normalizing a normalized record changes nothing.
DesktopSettings normalize_desktop_settings(DesktopSettings settings);

// The JSON forms: the settings file is pretty-printed (no final newline), command results are
// compact; both in declaration order, `volume_uuid` left out when absent.
std::string desktop_settings_file_text(const DesktopSettings& settings);
std::string desktop_settings_compact_text(const DesktopSettings& settings);
// The command result as an untyped value (object keys then in ascending byte order).
nlohmann::json desktop_settings_value(const DesktopSettings& settings);
// Reads one JSON value of the record (object or array form); only white space may follow.
Result<DesktopSettings> parse_desktop_settings(std::string_view text);

// A missing file gives DesktopSettings::defaults() as it is; otherwise the parsed record,
// normalized. Errors: "unable to read desktop settings: {}" (the system's text, or "stream did
// not contain valid UTF-8"), "unable to parse desktop settings: {}" (with line and column).
Result<DesktopSettings> read_desktop_settings_from_path(const std::filesystem::path& path);
// The settings file, or the defaults after the line
// "[Kestrova Desktop] unable to read desktop settings: {}" on standard error.
DesktopSettings read_desktop_settings();

// The body of the `desktop_settings` command: the settings file read now (the command answers
// it in its compact form); without a file, the defaults. Unlike read_desktop_settings there is
// no fallback: a read or parse error is the command's failure.
Result<DesktopSettings> desktop_settings();

// The command's answer when its blocking task fails to complete:
// "unable to read desktop settings: {}" with the task's error.
std::string desktop_settings_task_failure(std::string_view task_error);

// Writes the record exactly as given (callers pass a normalized one) to settings_file_path,
// creating its folder. Errors: "unable to create settings folder: {}", "unable to write desktop
// settings: {}"; a failed write leaves the previous file as it was.
Status write_desktop_settings(const DesktopSettings& settings);
// The same, to a settings file of the caller's choosing.
Status write_desktop_settings_to_path(const DesktopSettings& settings, const std::filesystem::path& path);

inline constexpr std::string_view BACKUP_SPACE_NOT_CONFIGURED = "backup space is not configured";

// The first space of `settings` whose id equals `space_id` trimmed of surrounding white space;
// the stored id is compared as it is. Error: "backup space is not configured".
Result<BackupSpace> backup_space_by_id(const DesktopSettings& settings, std::string_view space_id);

// The same over read_desktop_settings(), so an unreadable settings file counts as one without
// spaces.
Result<BackupSpace> backup_space_by_id(std::string_view space_id);

// A configured space is available when its folder is an existing directory (links followed) and
// it is unpinned or lies on exactly its recorded volume; an identity failure counts as
// unavailable. Error: backup_volume::BACKUP_FOLDER_UNAVAILABLE_MESSAGE.
Status require_available_backup_space(const BackupSpace& space);
// The first space decides; without spaces, an unconfirmed root passes and a confirmed one must
// be an existing directory.
Status require_available_configured_root(const DesktopSettings& settings);

}  // namespace kestrova::settings
