#pragma once
// The dashboard's one summary line of the desktop: its name, the backup root, the state and
// address of its receiver and the library totals. Built live from the paired receiver's health
// and library summary; without a session token the last live answer is shown from the status
// cache instead, marked as cached.
//
// The cache lives under the recommended backup root whatever root is configured, so it
// survives a change of root and may describe the receiver of an earlier one. It is rewritten in
// place after every fully successful live read; a reader that meets a partly written file
// treats the cache as absent.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/json_record.hpp"
#include "common/result.hpp"
#include "desktop/receivers/backup_space_receivers.hpp"
#include "desktop/receivers/receiver_session.hpp"

namespace kestrova::desktop {

inline constexpr std::string_view STATUS_CACHE_FILE_NAME = "desktop-status-cache.json";
inline constexpr std::string_view PAIR_IN_SETTINGS = "Pair in Settings";

struct DesktopStatus {
    std::string desktop_name{DESKTOP_NAME};
    std::string backup_root;
    std::string receiver_state;
    std::string receiver_url;
    std::string pairing_code;  // always empty
    uint32_t verified_resources = 0;
    uint64_t verified_bytes = 0;
    uint32_t paired_devices = 0;
    std::optional<std::string> last_upload_at;
    std::string cache_state{"live"};    // "live" or "cached"
    std::optional<std::string> cached_at;  // decimal Unix seconds; none when live

    bool operator==(const DesktopStatus&) const = default;
};

constexpr auto json_record(std::type_identity<DesktopStatus>) {
    using T = DesktopStatus;
    using json::field;
    return json::record<T>("DesktopStatus",
                           field("desktop_name", &T::desktop_name),
                           field("backup_root", &T::backup_root),
                           field("receiver_state", &T::receiver_state),
                           field("receiver_url", &T::receiver_url),
                           field("pairing_code", &T::pairing_code),
                           field("verified_resources", &T::verified_resources),
                           field("verified_bytes", &T::verified_bytes),
                           field("paired_devices", &T::paired_devices),
                           field("last_upload_at", &T::last_upload_at),
                           field("cache_state", &T::cache_state),
                           field("cached_at", &T::cached_at));
}

// The status cache file: the status less the pairing code and the cache state.
struct DesktopStatusCache {
    std::string desktop_name;
    std::string backup_root;
    std::string receiver_state;  // stored, never shown again
    std::string receiver_url;
    uint32_t verified_resources = 0;
    uint64_t verified_bytes = 0;
    uint32_t paired_devices = 0;
    std::optional<std::string> last_upload_at;
    std::string cached_at;  // decimal Unix seconds of the write

    bool operator==(const DesktopStatusCache&) const = default;
};

constexpr auto json_record(std::type_identity<DesktopStatusCache>) {
    using T = DesktopStatusCache;
    using json::field;
    using enum json::Presence;
    return json::record<T>("DesktopStatusCache",
                           field("desktop_name", &T::desktop_name),
                           field("backup_root", &T::backup_root),
                           field("receiver_state", &T::receiver_state),
                           field("receiver_url", &T::receiver_url),
                           field("verified_resources", &T::verified_resources),
                           field("verified_bytes", &T::verified_bytes),
                           field("paired_devices", &T::paired_devices),
                           field("last_upload_at", &T::last_upload_at, defaulted),
                           field("cached_at", &T::cached_at));
}

// The library summary's part of a live status: `backup_root` trimmed (else the default backup
// root), `verified_resources`, `verified_bytes`, `device_count` as `paired_devices` (counts only
// from non-negative integers that fit, else 0) and `latest_upload_at` trimmed (else none). A
// summary that is no object gives the defaults.
void apply_library_summary(DesktopStatus& status, const nlohmann::json& summary);

// Never fails: a poisoned session lock, a missing or bad cache, a failing receiver and a failing
// cache write each end in one of its answers. Receiver errors show only inside receiver_state.
DesktopStatus desktop_status(ReceiverSession& state);

// The recommended backup root, "settings", "desktop-status-cache.json".
std::filesystem::path status_cache_file_path();

// None for a missing or unreadable file, text that is not UTF-8, or one that does not read as
// the record (object or array form; unknown keys are skipped).
std::optional<DesktopStatusCache> read_desktop_status_cache();

// Stores the status, stamped with the current Unix seconds, as pretty JSON in place.
// Errors: "unable to create status cache folder: {}", "unable to write desktop status cache: {}".
Status write_desktop_status_cache(const DesktopStatus& status);

}  // namespace kestrova::desktop
