/*
 * Checks a completely received staging file against its record's size and SHA-256, then moves it
 * into the archive. One request runs in three phases: under the core lock a plan is copied out and
 * the record marked verifying, the file is hashed with the lock free, and the lock is taken again
 * for the commit. Because the record can change during the hash, the commit looks it up anew and
 * compares it with the plan. The destination is saved before the rename and the verified status
 * after it, so the store names the file's place at each step. Requests that meet a verifying
 * record poll it and answer with the other request's outcome.
 */
#include "native_receiver/uploads/finish_resource.hpp"

#include <cerrno>
#include <chrono>
#include <thread>
#include <variant>

#include <sys/stat.h>

#include <fmt/format.h>

#include "common/digest.hpp"
#include "common/durable_file.hpp"
#include "common/fault_injection.hpp"
#include "common/no_replace_move.hpp"
#include "common/storage_error.hpp"
#include "common/text.hpp"
#include "native_receiver/core/crash_recovery.hpp"
#include "native_receiver/core/receiver_log.hpp"
#include "native_receiver/uploads/archive_placement.hpp"
#include "native_receiver/uploads/upload_constants.hpp"
#include "native_receiver/uploads/upload_lookup.hpp"
#include "native_receiver/uploads/upload_status.hpp"

namespace kestrova::native_receiver::uploads {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr auto WAIT_POLL_INTERVAL = std::chrono::milliseconds(50);
// The elapsed time is cut to whole seconds before the comparison: 299.9 s counts as 299 and the
// wait goes on, 300 s is the first value that ends it.
constexpr std::int64_t WAIT_LIMIT_SECS = 299;  // more whole seconds than this: timed out
// Renames that find their chosen name taken, one after another, before the commit gives up.
constexpr int MAX_NAME_CLASHES = 100;

// Measured on the steady clock, so a change of the system time cannot make the difference negative
// before the cast to unsigned.
std::uint64_t elapsed_ms(Clock::time_point since) {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// Records where the file is going: the final path and its place below the backup folder.
void set_final_path(NativeResource& resource, const FinishResourcePlan& plan, const fs::path& final_path) {
    // With the root /backup and the file /backup/2024/a.jpg the relative path is 2024/a.jpg. A
    // path that is not below the root, or is the root itself, clears the field, so no earlier
    // value survives beside the new final path.
    const auto relative = path_below(final_path, plan.backup_root);
    resource.storage_relative_path =
        relative && !relative->empty() ? std::optional(display_path(*relative)) : std::nullopt;
    resource.final_path = display_path(final_path);
}

// Prepare's outcome: an answer at once, a wait for another finish, or a verification to run.
struct WaitForOtherFinish {};
using PreparedFinish = std::variant<HttpResponse, WaitForOtherFinish, FinishResourcePlan>;

// Runs with the core mutex held. The record is changed as the last step, so an early return leaves
// it as it was.
PreparedFinish prepare_finish(NativeReceiverCore& core, const Authorization& authorization,
                              std::string_view upload_id, std::string_view resource_id) {
    auto device = require_auth(core.authorize(authorization_value(authorization)));
    if (!device) return HttpResponse::from(std::move(device.error()));
    auto found_upload = upload_for_device(core, upload_id, *device);
    if (!found_upload) return HttpResponse::from(std::move(found_upload.error()));
    const NativeUpload upload = **found_upload;
    core.append_log(fmt::format("finish_resource_start upload_id={} resource_id={}", upload_id, resource_id));

    // One clock reading gives both forms of the time. The commit reuses them, so a verified record
    // carries the time its finish was prepared, not the time the hash ended.
    const auto clock = std::chrono::system_clock::now();
    FinishResourcePlan plan;
    plan.upload_id = std::string(upload_id);
    plan.resource_id = std::string(resource_id);
    plan.backup_root = core.backup_root;
    plan.archive_rule = core.archive_rule;
    plan.prepared_at = iso8601_at(clock);
    plan.prepared_at_unix = secs_at(clock);

    auto found = resource_for_upload_mut(core, upload_id, resource_id);
    if (!found) return HttpResponse::from(std::move(found.error()));
    NativeResource& resource = **found;
    // Failed and committing records are not stopped here, which is what lets a finish be retried.
    // Nor is the received count checked: a finish sent too early is caught by the staging file's
    // length.
    if (resource.status == resource_status::verifying) return WaitForOtherFinish{};
    if (resource.status == resource_status::verified) return HttpResponse::json(200, finish_payload(resource));

    auto [date, source] = choose_storage_date(resource, upload, plan.prepared_at);
    plan.temp_path = fs::path(resource.temp_path);
    plan.sha256 = resource.sha256;
    plan.filename = resource.filename;
    plan.storage_date_parts = std::move(date);
    plan.storage_date_source = std::string(source);
    plan.size = resource.size;
    // A kept digest is of use only if it covers the whole file: with 600 of 1000 bytes hashed it
    // is passed over, and the file is read in full later.
    if (const auto kept = core.staging_digests.find(plan.resource_id);
        kept != core.staging_digests.end() && kept->second.bytes == plan.size &&
        kept->second.temp_path == plan.temp_path) {
        // Copied, because the plan is used without the lock and the kept entry must remain for a
        // retry should this finish fail.
        plan.digest = kept->second.digest.copy();
        plan.stamp = kept->second.stamp;
    }

    // In memory only: it sends every later finish of this resource to the wait.
    const NativeResource before = resource;
    resource.status = std::string(resource_status::verifying);
    resource.error.reset();
    resource.updated_at = plan.prepared_at;
    // The ledger is given the state before and after, so the copy has to be taken ahead of the
    // first changed field.
    core.status_ledger.replace(before, &resource, core.uploads);
    return plan;
}

// The staging file's length and digest against the plan; no lock is held.
HttpResult<void> verify_staging_file(const FinishResourcePlan& plan) {
    struct stat st;
    // A path with a NUL inside would be cut short by c_str() and stat would look at another file.
    // Any stat failure, not just an absent file, gets this answer.
    if (sys::has_nul(plan.temp_path) || ::stat(plan.temp_path.c_str(), &st) != 0) {
        return http_fail(HttpError::bad_request("temp file is missing"));
    }
    // Compared first because it costs no read: a file one byte short is refused without hashing.
    if (static_cast<std::uint64_t>(st.st_size) != plan.size) return http_fail(HttpError::bad_request("size mismatch"));
    // The chunks' digest stands for the file only while nothing has touched it since, and only
    // where the stamp would show a touch.
    if (plan.digest && plan.stamp == file_stamp(st) && stamp_tells_every_change(plan.temp_path, *plan.stamp)) {
        // The plan is const and closing a digest alters it, so a copy is closed. A mismatch here
        // is final; the file is not read as a second opinion.
        Sha256 kept = plan.digest->copy();
        if (finish_file_digest(kept) != plan.sha256) return http_fail(HttpError::bad_request("sha256 mismatch"));
        return {};
    }
    // Reached without a kept digest, with a changed stamp, or where a stamp could miss a change. A
    // failed read is the server's error, a differing digest the request's.
    auto digest = sha256_file(plan.temp_path);
    if (!digest) return http_fail(HttpError::internal(std::move(digest.error())));
    if (*digest != plan.sha256) return http_fail(HttpError::bad_request("sha256 mismatch"));
    return {};
}

// The lock is taken afresh in each round and given back before the sleep; held throughout, it
// would keep the finishing request from ever committing. What the answer needs is copied out under
// it.
HttpResponse wait_for_other_finish(const SharedCore& core, std::string_view upload_id, std::string_view resource_id) {
    const auto started = Clock::now();
    for (;;) {
        std::string status;
        std::optional<std::string> error;
        nlohmann::json answer;
        {
            auto held = core->lock();
            if (!held) return lock_failed();
            const auto resource = find_upload_resource(**held, upload_id, resource_id);
            if (!resource) return HttpResponse::from(HttpError::not_found("resource not found"));
            status = resource->status;
            error = resource->error;
            if (status == resource_status::verified) answer = finish_payload(*resource);
        }
        if (status == resource_status::verified) return HttpResponse::json(200, std::move(answer));
        if (status == resource_status::failed) {
            // The text is the one fail_finish_resource stored, so a waiting request hears the same
            // reason as the one that ran the verification.
            return HttpResponse::from(HttpError::bad_request(error.value_or("resource verification failed")));
        }
        // Tested after the status, so a result that is ready in the last round is still returned.
        if (std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started).count() > WAIT_LIMIT_SECS) {
            return HttpResponse::from(HttpError::internal("resource verification timed out"));
        }
        std::this_thread::sleep_for(WAIT_POLL_INTERVAL);
    }
}

}  // namespace

