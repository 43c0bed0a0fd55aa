/*
 * Checks a stored file against its recorded size and SHA-256 and turns the verdict into a JSON
 * item and, where it differs, a new resource status. The route copies the resource and the backup
 * root under the lock, builds the item from those copies alone, then locks again to compare the
 * copy with the live resource and apply the item. Saving is left to the route, so other callers of
 * the apply step must save after a changed outcome themselves.
 */
#include "native_receiver/library/resource_audit.hpp"

#include <atomic>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include <sys/stat.h>

#include "common/digest.hpp"
#include "common/fault_injection.hpp"
#include "common/receiver_time.hpp"
#include "native_receiver/core/crash_recovery.hpp"

namespace kestrova::native_receiver::library {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;


// Points at the function inside the live ScopedAuditedFileHook, not at a copy, so that object must
// outlive each call made through it. Null means no hook.
std::atomic<const std::function<void(const NativeResource&)>*> audited_file_hook{nullptr};

json optional_text(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

// The error alone decides both "cleanup_safe" and "status", so the two cannot disagree within an
// item. A null size or digest means that value was not obtained.
json audit_item(const NativeResource& resource, const json& audited_size, const json& audited_sha256,
                std::optional<std::string_view> error) {
    return json{{"audited_sha256", audited_sha256},
                {"audited_size", audited_size},
                {"cleanup_safe", !error.has_value()},
                {"error", error ? json(std::string(*error)) : json(nullptr)},
                {"filename", resource.filename},
                {"final_path", optional_text(resource.final_path)},
                {"resource_id", resource.resource_id},
                {"status", std::string(error ? resource_status::failed : resource_status::verified)}};
}

// The path with every link followed, or nothing when it cannot be resolved. A path holding a
// NUL byte would name a different file to the system, so it resolves to nothing.
std::optional<fs::path> resolved(const fs::path& path) {
    if (sys::has_nul(path)) return std::nullopt;
    std::error_code ec;
    fs::path canonical = fs::canonical(path, ec);
    if (ec) return std::nullopt;
    return canonical;
}

}  // namespace

ScopedAuditedFileHook::ScopedAuditedFileHook(std::function<void(const NativeResource&)> hook)
    : hook_(std::move(hook)) {
    audited_file_hook.store(&hook_);
}

ScopedAuditedFileHook::~ScopedAuditedFileHook() { audited_file_hook.store(nullptr); }

void after_file_audited(const NativeResource& resource) {
    // Loaded once, so the pointer that is tested is also the one that is called.
    if (const auto* hook = audited_file_hook.load()) (*hook)(resource);
}

HttpResult<NativeResource> prepare_resource_audit(const NativeReceiverCore& core, std::string_view upload_id,
                                                  std::string_view resource_id, std::string_view device_id) {
    const auto upload = core.uploads.find(std::string(upload_id));
    if (upload == core.uploads.end()) return http_fail(HttpError::not_found("upload not found"));
    // The desktop session may audit uploads of every device; any other caller must own the upload.
    if (device_id != DESKTOP_DEVICE_ID && upload->second.device_id != device_id) {
        return http_fail(HttpError::forbidden("resource does not belong to paired device"));
    }
    auto resource = core.resources.find(resource_id);
    // A resource that exists under another upload gets the same answer as an unknown one.
    if (!resource || resource->upload_id != upload_id) return http_fail(HttpError::not_found("resource not found"));
    return std::move(*resource);
}

json audit_failed_payload(const NativeResource& resource, std::string_view reason) {
    return audit_item(resource, nullptr, nullptr, reason);
}

// Both paths are resolved before they are compared. A link inside the backup folder that leads
// elsewhere is therefore judged by its target, and a backup root that is itself reached through a
// link still contains its files.
json audit_resource_payload(const NativeResource& snapshot, const fs::path& backup_root) {
    if (!snapshot.final_path) return audit_failed_payload(snapshot, AUDIT_FINAL_FILE_MISSING);
    const auto file = resolved(fs::path(*snapshot.final_path));
    if (!file) return audit_failed_payload(snapshot, AUDIT_FINAL_FILE_MISSING);
    const auto root = resolved(backup_root);
    if (!root) return audit_failed_payload(snapshot, AUDIT_BACKUP_SPACE_UNAVAILABLE);
    if (!path_below(*file, *root)) return audit_failed_payload(snapshot, AUDIT_OUTSIDE_BACKUP_SPACE);

    struct stat st;
    // The resolved path is measured, and a directory or device is turned down here before any
    // attempt to hash it.
    if (::stat(file->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return audit_failed_payload(snapshot, AUDIT_FAILED);
    const auto length = static_cast<std::uint64_t>(st.st_size);
    const auto digest = sha256_file(*file);
    // The size is already known at this point, so the item reports it beside a null digest.
    if (!digest) return audit_item(snapshot, length, nullptr, AUDIT_FAILED);
    // Both must match. With 1000 bytes recorded and 990 found, the item fails but still carries
    // 990 and the digest of what was read.
    const bool passed = length == snapshot.size && *digest == snapshot.sha256;
    return audit_item(snapshot, length, *digest, passed ? std::nullopt : std::optional(AUDIT_FAILED));
}

ResourceAuditOutcome apply_resource_audit(NativeReceiverCore& core, const NativeResource& snapshot, json& item) {
    const auto found = core.resources.find(snapshot.resource_id);
    if (!found) return ResourceAuditOutcome::conflict;
    const NativeResource& resource = *found;
    // Status and error are left out of this comparison: a resource whose status moved on while its
    // file was hashed still gets the verdict, as long as it names the same file.
    if (resource.upload_id != snapshot.upload_id || resource.size != snapshot.size ||
        resource.sha256 != snapshot.sha256 || resource.final_path != snapshot.final_path) {
        return ResourceAuditOutcome::conflict;
    }
    // A resource still on its way in has no stored file to judge yet: marking it "failed" would
    // cut its transfer off, and marking it "verified" would skip its finish.
    if (resource.status != resource_status::verified && resource.status != resource_status::failed) {
        if (item.is_object()) {
            item["status"] = resource.status;
            item["cleanup_safe"] = false;
        }
        return ResourceAuditOutcome::not_stored;
    }

    // Anything but an object with "cleanup_safe" set to true counts as a failure, so a malformed
    // item cannot mark a resource verified.
    const bool passed = item.is_object() && item.contains("cleanup_safe") && item["cleanup_safe"] == true;
    const std::string_view status = passed ? resource_status::verified : resource_status::failed;
    std::optional<std::string> error;
    if (!passed) {
        if (const auto text = item.find("error"); text != item.end() && text->is_string()) {
            error = text->get<std::string>();
        }
    }
    // The error text counts too: a failed resource going from "final file is missing" to "resource
    // audit failed" is a change. A repeated verdict leaves "updated_at" alone and spares the route
    // a save.
    if (resource.status == status && resource.error == error) return ResourceAuditOutcome::unchanged;

    core.resources.update(snapshot.resource_id, [&](NativeResource& changed) {
        changed.status = std::string(status);
        changed.error = std::move(error);
        changed.updated_at = iso8601_now();
    });
    core.replace_status_resource(resource);
    return ResourceAuditOutcome::changed;
}

HttpResponse route_resource_audit_request(const SharedCore& core, const Authorization& authorization,
                                          std::string_view upload_id, std::string_view resource_id) {
    // These copies are all the hashing step reads, which lets it run after the block below has
    // released the lock.
    NativeResource snapshot;
    fs::path backup_root;
    {
        auto held = core->lock();
        if (!held) return lock_failed();
        NativeReceiverCore& locked = **held;
        auto device = require_auth(locked.authorize(authorization_value(authorization)));
        if (!device) return HttpResponse::from(std::move(device.error()));
        auto prepared = prepare_resource_audit(locked, upload_id, resource_id, *device);
        if (!prepared) return HttpResponse::from(std::move(prepared.error()));
        snapshot = std::move(*prepared);
        backup_root = locked.backup_root;
    }

    json item = audit_resource_payload(snapshot, backup_root);
    after_file_audited(snapshot);

    auto held = core->lock();
    if (!held) return lock_failed();
    NativeReceiverCore& locked = **held;
    // The device may have lost its authorization, or the upload may have gone, while the file was
    // being hashed, so both checks are made again. The second copy of the resource is dropped
    // because the apply step looks up the live one itself.
    auto device = require_auth(locked.authorize(authorization_value(authorization)));
    if (!device) return HttpResponse::from(std::move(device.error()));
    if (auto again = prepare_resource_audit(locked, upload_id, resource_id, *device); !again) {
        return HttpResponse::from(std::move(again.error()));
    }
    switch (apply_resource_audit(locked, snapshot, item)) {
        case ResourceAuditOutcome::conflict:
            return HttpResponse::from(HttpError::conflict("resource changed during audit"));
        case ResourceAuditOutcome::changed:
            // The save happens under the same hold of the lock as the change.
            if (auto saved = locked.save_resource_state(snapshot.resource_id); !saved) {
                return HttpResponse::from(HttpError::internal(std::move(saved.error())));
            }
            break;
        case ResourceAuditOutcome::unchanged:
        case ResourceAuditOutcome::not_stored:
            break;
    }
    // For a resource not yet stored, the apply step has already rewritten the item's status and
    // "cleanup_safe".
    return HttpResponse::json(200, std::move(item));
}

}  // namespace kestrova::native_receiver::library
