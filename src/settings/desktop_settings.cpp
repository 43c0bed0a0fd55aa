/*
 * Loads, repairs, saves and queries the desktop settings record. A read goes from file text
 * through the strict parser to normalize_desktop_settings, so callers get a repaired record, or
 * plain defaults when the file does not exist. Writing does not normalize, and neither do the
 * parser or from_command, so a record from a command has to be normalized before it is saved. The
 * lookup and availability functions work on a record already in memory or read the file again.
 */
#include "settings/desktop_settings.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/atomic_text_write.hpp"
#include "common/digest.hpp"
#include "common/fault_injection.hpp"
#include "common/io_error.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "common/utf8.hpp"

namespace kestrova::settings {

// The read and write functions in this file do not take this lock themselves, so code that changes
// a setting must hold it around both calls.
PoisonableMutex DESKTOP_SETTINGS_WRITE_LOCK;

namespace {

constexpr std::string_view SETTINGS_FOLDER = "settings";
constexpr std::string_view SETTINGS_FILE_NAME = "desktop-settings.json";

bool is_blank(std::string_view text) { return trim(text).empty(); }

bool is_existing_directory(const std::filesystem::path& path) {
    // A system call ends the path at the first NUL, so "/a" followed by NUL and "b" would test
    // "/a" instead.
    if (sys::has_nul(path)) return false;
    std::error_code ec;
    return std::filesystem::is_directory(path, ec);
}

// " YYYY " becomes "yyyy"; an unknown rule such as "weekly" becomes "yyyy-mm".
std::string normalized_archive_rule(std::string_view rule) {
    std::string lowered = ascii_lowercase(trim(rule));
    if (lowered == "yyyy" || lowered == "flat" || lowered == "yyyy-mm") return lowered;
    return std::string(DEFAULT_ARCHIVE_RULE);
}

}  // namespace

std::string default_archive_rule() { return std::string(DEFAULT_ARCHIVE_RULE); }
std::string default_retry_policy() { return std::string(DEFAULT_RETRY_POLICY); }
std::string default_bandwidth_policy() { return std::string(DEFAULT_BANDWIDTH_POLICY); }

DesktopSettings DesktopSettings::defaults() {
    DesktopSettings settings;
    // A Linux path may hold any bytes, while the JSON form needs valid UTF-8.
    settings.backup_root = lossy_utf8(recommended_backup_root().native());
    return settings;
}

Result<DesktopSettings> DesktopSettings::from_command(const nlohmann::json& value) {
    // The strict reader works on text; the command layer hands over a parsed value. Its strings
    // came from a JSON text, but one built in code could hold invalid UTF-8, which dump refuses.
    std::string text;
    try {
        text = value.dump();
    } catch (const nlohmann::json::exception& error) {
        return fail(error.what());
    }
    return parse_desktop_settings(text);
}

std::filesystem::path recommended_backup_root() {
    const char* home = std::getenv("HOME");
    const std::filesystem::path base = home ? std::filesystem::path(home) : std::filesystem::path(".");
    return base / "Pictures" / "Kestrova Library";
}

// Must not depend on the configured root: that value is stored in this very file, and
// default_backup_root reads the file, so using it here would recurse without end.
std::filesystem::path settings_file_path() {
    return recommended_backup_root() / SETTINGS_FOLDER / SETTINGS_FILE_NAME;
}

std::filesystem::path default_backup_root() {
    const auto settings = read_desktop_settings();
    const auto root = trim(settings.backup_root);
    if (settings.backup_root_confirmed && !root.empty()) return std::filesystem::path(std::string(root));
    return recommended_backup_root();
}

std::string stable_path_id(std::string_view path) {
    return sha256_hex(trim(path)).substr(0, 12);
}

// "/mnt/photos/./" splits into "", "mnt", "photos", "." and "", which leaves "photos". The text is
// not resolved, so "/mnt/photos/.." gives the default name rather than "mnt".
std::string backup_space_name_from_path(std::string_view path) {
    const std::string_view trimmed = trim(path);
    // The last component that is neither empty (repeated or trailing separators) nor ".".
    std::string_view last;
    size_t start = 0;
    // start may equal the size after a trailing separator; that yields one last empty piece, and
    // the next step goes past the end and stops the loop.
    while (start <= trimmed.size()) {
        size_t end = trimmed.find('/', start);
        if (end == std::string_view::npos) end = trimmed.size();
        const auto piece = trimmed.substr(start, end - start);
        if (!piece.empty() && piece != ".") last = piece;
        start = end + 1;
    }
    if (last.empty() || last == "..") return std::string(DEFAULT_BACKUP_SPACE_NAME);
    const auto name = trim(last);
    // A component made only of white space, as in "/mnt/ /", passes the loop but is empty once
    // trimmed.
    if (name.empty()) return std::string(DEFAULT_BACKUP_SPACE_NAME);
    return std::string(name);
}

// The order matters: the root is trimmed before the old-record test, spaces are filtered before
// the list is tested for being empty, and the root is taken from the first space only when the
// list is final. Ids are not checked for duplicates.
DesktopSettings normalize_desktop_settings(DesktopSettings settings) {
    settings.keep_receiver_available_from_tray = true;
    settings.backup_root = std::string(trim(settings.backup_root));
    // An empty root cannot count as confirmed, or the old-record step below would have no path to
    // work with.
    if (settings.backup_root.empty()) settings.backup_root_confirmed = false;

    // Taken once, so all times filled in by this loop are equal.
    const std::string now = unix_timestamp_string();
    std::vector<BackupSpace> kept;
    kept.reserve(settings.backup_spaces.size());
    // The position counts removed spaces too, so a generated id does not shift when a blank
    // entry before it is dropped.
    size_t position = 0;
    for (auto& space : settings.backup_spaces) {
        ++position;
        space.path = std::string(trim(space.path));
        if (space.path.empty()) continue;
        space.id = std::string(trim(space.id));
        // With a blank-path entry first and "/data" second, the id of "/data" ends in "-2". The
        // path hash alone would give two entries for the same folder the same id.
        if (space.id.empty()) space.id = fmt::format("space-{}-{}", stable_path_id(space.path), position);
        space.name = std::string(trim(space.name));
        if (space.name.empty()) space.name = backup_space_name_from_path(space.path);
        // Non-blank times are kept exactly as stored, not trimmed.
        if (is_blank(space.created_at)) space.created_at = now;
        if (is_blank(space.updated_at)) space.updated_at = now;
        kept.push_back(std::move(space));
    }
    settings.backup_spaces = std::move(kept);

    // A record from before backup spaces existed: its confirmed root becomes the one space.
    if (settings.backup_spaces.empty() && settings.backup_root_confirmed && !settings.backup_root.empty()) {
        const std::string created = unix_timestamp_string();
        // The id depends on the path alone, so repeated reads of an old file that has not been
        // saved again give the same id, although the times are new on each read.
        settings.backup_spaces.push_back(BackupSpace{
            .id = fmt::format("legacy-{}", stable_path_id(settings.backup_root)),
            .name = backup_space_name_from_path(settings.backup_root),
            .path = settings.backup_root,
            .volume_uuid = std::nullopt,
            .created_at = created,
            .updated_at = created,
        });
    }

    // From here on the root is confirmed exactly when a space exists. With a stored root "/old"
    // and a first space at "/mnt/a", the root becomes "/mnt/a"; without spaces, the root text is
    // kept but stays unconfirmed.
    if (!settings.backup_spaces.empty()) {
        settings.backup_root = settings.backup_spaces.front().path;
        settings.backup_root_confirmed = true;
    } else {
        settings.backup_root_confirmed = false;
    }

    // Stored values of these fields are overwritten whatever they were; only archive_rule keeps a
    // choice, among its three known values. A new setting that users may change must not be pinned
    // here.
    settings.transfer_parallelism = 6;
    settings.retry_policy = default_retry_policy();
    settings.bandwidth_policy = default_bandwidth_policy();
    settings.archive_rule = normalized_archive_rule(settings.archive_rule);
    settings.show_platform_permission_hints = true;
    settings.hide_kestrova_metadata = true;
    settings.diagnostics_retention_days = 1;
    return settings;
}

std::string desktop_settings_file_text(const DesktopSettings& settings) { return json::write_pretty(settings); }

std::string desktop_settings_compact_text(const DesktopSettings& settings) { return json::write(settings); }

nlohmann::json desktop_settings_value(const DesktopSettings& settings) { return json::to_value(settings); }

Result<DesktopSettings> parse_desktop_settings(std::string_view text) { return json::read<DesktopSettings>(text); }

Result<DesktopSettings> read_desktop_settings_from_path(const std::filesystem::path& path) {
    auto text = sys::read_text_file(path);
    if (!text) {
        // Only a missing file counts as a first start. Other failures, such as denied permission,
        // are reported, so that existing settings are not mistaken for absent ones.
        if (text.error().kind == IoErrorKind::NotFound) return DesktopSettings::defaults();
        return fail(fmt::format("unable to read desktop settings: {}", text.error().text()));
    }
    auto parsed = parse_desktop_settings(*text);
    if (!parsed) return fail(fmt::format("unable to parse desktop settings: {}", parsed.error()));
    return normalize_desktop_settings(std::move(*parsed));
}

DesktopSettings read_desktop_settings() {
    auto settings = read_desktop_settings_from_path(settings_file_path());
    if (settings) return std::move(*settings);
    const std::string line = fmt::format("[Kestrova Desktop] unable to read desktop settings: {}\n", settings.error());
    std::fputs(line.c_str(), stderr);
    // This record has no spaces. Saving a change based on it would replace the configured ones,
    // whereas desktop_settings reports the error instead.
    return DesktopSettings::defaults();
}

Result<DesktopSettings> desktop_settings() { return read_desktop_settings_from_path(settings_file_path()); }

std::string desktop_settings_task_failure(std::string_view task_error) {
    return fmt::format("unable to read desktop settings: {}", task_error);
}

Status write_desktop_settings(const DesktopSettings& settings) {
    return write_desktop_settings_to_path(settings, settings_file_path());
}

Status write_desktop_settings_to_path(const DesktopSettings& settings, const std::filesystem::path& path) {
    // On a first save the settings folder may not exist yet, and the file cannot be written
    // without it.
    if (auto made = sys::create_directories(path.parent_path(), 0777); !made) {
        return fail(fmt::format("unable to create settings folder: {}", made.error().text()));
    }
    // Every field is plain text, numbers or booleans: serializing cannot fail.
    const std::string text = desktop_settings_file_text(settings);
    if (auto written = write_text_atomically(path, text); !written) {
        return fail(fmt::format("unable to write desktop settings: {}", written.error().text()));
    }
    return {};
}

Result<BackupSpace> backup_space_by_id(const DesktopSettings& settings, std::string_view space_id) {
    const std::string_view wanted = trim(space_id);
    for (const BackupSpace& space : settings.backup_spaces) {
        // With duplicate ids the earliest space wins. The copy stays valid after the record it
        // came from is gone.
        if (space.id == wanted) return space;
    }
    return fail(std::string(BACKUP_SPACE_NOT_CONFIGURED));
}

Result<BackupSpace> backup_space_by_id(std::string_view space_id) {
    return backup_space_by_id(read_desktop_settings(), space_id);
}

Status require_available_backup_space(const BackupSpace& space) {
    if (!backup_volume::is_backup_folder_available(std::filesystem::path(space.path), space.volume_uuid)) {
        return fail(std::string(backup_volume::BACKUP_FOLDER_UNAVAILABLE_MESSAGE));
    }
    return {};
}

// Later spaces are not looked at, so an unplugged second disk does not fail this check.
Status require_available_configured_root(const DesktopSettings& settings) {
    if (!settings.backup_spaces.empty()) return require_available_backup_space(settings.backup_spaces.front());
    // Nothing has been chosen yet, so there is no folder whose absence could be an error.
    if (!settings.backup_root_confirmed) return {};
    // Reached only for a record that was not normalized, since normalizing turns a confirmed root
    // into a space or clears the flag. No volume is recorded for such a root, so only the folder's
    // existence is tested.
    if (!is_existing_directory(std::filesystem::path(std::string(trim(settings.backup_root))))) {
        return fail(std::string(backup_volume::BACKUP_FOLDER_UNAVAILABLE_MESSAGE));
    }
    return {};
}

}  // namespace kestrova::settings
