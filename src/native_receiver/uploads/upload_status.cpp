/*
 * Builds the JSON a phone reads about its resources and counts the transfers under way straight
 * from the database file. The status answer works on the core in memory: it checks who owns the
 * upload, then turns its resources one by one into payloads and logs a summary. The count needs no
 * core, only a backup folder and a time limit.
 */
#include "native_receiver/uploads/upload_status.hpp"

#include <cmath>

#include <sys/stat.h>

#include <fmt/format.h>

#include "common/receiver_time.hpp"
#include "native_receiver/store/receiver_database.hpp"
#include "native_receiver/store/receiver_paths.hpp"
#include "native_receiver/uploads/upload_lookup.hpp"

namespace kestrova::native_receiver::uploads {
namespace {

using nlohmann::json;

// Keeps an absent text (null) apart from one that is present but empty, a difference
// `finish_payload` drops by writing "" for both.
json text_or_null(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

}  // namespace

// `cleanup_safe` is a constant here and the status is copied unchecked, so the caller must have
// settled that the resource is committed before sending this.
json finish_payload(const NativeResource& resource) {
    return {{"cleanup_safe", true},
            {"final_path", resource.final_path.value_or("")},
            {"resource_id", resource.resource_id},
            {"sha256", resource.sha256},
            {"size", resource.size},
            {"status", resource.status},
            {"storage_date_source", resource.storage_date_source.value_or("")},
            {"storage_relative_path", resource.storage_relative_path.value_or("")},
            {"upload_id", resource.upload_id}};
}

json resource_status_payload(const NativeResource& resource) {
    // JSON has no NaN or infinity, so the speed is tested before it becomes a number.
    return {{"asset_id", resource.asset_id},
            {"bytes_per_second", std::isfinite(resource.bytes_per_second) ? json(resource.bytes_per_second) : json(nullptr)},
            {"captured_at", text_or_null(resource.captured_at)},
            {"captured_month", text_or_null(resource.captured_month)},
            {"captured_year", text_or_null(resource.captured_year)},
            {"error", text_or_null(resource.error)},
            {"filename", resource.filename},
            {"final_path", text_or_null(resource.final_path)},
            {"received_bytes", resource.received_bytes},
            {"resource_id", resource.resource_id},
            {"resource_type", resource.resource_type},
            {"size", resource.size},
            {"started_at", text_or_null(resource.started_at)},
            {"status", resource.status},
            {"storage_date_source", text_or_null(resource.storage_date_source)},
            {"storage_relative_path", text_or_null(resource.storage_relative_path)},
            {"updated_at", resource.updated_at}};
}

HttpResult<json> upload_status(NativeReceiverCore& core, std::string_view upload_id, std::string_view device_id) {
    auto found = upload_for_device(core, upload_id, device_id);
    if (!found) return http_fail(std::move(found.error()));
    // A reference into the core's own record, not a copy; it holds because the caller keeps the
    // mutex until the answer is built.
    const NativeUpload& upload = **found;
    json resources = json::array();
    std::uint64_t received = 0;
    core.resources.for_each_of_upload(upload.upload_id, [&](std::string_view, const NativeResource& resource) {
        resources.push_back(resource_status_payload(resource));
        // The sum stops at the maximum instead of wrapping: at UINT64_MAX - 1, adding 5 would wrap
        // to 3, the builtin reports the overflow, and UINT64_MAX is stored. The total goes only
        // into the log line.
        received = __builtin_add_overflow(received, resource.received_bytes, &received) ? UINT64_MAX : received;
    });
    // Must come before the answer is built, which moves `resources` away and would leave its size
    // meaningless here.
    core.append_log(fmt::format("upload_status upload_id={} resources={} received_bytes={}", upload.upload_id,
                                resources.size(), received));
    return json{{"device_id", upload.device_id},
                {"device_info", upload.device_info ? *upload.device_info : json(nullptr)},
                {"device_name", upload.device_name},
                {"resources", std::move(resources)},
                {"storage_layout", "backup_space_root_by_media_date"},
                {"storage_path_pattern", storage_path_pattern(core.archive_rule)},
                {"upload_id", upload.upload_id}};
}

Result<std::optional<std::uint64_t>> count_recent_active_uploads(const std::filesystem::path& backup_root,
                                                                  std::string_view since) {
    const auto path = receiver_store_path(backup_root);
    struct stat st;
    // Tested before opening, so a folder without a store gives none and not a count of 0. A stat
    // that fails for another reason gives none too.
    if (::stat(path.c_str(), &st) != 0) return std::optional<std::uint64_t>();
    auto connection = open_receiver_database(path);
    if (!connection) return fail(std::move(connection.error()));
    const auto failed = [](const std::string& cause) {
        return fail(fmt::format("unable to count active receiver resources: {}", cause));
    };
    // An "uploading" row with 10 of 10 bytes is left out, since it only waits for its finish; a
    // "verifying" one counts whatever its bytes. `updated_at` is compared with a bound text, so
    // `since` must be written in the same format as the stored times for the order to hold.
    auto statement = connection->prepare(
        "SELECT COUNT(*) FROM resource_state WHERE status IN ('uploading', 'verifying', 'committing') "
        "AND (status IN ('verifying', 'committing') OR received_bytes < size) AND updated_at >= ?1");
    if (!statement) return failed(statement.error());
    if (auto bound = statement->bind_text(1, since); !bound) return failed(bound.error());
    auto row = statement->step();
    if (!row) return failed(row.error());
    // COUNT(*) yields a row even when nothing matches, so a missing row is an error and not a
    // zero.
    if (!*row) return failed(connection->last_error());
    const std::int64_t count = statement->column_int64(0);
    // Checked before the cast, which would turn -1 into a huge count.
    if (count < 0) return fail("receiver active-resource count is invalid");
    return std::optional<std::uint64_t>(static_cast<std::uint64_t>(count));
}

}  // namespace kestrova::native_receiver::uploads