// The caller holds the core mutex for the whole call. An error after the first save leaves the
// record committing with its destination named, and the caller then passes it to
// fail_finish_resource.
HttpResult<nlohmann::json> commit_finish_resource(NativeReceiverCore& core, const FinishResourcePlan& plan,
                                                  std::uint64_t verification_elapsed_ms) {
    // Comes before any folder is made: with the volume unmounted, the directories could otherwise
    // be created on the disk beneath its mount point.
    if (auto available = require_backup_volume(plan.backup_root, core.backup_volume_uuid); !available) {
        return http_fail(std::move(available.error()));
    }
    const auto started = Clock::now();
    auto found = resource_for_upload_mut(core, plan.upload_id, plan.resource_id);
    if (!found) return http_fail(std::move(found.error()));
    const NativeResource verifying = **found;
    if (verifying.status == resource_status::verified) return finish_payload(verifying);
    // While the hash ran, a new manifest may have replaced the record. A pending replacement fails
    // on the status; one that is itself verifying by now fails on size or digest if its content
    // differs.
    if (verifying.status != resource_status::verifying || verifying.size != plan.size ||
        verifying.sha256 != plan.sha256) {
        return http_fail(HttpError::bad_request("resource changed while verification was in progress"));
    }

    // The rule and date come from the plan, so a setting changed during the hash does not affect
    // this file.
    const fs::path folder =
        archive_directory_for_rule(plan.backup_root, plan.storage_date_parts, plan.archive_rule);
    if (auto made = sys::create_directories(folder, 0777); !made) {
        return http_fail(storage_write_error("unable to create archive directory", made.error()));
    }
    // The record keeps the phone's name; the file gets one the file system takes, or a long
    // name would fail the rename on every retry.
    const fs::path wanted = folder / fitted_file_name(plan.filename);
    auto final_path = unique_path(wanted, plan.backup_root);
    if (!final_path) return http_fail(HttpError::internal(std::move(final_path.error())));

    // The file's length was proved equal to the size, so the received count is set to the size
    // whatever the chunks had left there.
    auto record = resource_for_upload_mut(core, plan.upload_id, plan.resource_id);
    if (!record) return http_fail(std::move(record.error()));
    (*record)->status = std::string(resource_status::committing);
    (*record)->received_bytes = (*record)->size;
    set_final_path(**record, plan, *final_path);
    (*record)->storage_date_source = plan.storage_date_source;
    (*record)->error.reset();
    (*record)->updated_at = plan.prepared_at;
    core.replace_status_resource(verifying);
    // Must precede the rename: a crash after an unrecorded move would leave a file in the archive
    // that no record points to. If this save fails, the file is still in staging.
    if (auto saved = core.save_resource_state(plan.resource_id); !saved) {
        return http_fail(storage_operation_error("unable to save resource commit", saved.error()));
    }

    // The name was free when it was chosen; a file that appeared there since is never
    // overwritten: the next free name is recorded (so a crash finds the file) and tried instead.
    for (int clashes = 0;; ++clashes) {
        auto renamed = rename_no_replace(plan.temp_path, *final_path);
        if (renamed) break;
        // Clashes 0 to 99 each pick another name and the one at 100 gives up, so at most 101
        // renames are tried. Errors other than a taken name end the loop at once.
        if (renamed.error().os_code != EEXIST || clashes >= MAX_NAME_CLASHES) {
            return http_fail(storage_write_error("unable to commit verified resource", renamed.error()));
        }
        // Searches from the wanted name again, not from the one just found taken.
        final_path = unoccupied_path(wanted, plan.backup_root);
        if (!final_path) return http_fail(HttpError::internal(std::move(final_path.error())));
        auto moved = resource_for_upload_mut(core, plan.upload_id, plan.resource_id);
        if (!moved) return http_fail(std::move(moved.error()));
        // The status stays committing here; just the two path fields move, and the ledger needs
        // the record as it was before them.
        const NativeResource previous = **moved;
        set_final_path(**moved, plan, *final_path);
        core.replace_status_resource(previous);
        if (auto saved = core.save_resource_state(plan.resource_id); !saved) {
            return http_fail(storage_operation_error("unable to save resource commit", saved.error()));
        }
    }
    // A rename changes the directory, so the directory is synced before the record is saved as
    // verified; otherwise a power loss could keep that status and lose the file's entry.
    if (auto synced = sync_parent_directory(*final_path); !synced) {
        return http_fail(storage_operation_error("unable to sync archive directory", synced.error()));
    }

    auto committed = resource_for_upload_mut(core, plan.upload_id, plan.resource_id);
    if (!committed) return http_fail(std::move(committed.error()));
    NativeResource& resource = **committed;
    const NativeResource committing = resource;
    resource.status = std::string(resource_status::verified);
    // A start time already set is kept.
    if (!resource.started_at) resource.started_at = plan.prepared_at;
    resource.last_saved_received_bytes = resource.received_bytes;
    resource.last_saved_at_unix = plan.prepared_at_unix;
    resource.updated_at = plan.prepared_at;
    nlohmann::json answer = finish_payload(resource);
    const std::uint64_t received_bytes = resource.received_bytes;
    const std::uint64_t size = resource.size;
    const std::string final_text = resource.final_path.value_or("");
    core.replace_status_resource(committing);
    core.staging_digests.erase(plan.resource_id);  // its file is no staging file any more
    // Memory says verified before this save. If it fails, fail_finish_resource leaves that status
    // alone and its own save tries the store once more.
    if (auto saved = core.save_transfer_state(plan.upload_id, plan.resource_id); !saved) {
        return http_fail(storage_operation_error("unable to save verified resource", saved.error()));
    }
    core.append_log(fmt::format(
        "finish_resource upload_id={} resource_id={} received_bytes={} size={} storage_date_source={} "
        "verification_elapsed_ms={} commit_elapsed_ms={} final_path={}",
        plan.upload_id, plan.resource_id, received_bytes, size, plan.storage_date_source, verification_elapsed_ms,
        elapsed_ms(started), final_text));
    return answer;
}

