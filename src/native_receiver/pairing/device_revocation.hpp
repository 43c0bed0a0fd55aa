#pragma once
// Withdrawing trust: a device record, every token hash of it, its replay record, its activity
// entry and its unfinished uploads go together, saved with rollback, so a revocation happens
// completely or not at all. Stored ("verified") media stay in the library. Staging files of the
// removed resources are deleted only once the save succeeded; if the process ends before that,
// loading prunes them as files nothing refers to.

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/http_error.hpp"
#include "common/result.hpp"
#include "native_receiver/core/receiver_core.hpp"

namespace kestrova::native_receiver::pairing {

// What a detachment took out of the records, whole.
struct DetachedUploads {
    std::vector<NativeResource> resources;
    std::vector<NativeUpload> uploads;
};

// Takes every unfinished (not "verified") resource of the devices' uploads out of `resources`
// and the status ledger, then every upload of those devices left without a resource. Memory
// only; never fails.
DetachedUploads detach_unfinished_resources_for_devices(NativeReceiverCore& core,
                                                        const std::set<std::string, std::less<>>& device_ids);

// Deletes the staging files of removed resources and then their upload folders when empty. A
// path that does not lie inside the staging folder (after resolving "." and "..") is never
// touched, nor is the staging folder itself. Problems other than a missing file or folder are
// logged as "staging_cleanup_warning …"; never fails.
void remove_detached_staging_files(const NativeReceiverCore& core, const std::vector<NativeResource>& removed);

// DELETE /api/v1/devices/{device_id}: `target` is the path segment as it stands, `requester`
// the authorized device. A phone may revoke only itself, the desktop session any id (its own
// included). Saves in every case, also when nothing was there to revoke. Answers
// {"client_device_id": target, "revoked": bool}, 403 for another phone, 500 with the snapshot's
// or the rollback's text.
HttpResult<nlohmann::json> revoke_device(NativeReceiverCore& core, std::string_view target,
                                         std::string_view requester);

// The desktop revokes every paired phone of the space (the receiver handle checks that the
// receiver runs and takes the core mutex, then calls this). The desktop session keeps its
// record, token and replay record. True when something was removed and saved; when nothing was
// there, false without a save.
Result<bool> revoke_ios_devices(NativeReceiverCore& core);

}  // namespace kestrova::native_receiver::pairing
