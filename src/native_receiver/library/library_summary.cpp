/*
 * Builds the library summary answer from the core's in-memory state and registers the route that
 * serves it. The figures are copied from the status ledger, except for the device count, the paths
 * and the import status, which come from the core itself. The presence counts are derived by
 * subtraction, so they depend on the ledger's totals including imported files and removed ones.
 */
#include "native_receiver/library/library_summary.hpp"

#include <string_view>
#include <unordered_set>

#include "common/json_record.hpp"
#include "common/text.hpp"
#include "native_receiver/core/status_ledger.hpp"

namespace kestrova::native_receiver::library {
namespace {

using Json = nlohmann::json;

// Stops at 0 where plain unsigned subtraction would wrap to a huge count: 5 minus 2 gives 3, 2
// minus 5 gives 0.
std::uint64_t saturating_minus(std::uint64_t value, std::uint64_t amount) { return value > amount ? value - amount : 0; }

}  // namespace

Json library_summary(const NativeReceiverCore& core) {
    const NativeReceiverStatusLedger& ledger = core.status_ledger;
    const TransferAggregate& totals = ledger.totals;

    // What was found in the folder: no phone is known to keep or to have deleted it.
    const TransferAggregate* imported = ledger.upload_aggregate(LEGACY_IMPORT_UPLOAD_ID);
    // The pseudo upload has no aggregate until something was imported, which counts as 0.
    const std::uint64_t unknown = imported != nullptr ? imported->resource_count : 0;
    const std::uint64_t removed = ledger.removed_resource_count;
    // What remains after taking out imported and removed resources. With 10 resources, 4 imported
    // and 1 removed, 5 are present; with 3, 3 and 1 the result is held at 0.
    const std::uint64_t present = saturating_minus(saturating_minus(totals.resource_count, unknown), removed);

    std::unordered_set<std::string_view> device_ids;
    // The set holds views into the uploads' own strings, so the uploads must not change while it
    // is in use. Two uploads from one device count once.
    for (const auto& [id, upload] : core.uploads) device_ids.insert(upload.device_id);

    Json resource_counts = Json::object();
    for (const auto& [status, count] : totals.status_counts) resource_counts[kestrova::json::text_value(status)] = count;

    Json summary = Json::object();
    summary["backup_root"] = display_path(core.backup_root);
    summary["database_path"] = display_path(core.database_path);
    summary["device_count"] = static_cast<std::uint64_t>(device_ids.size());
    summary["device_presence_counts"] = Json{{"present", present}, {"removed", removed}, {"unknown", unknown}};
    // JSON null, not an empty text, when the ledger has no latest upload.
    summary["latest_upload_at"] =
        ledger.latest_upload_at ? kestrova::json::text_value(*ledger.latest_upload_at) : Json(nullptr);
    summary["media_counts"] =
        Json{{"other", totals.other_count}, {"photo", totals.photo_count}, {"video", totals.video_count}};
    summary["media_discovery"] = json_value(core.media_import_status);
    summary["resource_counts"] = std::move(resource_counts);
    summary["stored_resources"] = totals.stored_resource_count;
    summary["total_bytes"] = totals.total_bytes.value();
    summary["total_resources"] = totals.resource_count;
    summary["verified_bytes"] = totals.verified_bytes.value();
    summary["verified_on_device_bytes"] = ledger.verified_on_device_bytes.value();
    summary["verified_on_device_resources"] = ledger.verified_on_device_resources;
    summary["verified_resources"] = totals.verified_resource_count;
    return summary;
}

RouteTable summary_routes() {
    return {
        {.method = "GET",
         .path = "/api/v1/library/summary",
         .authentication = RouteAuthentication::token,
         .handler = [](RouteCall& call) { return route_answer(JsonResult(library_summary(*call.core))); }},
    };
}

}  // namespace kestrova::native_receiver::library
