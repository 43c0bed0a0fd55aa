/*
 * Turns a pairing code and a wished name into a new folder and a matching entry in the desktop
 * settings. The pairing state and the code are checked first, then the name, and under the
 * settings lock the place, the volume and duplicates. The folder is made only after all of these,
 * and the settings are written last, so a failed write has just one empty folder to take back.
 * Each refusal carries a status, a message and, in most cases, a code the phone can act on.
 */
#include "native_receiver/server/backup_space_routes.hpp"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <system_error>

#include <fmt/format.h>
#include <sys/stat.h>

#include "common/digest.hpp"
#include "common/io_error.hpp"
#include "common/receiver_time.hpp"
#include "common/storage_error.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "settings/desktop_settings.hpp"
#include "native_receiver/pairing/pairing_credentials.hpp"
#include "native_receiver/pairing/pairing_request.hpp"

namespace kestrova::native_receiver {

using settings::BackupSpace;
using settings::DESKTOP_SETTINGS_WRITE_LOCK;
using settings::DesktopSettings;
using settings::normalize_desktop_settings;
using settings::read_desktop_settings_from_path;
using settings::settings_file_path;
using settings::write_desktop_settings_to_path;

namespace fs = std::filesystem;
namespace {

// CREATE_FAILED answers when no parent folder is available or mkdir fails, PERSIST_FAILED when the
// settings cannot be locked, read or written.
constexpr std::string_view CREATE_FAILED = "backup_space_create_failed";
constexpr std::string_view PERSIST_FAILED = "backup_space_persist_failed";

HttpError coded(std::uint16_t status, std::string message, std::string_view code) {
    return HttpError{status, std::move(message), std::string(code)};
}

HttpError space_exists() { return coded(409, "backup space already exists", "backup_space_exists"); }

// An empty result needs no error path of its own: an empty code is then handled as a wrong one,
// and an empty name is refused as invalid.
std::string text_member(const nlohmann::json& body, std::string_view key) {
    if (!body.is_object()) return {};
    const auto found = body.find(key);
    if (found == body.end() || !found->is_string()) return {};
    return found->get<std::string>();
}

// The code point starting at byte i of valid UTF-8 and its length.
std::pair<char32_t, std::size_t> code_point_at(std::string_view text, std::size_t i) {
    // Where char is signed, a byte from 0x80 up is negative and would pass the ASCII test below
    // without this cast.
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) return {byte, 1};
    const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : 2;
    // Keeps the payload bits of the lead byte. For C3 A9 the length is 2 and the mask 0x1F, which
    // leaves 3; the loop then makes (3 << 6) | 0x29 = 0xE9.
    char32_t value = byte & (0x7F >> length);
    // The size test keeps a sequence cut off at the end from being read past the text.
    for (std::size_t k = 1; k < length && i + k < text.size(); ++k) {
        value = (value << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    return {value, length};
}

// C0, DEL and C1: a folder name with them is unreadable in every file manager and log.
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// `inner` is `outer` or lies below it, compared component by component.
bool lies_within(const fs::path& inner, const fs::path& outer) {
    // True when outer runs out first. /a/b holds /a/b/c, but not /a/bc, which a comparison of
    // plain text prefixes would accept.
    return std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end()).first == outer.end();
}

// The folder beside the backup folder that holds new spaces, unless it lies in a configured
// space (a space inside another would see the other's files as its own).
std::optional<fs::path> parent_outside_spaces(const fs::path& backup_root, const DesktopSettings& settings) {
    std::error_code ec;
    // Root and spaces are both resolved, so a symbolic link cannot hide that one contains the
    // other.
    const fs::path root = fs::canonical(backup_root, ec);
    if (ec || !fs::is_directory(root, ec)) return std::nullopt;
    if (!root.has_relative_path()) return std::nullopt;  // the file-system root has no parent
    fs::path parent = root.parent_path();
    for (const auto& space : settings.backup_spaces) {
        const fs::path space_path = fs::canonical(space.path, ec);
        // A space whose folder cannot be resolved, for instance because it is gone, does not block
        // a new one.
        if (ec) continue;
        // With the backup root at /data/backup the parent is /data: a space at /data/backup is no
        // obstacle, one at /data or / is.
        if (lies_within(parent, space_path)) return std::nullopt;
    }
    return parent;
}

// "space-" and the first 8 bytes of SHA-256("{path}|{unix seconds}") in hex.
std::string new_space_id(std::string_view path_text, std::uint64_t now) {
    // The time is hashed too, so a space made again at the same path in a later second gets
    // another id.
    return "space-" + sha256_hex(fmt::format("{}|{}", path_text, now)).substr(0, 16);
}

// A wrong or missing code; the 12th in a row replaces the code and locks pairing.
HttpError wrong_code(NativeReceiverCore& core) {
    // Stops at 65535, since wrapping to 0 would bring the count back under the limit.
    if (core.pairing_failure_count < std::numeric_limits<std::uint16_t>::max()) ++core.pairing_failure_count;
    if (core.pairing_failure_count >= pairing::PAIRING_GLOBAL_FAILURE_LIMIT) {
        if (auto rotated = pairing::rotate_pairing_code(core); !rotated) {
            return HttpError::internal(std::move(rotated.error()));
        }
        core.pairing_locked = true;
    }
    core.append_log("ios_create_backup_space_rejected reason=invalid_pairing_code");
    return coded(401, "pairing code is invalid", "pairing_code_invalid");
}

}  // namespace

std::optional<std::string> valid_backup_space_name(std::string_view name) {
    const std::string_view trimmed = trim(name);
    // Joined to the parent, these would name the parent itself or the folder above it instead of a
    // new one.
    if (trimmed.empty() || trimmed == "." || trimmed == "..") return std::nullopt;
    std::size_t chars = 0;
    for (std::size_t i = 0; i < trimmed.size();) {
        const auto [c, length] = code_point_at(trimmed, i);
        if (c == U'/' || c == U'\\' || is_control(c)) return std::nullopt;
        // Counts code points, not bytes: 80 times "é" is 160 bytes and passes, an 81st is refused.
        if (++chars > BACKUP_SPACE_NAME_MAX_CHARS) return std::nullopt;
        i += length;
    }
    return std::string(trimmed);
}

HttpResult<nlohmann::json> create_backup_space_from_ios(NativeReceiverCore& core, const nlohmann::json& body) {
    // The pairing checks, as strict as the pairing request's.
    if (auto renewed = pairing::renew_expired_pairing_code(core); !renewed) {
        return http_fail(HttpError::internal(std::move(renewed.error())));
    }
    // A locked receiver answers before the code is compared, so further attempts neither count nor
    // learn whether they were right.
    if (core.pairing_locked) return http_fail(coded(429, "too many pairing attempts", "pairing_rate_limited"));
    if (!pairing::has_pairing_invitation(core)) return http_fail(HttpError::not_found("no active pairing invitation"));
    const std::string sent_code = text_member(body, "pairing_code");
    // A view into sent_code, which has to stay alive as long as it is used.
    const std::string_view code = trim(sent_code);
    // Without the test for empty, a body lacking a code would match an empty pairing_code.
    if (code.empty() || code != core.pairing_code) return http_fail(wrong_code(core));

    const std::string requested = text_member(body, "name");
    const auto name = valid_backup_space_name(requested);
    // JSON text is valid UTF-8, so only the rules above can refuse it.
    if (!name) return http_fail(coded(400, "invalid backup space name", "invalid_space_name"));

    // Held across the read, the append and the write: a change saved by another holder in between
    // would otherwise be overwritten.
    auto settings_lock = DESKTOP_SETTINGS_WRITE_LOCK.lock();
    if (!settings_lock) return http_fail(coded(500, "desktop settings write lock failed", PERSIST_FAILED));

    const fs::path settings_path = settings_file_path();
    auto settings = read_desktop_settings_from_path(settings_path);
    if (!settings) return http_fail(coded(500, std::move(settings.error()), PERSIST_FAILED));

    const auto parent = parent_outside_spaces(core.backup_root, *settings);
    if (!parent) {
        return http_fail(coded(500, "no available parent directory outside the existing backup spaces", CREATE_FAILED));
    }
    // Done before the folder is made, so a refusal leaves nothing to undo.
    if (auto available = require_backup_volume(*parent, core.backup_volume_uuid); !available) {
        return http_fail(std::move(available.error()));
    }

    const fs::path folder = *parent / *name;
    // This one text is compared with the configured paths, hashed into the id, stored and sent
    // back.
    const std::string path_text = display_path(folder);
    // Any entry counts, a dangling link too; a failed look is left to the creation to report.
    std::error_code ec;
    if (fs::exists(fs::symlink_status(folder, ec)) && !ec) return http_fail(space_exists());
    // Settings may still list a folder that is no longer on disk, which the look above cannot
    // notice.
    for (const auto& space : settings->backup_spaces) {
        if (space.path == path_text) return http_fail(space_exists());
    }
    // This call decides: an entry that appeared since the look gives EEXIST and the same answer as
    // one found earlier. The process umask narrows the mode.
    if (::mkdir(folder.c_str(), 0777) != 0) {
        // Saved at once, because later library calls may overwrite errno.
        const int error = errno;
        if (error == EEXIST) return http_fail(space_exists());
        return http_fail(coded(500, fmt::format("unable to create backup space folder: {}", os_error_text(error)),
                               CREATE_FAILED));
    }

    const std::string now = iso8601_now();
    BackupSpace space;
    space.id = new_space_id(path_text, now_secs());
    space.name = *name;
    space.path = path_text;
    space.volume_uuid = core.backup_volume_uuid;
    space.created_at = now;
    space.updated_at = now;
    // Copied before the space is moved into the list, for the log line and the answer.
    const std::string space_id = space.id;
    settings->backup_spaces.push_back(std::move(space));
    // When the write fails, rmdir takes the new folder back, or a retry under the same name would
    // be refused as existing. It removes only an empty directory, so anything put there meanwhile
    // is kept.
    if (auto written = write_desktop_settings_to_path(normalize_desktop_settings(std::move(*settings)), settings_path);
        !written) {
        ::rmdir(folder.c_str());
        return http_fail(coded(500, fmt::format("unable to persist backup space: {}", written.error()), PERSIST_FAILED));
    }

    core.append_log(fmt::format("ios_create_backup_space_created space_id={} name={}", space_id, *name));
    return nlohmann::json{{"name", *name}, {"path", path_text}, {"space_id", space_id}, {"status", "created"}};
}

}  // namespace kestrova::native_receiver
