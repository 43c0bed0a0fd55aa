/*
 * Builds the desktop's status in stages, each returning early with what is known so far. An
 * unconfirmed backup root ends it at once; a session without a token is answered from the cache
 * file, or from defaults when no cache can be read; a session with a token asks the receiver for
 * its health and then its library summary. Failures are reported as text in `receiver_state`, not
 * as errors. A run that gets through both requests rewrites the cache that later runs without a
 * token read. The session lock is released before any request is sent.
 */
#include "desktop/status/desktop_status.hpp"

#include <fcntl.h>

#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/fault_injection.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "desktop/receivers/allowed_roots.hpp"
#include "desktop/receivers/receiver_client.hpp"
#include "settings/desktop_settings.hpp"

namespace kestrova::desktop {

using settings::default_backup_root;
using settings::DesktopSettings;
using settings::read_desktop_settings;
using settings::recommended_backup_root;

namespace fs = std::filesystem;

namespace {

constexpr std::string_view CHOOSE_BACKUP_DIRECTORY = "Choose backup directory";
constexpr uint16_t DEFAULT_RECEIVER_PORT = 8765;

std::string loopback_default_url() { return fmt::format("https://127.0.0.1:{}", DEFAULT_RECEIVER_PORT); }

// A non-negative JSON integer no larger than `max`; anything else (negative, fractional, text,
// too large) counts as 0.
uint64_t summary_count(const nlohmann::json& summary, std::string_view key, uint64_t max) {
    if (!summary.is_object()) return 0;
    const auto it = summary.find(key);
    if (it == summary.end()) return 0;
    // Tested before is_number_integer(), which is true for unsigned values too: a count above the
    // int64_t range would otherwise be read as a signed number and lost.
    if (it->is_number_unsigned()) {
        const auto value = it->get<uint64_t>();
        // Out of range gives 0, not `max`: with the uint32_t limit, 4294967296 becomes 0. This
        // keeps the callers' narrowing casts from wrapping.
        return value <= max ? value : 0;
    }
    if (it->is_number_integer()) {
        const auto value = it->get<int64_t>();
        // The sign is tested before the cast, since -1 would become 18446744073709551615 and pass
        // when `max` is the uint64_t limit.
        return value >= 0 && static_cast<uint64_t>(value) <= max ? static_cast<uint64_t>(value) : 0;
    }
    // A float ends here even when it is whole, so 5.0 counts as 0.
    return 0;
}

// The trimmed text when the key holds a string that is not blank.
std::optional<std::string> summary_text(const nlohmann::json& summary, std::string_view key) {
    if (!summary.is_object()) return std::nullopt;
    const auto it = summary.find(key);
    if (it == summary.end() || !it->is_string()) return std::nullopt;
    const std::string_view text = trim(it->get_ref<const std::string&>());
    if (text.empty()) return std::nullopt;
    return std::string(text);
}

}  // namespace

// Overwrites five fields whatever the summary holds: a missing or unusable count becomes 0 and a
// missing upload time becomes none, so earlier values don't survive. Only the backup root has
// another fallback.
void apply_library_summary(DesktopStatus& status, const nlohmann::json& summary) {
    status.backup_root = summary_text(summary, "backup_root").value_or(display_path(default_backup_root()));
    status.verified_resources =
        static_cast<uint32_t>(summary_count(summary, "verified_resources", std::numeric_limits<uint32_t>::max()));
    status.verified_bytes = summary_count(summary, "verified_bytes", std::numeric_limits<uint64_t>::max());
    status.paired_devices =
        static_cast<uint32_t>(summary_count(summary, "device_count", std::numeric_limits<uint32_t>::max()));
    status.last_upload_at = summary_text(summary, "latest_upload_at");
}

// Built on the recommended root, not on the default_backup_root() that the status reports.
fs::path status_cache_file_path() { return recommended_backup_root() / "settings" / STATUS_CACHE_FILE_NAME; }

// A missing, unreadable or unparsable file all give nullopt, so the caller can't tell them apart
// and treats each as having no cache.
std::optional<DesktopStatusCache> read_desktop_status_cache() {
    auto text = sys::read_text_file(status_cache_file_path());
    if (!text) return std::nullopt;
    auto cache = json::read<DesktopStatusCache>(*text);
    if (!cache) return std::nullopt;
    return std::move(*cache);
}

Status write_desktop_status_cache(const DesktopStatus& status) {
    const fs::path path = status_cache_file_path();
    // O_CREAT below makes only the file, so its folder has to exist first.
    if (auto made = sys::create_directories(path.parent_path(), 0777); !made) {
        return fail(fmt::format("unable to create status cache folder: {}", made.error().text()));
    }
    const DesktopStatusCache cache{
        .desktop_name = status.desktop_name,
        .backup_root = status.backup_root,
        .receiver_state = status.receiver_state,
        .receiver_url = status.receiver_url,
        .verified_resources = status.verified_resources,
        .verified_bytes = status.verified_bytes,
        .paired_devices = status.paired_devices,
        .last_upload_at = status.last_upload_at,
        .cached_at = unix_timestamp_string(),
    };
    // Lets the text be used below without an error check; a field that can fail to serialize would
    // stop the build here.
    static_assert(!json::is_fallible<DesktopStatusCache>, "the cache record always serializes");
    const std::string text = json::write_pretty(cache);
    auto file = sys::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (!file) return fail(fmt::format("unable to write desktop status cache: {}", file.error().text()));
    if (auto written = sys::write_all(file->get(), text); !written) {
        return fail(fmt::format("unable to write desktop status cache: {}", written.error().text()));
    }
    // Closed explicitly because some file systems report a failed write only at this point.
    if (auto closed = file->close(); !closed) {
        return fail(fmt::format("unable to write desktop status cache: {}", closed.error().text()));
    }
    return {};
}

DesktopStatus desktop_status(ReceiverSession& state) {
    const DesktopSettings settings = read_desktop_settings();
    if (!settings.backup_root_confirmed) {
        return DesktopStatus{
            .backup_root = display_path(recommended_backup_root()),
            .receiver_state = std::string(CHOOSE_BACKUP_DIRECTORY),
            .receiver_url = loopback_default_url(),
        };
    }

    std::optional<std::string> base_url;
    std::optional<std::string> token;
    // A lock that can't be taken leaves both values empty, which is then handled like a session
    // without a token.
    if (auto held = state.lock()) {
        base_url = (**held).base_url;
        token = (**held).token;
    }

    if (!token) {
        if (auto cache = read_desktop_status_cache()) {
            // The cached figures are kept but the cached `receiver_state` is not, as it describes
            // an earlier connection.
            return DesktopStatus{
                .desktop_name = std::move(cache->desktop_name),
                .backup_root = std::move(cache->backup_root),
                .receiver_state = std::string(PAIR_IN_SETTINGS),
                .receiver_url = std::move(cache->receiver_url),
                .verified_resources = cache->verified_resources,
                .verified_bytes = cache->verified_bytes,
                .paired_devices = cache->paired_devices,
                .last_upload_at = std::move(cache->last_upload_at),
                .cache_state = "cached",
                .cached_at = std::move(cache->cached_at),
            };
        }
    }

    DesktopStatus status{
        .backup_root = display_path(default_backup_root()),
        .receiver_state = std::string(PAIR_IN_SETTINGS),
        .receiver_url = base_url.value_or(loopback_default_url()),
    };
    // Reached without a token only when no cache could be read.
    if (!token) return status;

    // Asked first and without the token, so an unreachable receiver is told apart from a summary
    // request that fails.
    auto health = get_json<ReceiverHealthResponse>(status.receiver_url, "/health");
    if (!health) {
        // The cache is neither read nor rewritten on this path, so the last good figures stay on
        // disk.
        status.receiver_state = fmt::format("Receiver unavailable: {}", health.error());
        return status;
    }
    status.receiver_state = fmt::format("{}: {}", health->status, health->service);

    auto summary = get_json_with_token(status.receiver_url, "/api/v1/library/summary", *token);
    if (!summary) {
        // Replaces the health text set just above, so the state shows the later failure.
        status.receiver_state = fmt::format("Library summary unavailable: {}", summary.error());
        return status;
    }
    if (summary->is_object()) {
        remember_backup_root_from_summary(state, *summary);
        apply_library_summary(status, *summary);
    }
    // The cache only spares the dashboard a blank line; failing to keep it changes nothing.
    (void)write_desktop_status_cache(status);
    return status;
}

}  // namespace kestrova::desktop
