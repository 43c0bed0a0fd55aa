#pragma once
// POST /api/v1/uploads/{upload_id}/resources/{resource_id}/audit: proves that one stored file is
// still the one that was verified (inside the backup folder, a regular file of the recorded size
// and SHA-256) before anybody relies on it, and records the outcome on the resource. The answer
// is an audit item whose `cleanup_safe` says whether the phone may delete its own copy.
//
// The core mutex is held only to take a copy of the resource and, afterwards, to apply the
// outcome; the file is resolved and hashed with it released. An outcome is applied only while
// the resource still names the same file (upload, size, digest, final path): otherwise 409.
//
// The library audit runs the same three steps for many resources.

#include <filesystem>
#include <functional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/http_error.hpp"
#include "native_receiver/core/receiver_core.hpp"
#include "native_receiver/server/http_message.hpp"
#include "native_receiver/server/route_table.hpp"

namespace kestrova::native_receiver::library {

// The reasons a failed audit records. A "failed" resource with one of these four as its error
// counts as an audit failure wherever such failures are counted.
inline constexpr std::string_view AUDIT_FINAL_FILE_MISSING = "final file is missing";
inline constexpr std::string_view AUDIT_BACKUP_SPACE_UNAVAILABLE = "backup space is unavailable";
inline constexpr std::string_view AUDIT_OUTSIDE_BACKUP_SPACE = "resource is outside the backup space";
inline constexpr std::string_view AUDIT_FAILED = "resource audit failed";

// not_stored: the resource is neither "verified" nor "failed" (still pending, uploading,
// verifying or committing): the audit leaves it as it is.
enum class ResourceAuditOutcome { unchanged, changed, conflict, not_stored };

// Locks the core by itself, twice; the file is hashed in between. 200 with the audit item
// whether the audit passed or not.
HttpResponse route_resource_audit_request(const SharedCore& core, const Authorization& authorization,
                                          std::string_view upload_id, std::string_view resource_id);

// With the core mutex held: a copy of the resource to audit. 404 "upload not found"; 403
// "resource does not belong to paired device" unless the caller is the desktop session or the
// upload's device; 404 "resource not found" when the upload has no such resource.
HttpResult<NativeResource> prepare_resource_audit(const NativeReceiverCore& core, std::string_view upload_id,
                                                  std::string_view resource_id, std::string_view device_id);

// Without the mutex: resolves, measures and hashes the snapshot's file. Never fails: a file
// that cannot be read is a failed item.
nlohmann::json audit_resource_payload(const NativeResource& snapshot, const std::filesystem::path& backup_root);

// The item of an audit that failed before anything was hashed.
nlohmann::json audit_failed_payload(const NativeResource& resource, std::string_view reason);

// With the core mutex held: sets a "verified" or "failed" resource to "verified" (no error) or
// "failed" (the item's error) unless it already is so; the ledger follows. Nothing is saved
// here. Conflict, and no change, when the resource is gone or no longer names the snapshot's
// file. Any other resource is left as it is (not_stored), and the item then reports its current
// status and is not cleanup-safe.
ResourceAuditOutcome apply_resource_audit(NativeReceiverCore& core, const NativeResource& snapshot,
                                          nlohmann::json& item);

// Tests only: while one lives, the audits call it on the request's thread right after each
// file's item is made, with the core mutex released — the moment another request could change
// the resource or cancel the audit. One at a time.
class ScopedAuditedFileHook {
public:
    explicit ScopedAuditedFileHook(std::function<void(const NativeResource&)> hook);
    ~ScopedAuditedFileHook();
    ScopedAuditedFileHook(const ScopedAuditedFileHook&) = delete;
    ScopedAuditedFileHook& operator=(const ScopedAuditedFileHook&) = delete;

private:
    std::function<void(const NativeResource&)> hook_;
};

// Calls the hook of a live ScopedAuditedFileHook, if any.
void after_file_audited(const NativeResource& resource);

}  // namespace kestrova::native_receiver::library