// Runs with the core mutex held. Only a verifying record of the same upload becomes failed; a
// committing or verified one keeps its status, since its file may already stand at the recorded
// path.
void fail_finish_resource(NativeReceiverCore& core, const FinishResourcePlan& plan, std::string_view error) {
    if (NativeResource* found = core.resources.find_mutable(plan.resource_id)) {
        NativeResource& resource = *found;
        const NativeResource before = resource;
        if (resource.upload_id == plan.upload_id && resource.status == resource_status::verifying) {
            resource.status = std::string(resource_status::failed);
            resource.error = std::string(error);
            resource.updated_at = iso8601_now();
        }
        core.status_ledger.replace(before, &resource, core.uploads);
    }
    // Without the backup volume the failure stays in memory and the log. The save's result is
    // dropped because the request is already being answered with an error.
    if (backup_volume::is_backup_folder_available(core.backup_root, core.backup_volume_uuid)) {
        (void)core.save_transfer_state(plan.upload_id, plan.resource_id);
    }
    core.append_log(fmt::format("finish_resource_failed upload_id={} resource_id={} error={}", plan.upload_id,
                                plan.resource_id, error));
}

HttpResponse route_finish_request(const SharedCore& core, const Authorization& authorization,
                                  std::string_view upload_id, std::string_view resource_id) {
    FinishResourcePlan plan;
    bool wait = false;
    {
        auto held = core->lock();
        if (!held) return lock_failed();
        auto prepared = prepare_finish(**held, authorization, upload_id, resource_id);
        if (auto* answer = std::get_if<HttpResponse>(&prepared)) return std::move(*answer);
        // Read before the next line moves the variant's content out.
        wait = std::holds_alternative<WaitForOtherFinish>(prepared);
        if (!wait) plan = std::get<FinishResourcePlan>(std::move(prepared));
    }
    // Placed after the block so that the core lock is already released.
    write_deferred_receiver_log();
    if (wait) return wait_for_other_finish(core, upload_id, resource_id);

    const auto started = Clock::now();
    if (auto verified = verify_staging_file(plan); !verified) {
        // When the lock cannot be had the record is not marked, and the request still gets the
        // verification error. The message is read here, before the error is moved into the answer.
        if (auto held = core->lock()) fail_finish_resource(**held, plan, verified.error().message);
        return HttpResponse::from(std::move(verified.error()));
    }
    // Taken before locking, so time spent waiting for the core does not count as verification.
    const std::uint64_t verification_ms = elapsed_ms(started);

    // Held over both the commit and the marking of its failure, so no other request sees the
    // record between the two.
    auto held = core->lock();
    if (!held) return lock_failed();
    auto committed = commit_finish_resource(**held, plan, verification_ms);
    if (!committed) {
        fail_finish_resource(**held, plan, committed.error().message);
        return HttpResponse::from(std::move(committed.error()));
    }
    return HttpResponse::json(200, std::move(*committed));
}

}  // namespace kestrova::native_receiver::uploads
