/*
 * Adds up, over the configured spaces, the resources whose transfer is unfinished and was updated
 * recently. Each space is first asked through the count of its store; when that gives no number,
 * the legacy index is read and its records are judged one by one here. A failure on the legacy
 * path becomes 0, so one unreadable space does not hide the uploads of the others.
 */
#include "desktop/status/active_uploads.hpp"

#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/json_record.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "native_receiver/store/legacy_index.hpp"
#include "native_receiver/uploads/upload_status.hpp"

namespace kestrova::desktop {
namespace {

using settings::DesktopSettings;

// A negative, fractional or text value is treated like a missing one.
std::uint64_t unsigned_member(const nlohmann::json& record, std::string_view key, std::uint64_t missing) {
    const auto it = record.find(key);
    if (it == record.end() || !it->is_number_unsigned()) return missing;
    return it->get<std::uint64_t>();
}

bool counts_as_active(const nlohmann::json& record, std::uint64_t now) {
    if (!record.is_object()) return false;
    const auto updated = record.find("updated_at");
    if (updated == record.end() || !updated->is_string()) return false;
    // An unreadable time rules the record out. With a window of 300 and now at 1000, a record from
    // 700 still counts and one from 699 does not; comparing with now first keeps the unsigned
    // subtraction from wrapping.
    const auto at = parse_iso8601_utc_seconds(trim(updated->get_ref<const std::string&>()));
    // A time in the future counts as recent.
    if (!at || (*at < now && now - *at > ACTIVE_UPLOAD_WINDOW_SECONDS)) return false;

    const auto status_member = record.find("status");
    if (status_member == record.end() || !status_member->is_string()) return false;
    const std::string_view status = trim(status_member->get_ref<const std::string&>());
    // Committing counts whatever the byte figures say, since all bytes may have arrived by then.
    if (status == "committing") return true;
    if (status != "uploading" && status != "verifying") return false;
    const auto size_member = record.find("size");
    if (size_member == record.end() || !size_member->is_number_unsigned()) return false;
    // With size 10, a missing received_bytes reads as 0 and counts as active, while 10 received of
    // 10 does not.
    return unsigned_member(record, "received_bytes", 0) < size_member->get<std::uint64_t>();
}

// The fallback for a space without a readable store: the legacy index document.
std::uint64_t legacy_index_count(const std::filesystem::path& backup_root, std::uint64_t now) {
    auto text = native_receiver::read_receiver_index_json(backup_root);
    // A failed read and an absent document both give 0.
    if (!text || !*text) return 0;
    auto document = json::read<nlohmann::json>(**text);
    if (!document || !document->is_object()) return 0;
    const auto resources = document->find("resources");
    if (resources == document->end() || !resources->is_object()) return 0;
    std::uint64_t count = 0;
    for (const auto& record : *resources) {
        if (counts_as_active(record, now)) ++count;
    }
    return count;
}

std::uint64_t space_active_upload_count(std::string_view space_path, std::uint64_t now) {
    const std::string_view trimmed = trim(space_path);
    // A blank path would name the working folder, which is no backup space.
    if (trimmed.empty()) return 0;
    const std::filesystem::path backup_root{std::string(trimmed)};
    // Stops at 0, because for a clock reading below the window the subtraction would wrap to a
    // time far in the future.
    const std::uint64_t cut_off = now > ACTIVE_UPLOAD_WINDOW_SECONDS ? now - ACTIVE_UPLOAD_WINDOW_SECONDS : 0;
    auto counted = native_receiver::uploads::count_recent_active_uploads(backup_root, utc_text_from_unix_seconds(cut_off));
    // A count of 0 is an answer and ends here; only an error or an empty result leads to the
    // legacy index.
    if (counted && *counted) return **counted;
    return legacy_index_count(backup_root, now);
}

// The test subtracts instead of adding, so it cannot overflow itself: with a two below the maximum
// and b at 3, 3 > 2 gives the maximum.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

std::uint64_t active_upload_count_from_settings(const DesktopSettings& settings) {
    std::uint64_t total = 0;
    for (const auto& space : settings.backup_spaces) {
        // Read anew for each space, so that time spent on a slow folder does not shift the window
        // of the next one.
        const std::uint64_t now = unix_seconds_at(std::chrono::system_clock::now());
        total = saturating_add(total, space_active_upload_count(space.path, now));
    }
    return total;
}

std::uint64_t active_upload_count_from_settings_at(const DesktopSettings& settings,
                                                   std::chrono::system_clock::time_point now) {
    // Converted once, so the spaces share one window and the result can be repeated for a given
    // time.
    const std::uint64_t seconds = unix_seconds_at(now);
    std::uint64_t total = 0;
    for (const auto& space : settings.backup_spaces) {
        total = saturating_add(total, space_active_upload_count(space.path, seconds));
    }
    return total;
}

}  // namespace kestrova::desktop
