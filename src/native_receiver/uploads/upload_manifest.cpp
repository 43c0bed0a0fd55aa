#include "native_receiver/uploads/upload_manifest.hpp"

#include <climits>
#include <string>
#include <unordered_set>

#include <fmt/format.h>

#include "common/digest.hpp"
#include "common/identifiers.hpp"
#include "common/receiver_time.hpp"
#include "common/text.hpp"
#include "native_receiver/core/device_info.hpp"
#include "native_receiver/core/logical_identity.hpp"
#include "native_receiver/uploads/manifest_fields.hpp"
#include "native_receiver/uploads/upload_constants.hpp"

namespace kestrova::native_receiver::uploads {
namespace {

using nlohmann::json;

const json* member(const json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

std::optional<std::string> text_member(const json& object, std::string_view key) {
    const json* value = member(object, key);
    if (value == nullptr || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

bool bool_member(const json& object, std::string_view key) {
    const json* value = member(object, key);
    return value != nullptr && value->is_boolean() && value->get<bool>();
}

// A JSON integer from 1 up; fractions and exponents (5.0 too) are not integers here.
std::optional<std::uint64_t> resource_size(const json& entry) {
    const json* value = member(entry, "size");
    if (value == nullptr) return std::nullopt;
    if (value->is_number_unsigned()) {
        const auto size = value->get<std::uint64_t>();
        return size == 0 ? std::nullopt : std::optional(size);
    }
    if (value->is_number_integer()) {
        const auto size = value->get<std::int64_t>();
        return size <= 0 ? std::nullopt : std::optional(static_cast<std::uint64_t>(size));
    }
    return std::nullopt;
}

// The resource id as a path component of its staging file: "." and ".." would name the
// upload's folder or the staging folder itself, and the URL of their routes would be folded
// away, so they are refused like any other invalid id.
HttpResult<std::string> manifest_resource_id(const json& entry) {
    auto id = safe_identifier(text_member(entry, "resource_id").value_or(""), "resource_id");
    if (!id) return id;
    if (*id == "." || *id == "..") return http_fail(HttpError::bad_request("resource_id is invalid"));
    return id;
}

// The name of a resource's staging file: its id while that fits in one file name; a longer id
// (ids run to 500 characters) is named by its SHA-256 after a "+", which no id holds, so it
// never meets the file of another id.
std::string staging_file_name(const std::string& resource_id) {
    if (resource_id.size() <= NAME_MAX) return resource_id;
    return fmt::format("sha256+{}", sha256_hex(resource_id));
}

// The members every new record takes from its entry.
void read_entry_metadata(const json& entry, NativeResource& record) {
    record.media_type = text_member(entry, "media_type").value_or(std::string(UNKNOWN_TEXT));
    record.captured_at = text_member(entry, "captured_at");
    record.captured_year = text_member(entry, "captured_year");
    record.captured_month = text_member(entry, "captured_month");
    record.location_latitude = finite_json_number_in_range(entry, "location_latitude", -90.0, 90.0);
    record.location_longitude = finite_json_number_in_range(entry, "location_longitude", -180.0, 180.0);
    record.album_titles = normalized_album_titles(member(entry, "album_titles"));
    record.favorite = bool_member(entry, "favorite");
    record.hidden = bool_member(entry, "hidden");
}

// The first candidate of the set, in id order, that this manifest has not reused yet and whose
// stored file still qualifies; `also` narrows the candidates further.
template <class Also>
std::optional<NativeResource> pick_candidate(const NativeReceiverCore& core, const ResourceIdSet* candidates,
                                             const std::unordered_set<std::string>& reused, Also also) {
    if (candidates == nullptr) return std::nullopt;
    for (const auto& id : *candidates) {
        if (reused.contains(id) || !also(id)) continue;
        auto found = core.resources.find(id);
        if (found && reusable_verified_resource(*found, core.backup_root)) return found;
    }
    return std::nullopt;
}

// Whether a record held under an entry's id may be started over by this manifest, in its new
// upload with no byte received. Only the same device's records qualify, and none that a chunk is
// being written into:
//   - a "failed" one: its chunks are acknowledged, never written again, so after a failed
//     verification or a lost staging file the phone has no other way to send it;
//   - a "pending" one of the same size and digest that never received a byte: the manifest that
//     made it was saved, but its answer never reached the phone, which sends it again.
bool restartable(const NativeReceiverCore& core, const NativeResource& held, std::string_view device_id,
                 std::uint64_t size, std::string_view sha256) {
    const auto upload = core.uploads.find(held.upload_id);
    if (upload == core.uploads.end() || upload->second.device_id != device_id) return false;
    if (core.chunk_writes_in_flight.contains(held.resource_id)) return false;
    if (held.status == resource_status::failed) return true;
    return held.status == resource_status::pending && held.received_bytes == 0 && held.size == size &&
           held.sha256 == sha256;
}

json reused_answer(const NativeResource& stored, std::string_view requested_id) {
    return {{"cleanup_safe", true},
            {"filename", stored.filename},
            {"final_path", stored.final_path.value_or("")},
            {"received_bytes", stored.size},
            {"requested_resource_id", requested_id},
            {"resource_id", stored.resource_id},
            {"reused", true},
            {"sha256", stored.sha256},
            {"size", stored.size},
            {"status", resource_status::verified},
            {"upload_id", stored.upload_id}};
}

json taken_over_answer(const NativeResource& record) {
    return {{"cleanup_safe", true},
            {"filename", record.filename},
            {"final_path", record.final_path.value_or("")},
            {"received_bytes", record.size},
            {"requested_resource_id", record.resource_id},
            {"resource_id", record.resource_id},
            {"reused", true},
            {"sha256", record.sha256},
            {"size", record.size},
            {"status", resource_status::verified},
            {"storage_reused_from_removed_resource", true},
            {"upload_id", record.upload_id}};
}

json new_answer(const NativeResource& record) {
    return {{"filename", record.filename},
            {"received_bytes", 0},
            {"resource_id", record.resource_id},
            {"size", record.size},
            {"status", resource_status::pending}};
}

}  // namespace

HttpResult<PreparedUploadManifest> prepare_upload_manifest(const NativeReceiverCore& core, const json& manifest,
                                                           std::string_view authorized_device_id) {
    auto device_id = safe_identifier(text_member(manifest, "device_id").value_or(""), "device_id");
    if (!device_id) return http_fail(std::move(device_id.error()));
    if (*device_id != authorized_device_id) {
        return http_fail(HttpError::forbidden("manifest device_id does not match paired device token"));
    }

    std::string device_name(DEFAULT_DEVICE_NAME);
    if (const auto name = text_member(manifest, "device_name")) {
        if (const std::string_view trimmed = trim(*name); !trimmed.empty()) device_name = trimmed;
    }
    std::optional<json> device_info;
    if (const json* info = member(manifest, "device_info")) device_info = normalized_device_info(*info);
    if (!device_info) {
        if (const auto paired = core.devices.find(*device_id); paired != core.devices.end()) {
            device_info = paired->second.device_info;
        }
    }
    const json* entries = member(manifest, "resources");
    if (entries == nullptr || !entries->is_array() || entries->empty()) {
        return http_fail(HttpError::bad_request("manifest.resources is required"));
    }
    if (entries->size() > MAX_MANIFEST_RESOURCES) {
        return http_fail(HttpError::payload_too_large("manifest contains too many resources"));
    }

    auto upload_id = secure_random_id("upload");
    if (!upload_id) return http_fail(HttpError::internal(upload_id.error()));
    if (core.uploads.contains(*upload_id)) return http_fail(HttpError::conflict("upload id already exists"));

    PreparedUploadManifest prepared;
    prepared.upload.upload_id = *upload_id;
    prepared.upload.device_id = *device_id;
    prepared.upload.device_name = std::move(device_name);
    prepared.upload.device_info = std::move(device_info);
    prepared.upload.created_at = text_member(manifest, "created_at").value_or(iso8601_now());

    std::unordered_set<std::string> ids_seen;
    std::unordered_set<LogicalResourceIdentity> identities_seen;
    std::unordered_set<std::string> reused;
    for (const json& entry : *entries) {
        auto resource_id = manifest_resource_id(entry);
        if (!resource_id) return http_fail(std::move(resource_id.error()));
        if (!ids_seen.insert(*resource_id).second) {
            return http_fail(HttpError::conflict("manifest contains a duplicate resource_id"));
        }
        std::string filename = sanitize_filename(text_member(entry, "filename").value_or(std::string(DEFAULT_FILENAME)));
        const auto size = resource_size(entry);
        if (!size) return http_fail(HttpError::bad_request("resource size is invalid"));
        const auto sha256 = normalized_sha256_digest(text_member(entry, "sha256").value_or(""));
        if (!sha256) return http_fail(HttpError::bad_request("resource sha256 is invalid"));
        std::string asset_id = text_member(entry, "asset_id").value_or(*resource_id);
        std::string resource_type = text_member(entry, "resource_type").value_or(std::string(UNKNOWN_TEXT));

        LogicalResourceIdentity identity{*device_id, asset_id, resource_type, *sha256, *size};
        const auto* logical_twins = core.status_ledger.verified_logical_resource_ids(identity);
        if (!identities_seen.insert(std::move(identity)).second) {
            return http_fail(HttpError::conflict("manifest contains a duplicate logical resource identity"));
        }

        if (const auto stored =
                pick_candidate(core, logical_twins, reused, [](const std::string&) { return true; })) {
            reused.insert(stored->resource_id);
            prepared.answers.push_back(reused_answer(*stored, *resource_id));
            continue;
        }

        NativeResource record;
        record.resource_id = *resource_id;
        record.upload_id = *upload_id;
        record.asset_id = std::move(asset_id);
        record.resource_type = std::move(resource_type);
        record.filename = std::move(filename);
        record.size = *size;
        record.sha256 = *sha256;
        record.temp_path = display_path(core.transfer_cache_directory / *upload_id / staging_file_name(*resource_id));

        const StoredResourceContentIdentity content{*device_id, record.resource_type, *sha256, *size};
        const auto removed = pick_candidate(
            core, core.status_ledger.verified_content_resource_ids(content), reused,
            [&core](const std::string& id) { return core.status_ledger.is_removed(id); });
        if (removed) {
            reused.insert(removed->resource_id);
            read_entry_metadata(entry, record);
            const std::uint64_t now = now_secs();
            record.received_bytes = *size;
            record.status = std::string(resource_status::verified);
            record.final_path = removed->final_path;
            record.storage_relative_path = removed->storage_relative_path;
            record.storage_date_source = removed->storage_date_source;
            record.started_at = iso8601_from_unix(now);
            record.last_saved_received_bytes = *size;
            record.last_saved_at_unix = now;
            record.speed_sample_received_bytes = *size;
            record.speed_sample_at_unix_ms = now > UINT64_MAX / 1000 ? UINT64_MAX : now * 1000;
            record.updated_at = *record.started_at;
            prepared.answers.push_back(taken_over_answer(record));
            prepared.new_resources.push_back(std::move(record));
            continue;
        }

        if (const auto held = core.resources.find(*resource_id);
            held && !restartable(core, *held, *device_id, *size, *sha256)) {
            return http_fail(HttpError::conflict("resource_id already belongs to an existing upload"));
        }
        read_entry_metadata(entry, record);
        record.status = std::string(resource_status::pending);
        record.updated_at = iso8601_now();
        prepared.answers.push_back(new_answer(record));
        prepared.new_resources.push_back(std::move(record));
    }
    return prepared;
}

}  // namespace kestrova::native_receiver::uploads
