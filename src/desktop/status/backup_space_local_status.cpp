/*
 * Builds a status snapshot per configured backup space from its folder, its metadata store and the
 * live status of its receiver. A space passes through fixed steps that fill one status object in
 * place: availability, layout repair, opening the index, resource figures, devices, live merge,
 * log lines, volume sizes and device details. Later steps read or overwrite what earlier ones set,
 * so their order matters. Reading the resource rows is skipped when the running receiver's own
 * figures are recent enough to replace them. The live statuses are collected under the sessions
 * lock, and the folders are read after its release.
 */
#include "desktop/status/backup_space_local_status.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "common/backup_volume.hpp"
#include "common/saturating.hpp"
#include "common/text.hpp"
#include "desktop/receivers/backup_space_receivers.hpp"
#include "desktop/upkeep/metadata_layout_repair.hpp"
#include "diagnostics/log_line_redaction.hpp"
#include "diagnostics/recent_log_lines.hpp"
#include "native_receiver/store/status_index.hpp"

namespace kestrova::desktop {
namespace {

using diagnostics::backup_space_receiver_log_path;
using diagnostics::backup_space_receiver_log_paths;
using diagnostics::filter_user_facing_log_lines;
using diagnostics::recent_log_lines_paths;
using diagnostics::redact_log_lines;
using settings::BackupSpace;
using settings::DesktopSettings;
using settings::read_desktop_settings;

using native_receiver::DeviceFigures;
using native_receiver::NativeReceiverStatus;
using native_receiver::TransferFigures;
using native_receiver::NativeReceiverTransferResource;
namespace resource_status = native_receiver::resource_status;

// A device with this id is left out of both the device count and the choice of the device to show.
constexpr std::string_view DESKTOP_SESSION_DEVICE_ID = "desktop-ui";

// The errors with which an audit marks a resource it found broken.
constexpr std::array<std::string_view, 4> AUDIT_FAILURE_ERRORS = {
    "resource is outside the backup space",
    "backup space is unavailable",
    "final file is missing",
    "resource audit failed",
};

// Gives a pointer into the document, valid while that document is neither changed nor destroyed. A
// value that is not an object, JSON null included, has no members here.
const nlohmann::json* member(const nlohmann::json& value, std::string_view key) {
    if (!value.is_object()) return nullptr;
    const auto found = value.find(key);
    return found == value.end() ? nullptr : &*found;
}

// A text member trimmed; none when missing or not a text.
std::optional<std::string> text_member(const nlohmann::json& value, std::string_view key) {
    const nlohmann::json* found = member(value, key);
    if (!found || !found->is_string()) return std::nullopt;
    return std::string(trim(found->get_ref<const std::string&>()));
}

// The same, and none when empty after trimming.
std::optional<std::string> non_empty_text_member(const nlohmann::json& value, std::string_view key) {
    auto text = text_member(value, key);
    if (text && text->empty()) return std::nullopt;
    return text;
}

// The unsigned case is tested first because the library's integer test also accepts unsigned
// numbers, and a value beyond the signed range would be misread. A stored 7 gives 7; -5, 7.5 and
// "7" give 0.
std::uint64_t unsigned_member(const nlohmann::json& value, std::string_view key) {
    const nlohmann::json* found = member(value, key);
    if (!found) return 0;
    if (found->is_number_unsigned()) return found->get<std::uint64_t>();
    if (found->is_number_integer()) {
        const auto signed_value = found->get<std::int64_t>();
        return signed_value < 0 ? 0 : static_cast<std::uint64_t>(signed_value);
    }
    return 0;
}

// A speed that is not a finite, non-negative number counts as 0.
double speed_member(const nlohmann::json& value) {
    const nlohmann::json* found = member(value, "bytes_per_second");
    if (!found || !found->is_number()) return 0.0;
    const double speed = found->get<double>();
    return std::isfinite(speed) && speed > 0.0 ? speed : 0.0;
}

bool is_transferring(std::string_view status) {
    return status == resource_status::uploading || status == resource_status::verifying ||
           status == resource_status::committing;
}

// This set has a second use: add_totals refuses running totals with a status outside it and treats
// what is left after its named branches as pending. A status added here needs its own branch there
// and in the per-row counts.
bool is_transfer_row_status(std::string_view status) {
    return status == resource_status::pending || is_transferring(status) || status == resource_status::verified ||
           status == resource_status::failed;
}

// Verifying and committing share the last rank, below failed and verified.
int row_rank(std::string_view status) {
    if (status == resource_status::uploading) return 0;
    if (status == resource_status::pending) return 1;
    if (status == resource_status::failed) return 2;
    if (status == resource_status::verified) return 3;
    return 4;
}

// Rows in display order: by status rank, then newest update first; equal rows keep their order.
bool row_before(const NativeReceiverTransferResource& a, const NativeReceiverTransferResource& b) {
    const int rank_a = row_rank(a.status);
    const int rank_b = row_rank(b.status);
    if (rank_a != rank_b) return rank_a < rank_b;
    // Times are compared as text, which matches their order in time as long as they share one
    // format. A row without a time holds an empty text and comes last within its rank.
    return a.updated_at > b.updated_at;
}

struct LatestUpload {
    std::string id;
    std::string created_at;
};

// Uploads without a usable creation time are skipped; when that leaves none, there is no latest
// upload and its figures are not tallied. With a at 10:00 and b and c at 12:00, c is chosen.
std::optional<LatestUpload> latest_upload(const native_receiver::ReceiverBaseOutline& outline) {
    std::optional<LatestUpload> latest;
    for (const auto& [id, created_at] : outline.upload_created_at) {
        if (!created_at) continue;
        const std::string_view time = trim(*created_at);
        if (time.empty()) continue;
        // Keys come in ascending order, so on equal times the later key wins.
        if (!latest || time >= latest->created_at) latest = LatestUpload{id, std::string(time)};
    }
    return latest;
}

// The best candidate so far. The update time is not optional because consider_active accepts no
// resource without one.
struct ActiveResource {
    std::optional<std::string> name;
    std::uint64_t received_bytes = 0;
    std::uint64_t total_bytes = 0;
    std::optional<std::string> started_at;
    std::string updated_at;
};

// The fields of one resource that the figures read.
struct TalliedResource {
    std::uint64_t size = 0;
    std::uint64_t received = 0;
    std::string status;
    std::string upload_id;
    std::optional<std::string> updated_at;
    double speed = 0.0;
    // Set only together with the status failed, so the audit failures are a part of the failed
    // count and not an addition to it.
    bool audit_failed = false;
};

// One pass over the resources: the folder's figures, the active resource and the transfer rows
// of the latest upload, of which only the first rows in display order are kept. The store's
// running totals can give the figures of all resources instead (add_totals); then only the
// unfinished resources and those of the latest upload are added, each for what it counts in.
class ResourceTally {
public:
    // The tally keeps references to both arguments, so they must outlive it, and the counts go
    // straight into the caller's status while rows are still being visited.
    ResourceTally(BackupSpaceLocalStatus& status, const std::optional<LatestUpload>& latest)
        : status_(status), latest_(latest) {}

    // The full count of one row. It already covers what add_of_latest_upload and add_unfinished
    // do, so a row given to this method must not be given to those as well.
    void add(const nlohmann::json& resource) {
        const TalliedResource r = tallied(resource);
        add_to_space(r);
        if (latest_ && r.upload_id == latest_->id) add_to_latest_upload(resource, r);
        consider_active(resource, r);
    }

    // A resource of the latest upload, its figures among all resources counted already.
    void add_of_latest_upload(const nlohmann::json& resource) {
        const TalliedResource r = tallied(resource);
        if (latest_ && r.upload_id == latest_->id) add_to_latest_upload(resource, r);
    }

    // An unfinished resource (pending or in transfer), its figures counted already: its speed
    // and its claim to be the active resource.
    void add_unfinished(const nlohmann::json& resource) {
        const TalliedResource r = tallied(resource);
        // The running totals carry no speeds, so the speed is added here; on the full count
        // add_to_space does it.
        if (is_transferring(r.status) && r.speed > 0.0) status_.active_resource_bytes_per_second += r.speed;
        consider_active(resource, r);
    }

    // The figures of all resources from the store's running totals. False, having changed
    // nothing, when they cannot give what a count of the rows gives: a damaged payload (whose
    // error the count reports), a status other than the six (the count reads the payload's
    // trimmed status), a byte sum beyond the integer range.
    bool add_totals(const std::vector<native_receiver::ResourceTotalsRow>& totals) {
        // All totals are checked before the first is added. A refusal halfway through the adding
        // would leave partial figures in the status, and the full count that follows would be
        // added on top of them.
        for (const auto& row : totals) {
            if (row.damaged || row.resources < 0 || !row.size_sum || *row.size_sum < 0 || !row.received_sum ||
                *row.received_sum < 0 || !is_transfer_row_status(row.status)) {
                return false;
            }
        }
        for (const auto& row : totals) {
            // The conversions to unsigned rely on the loop above having refused negative values.
            const auto count = static_cast<std::uint64_t>(row.resources);
            const auto size = static_cast<std::uint64_t>(*row.size_sum);
            status_.resource_count += count;
            status_.total_bytes = saturating_add(status_.total_bytes, size);
            status_.received_bytes = saturating_add(status_.received_bytes, static_cast<std::uint64_t>(*row.received_sum));
            // The audit flag holds for the whole group of rows behind one total, so the group's
            // full count is added.
            if (row.audit_failed && row.status == resource_status::failed) status_.audit_failed_resource_count += count;
            if (row.status == resource_status::failed) {
                status_.failed_resource_count += count;
            } else if (row.status == resource_status::verified) {
                status_.verified_resource_count += count;
                status_.verified_bytes = saturating_add(status_.verified_bytes, size);
            } else if (is_transferring(row.status)) {
                status_.uploading_resource_count += count;
            } else {
                // Pending is the one status that can reach this branch, since the check above
                // admits six and the other five are handled before.
                status_.pending_resource_count += count;
            }
        }
        return true;
    }

    // To be called once, after the last row. Until then the chosen resource and the rows exist
    // only in the tally; the rows are moved out, so a second call would replace them with an empty
    // list.
    void finish() {
        if (active_) {
            status_.active_resource_name = active_->name;
            status_.active_resource_received_bytes = active_->received_bytes;
            status_.active_resource_total_bytes = active_->total_bytes;
            status_.active_resource_started_at = active_->started_at;
            status_.active_resource_updated_at = active_->updated_at;
        }
        status_.active_resources = std::move(rows_);
    }

private:
    // The error must equal one of the listed texts exactly; a longer message that merely contains
    // one does not count.
    static bool is_audit_failure(const nlohmann::json& resource) {
        const nlohmann::json* error = member(resource, "error");
        return error && error->is_string() &&
               std::ranges::find(AUDIT_FAILURE_ERRORS, error->get_ref<const std::string&>()) !=
                   AUDIT_FAILURE_ERRORS.end();
    }

    // Reads a row without failing: a missing or mistyped field becomes 0, an empty text or none.
    // An empty status then counts as pending but gets no transfer row.
    static TalliedResource tallied(const nlohmann::json& resource) {
        TalliedResource r;
        r.size = unsigned_member(resource, "size");
        r.received = unsigned_member(resource, "received_bytes");
        r.status = text_member(resource, "status").value_or("");
        r.upload_id = text_member(resource, "upload_id").value_or("");
        r.updated_at = non_empty_text_member(resource, "updated_at");
        r.speed = speed_member(resource);
        r.audit_failed = r.status == resource_status::failed && is_audit_failure(resource);
        return r;
    }

    void add_to_space(const TalliedResource& r) {
        status_.resource_count += 1;
        status_.total_bytes = saturating_add(status_.total_bytes, r.size);
        status_.received_bytes = saturating_add(status_.received_bytes, r.received);
        if (r.audit_failed) status_.audit_failed_resource_count += 1;

        if (r.status == resource_status::failed) {
            status_.failed_resource_count += 1;
        } else if (r.status == resource_status::verified) {
            status_.verified_resource_count += 1;
            status_.verified_bytes = saturating_add(status_.verified_bytes, r.size);
        } else if (is_transferring(r.status)) {
            status_.uploading_resource_count += 1;
            if (r.speed > 0.0) status_.active_resource_bytes_per_second += r.speed;
        } else {
            // Takes pending and also a missing or unknown status, so the four status counts add up
            // to the resource count.
            status_.pending_resource_count += 1;
        }
    }

    void add_to_latest_upload(const nlohmann::json& resource, const TalliedResource& r) {
        status_.active_upload_resource_count += 1;
        status_.active_upload_total_bytes = saturating_add(status_.active_upload_total_bytes, r.size);
        // Capped per resource, so that one reported as 120 of 100 bytes adds 100 and cannot make
        // up for bytes another resource still lacks.
        status_.active_upload_received_bytes =
            saturating_add(status_.active_upload_received_bytes, std::min(r.received, r.size));
        if (r.audit_failed) status_.active_upload_audit_failed_resource_count += 1;
        // Keeps the latest update time among the upload's resources; one without a time changes
        // nothing.
        if (r.updated_at && (!status_.active_upload_updated_at || *r.updated_at > *status_.active_upload_updated_at)) {
            status_.active_upload_updated_at = *r.updated_at;
        }
        if (r.status == resource_status::failed) {
            status_.active_upload_failed_resource_count += 1;
        } else if (r.status == resource_status::verified) {
            status_.active_upload_completed_resource_count += 1;
        } else if (is_transferring(r.status)) {
            status_.active_upload_uploading_resource_count += 1;
            if (r.speed > 0.0) status_.active_upload_bytes_per_second += r.speed;
        } else {
            status_.active_upload_pending_resource_count += 1;
        }
        // A resource with an unknown status is in the counts above but is not shown as a row.
        if (is_transfer_row_status(r.status)) {
            keep_row(NativeReceiverTransferResource{
                .resource_id = text_member(resource, "resource_id").value_or(""),
                .upload_id = r.upload_id,
                .filename = non_empty_text_member(resource, "filename").value_or("Unknown resource"),
                .media_type = non_empty_text_member(resource, "media_type").value_or("unknown"),
                .status = r.status,
                .received_bytes = r.received,
                .size = r.size,
                .bytes_per_second = r.speed,
                .updated_at = r.updated_at.value_or(""),
            });
        }
    }

    // Committing qualifies even with all bytes received, while the other three statuses need bytes
    // outstanding. A pending resource of size 0 is therefore no candidate, and neither is one
    // without an update time.
    void consider_active(const nlohmann::json& resource, const TalliedResource& r) {
        const bool candidate =
            r.updated_at && (r.status == resource_status::committing ||
                             ((r.status == resource_status::pending || r.status == resource_status::uploading ||
                               r.status == resource_status::verifying) &&
                              r.received < r.size));
        // Resources come in id order; on equal times the earlier one stays.
        if (candidate && (!active_ || *r.updated_at > active_->updated_at)) {
            active_ = ActiveResource{
                .name = non_empty_text_member(resource, "filename"),
                .received_bytes = r.received,
                .total_bytes = r.size,
                .started_at = non_empty_text_member(resource, "started_at"),
                .updated_at = *r.updated_at,
            };
        }
    }

    // Insertion after every row that sorts before or equal to it keeps the sort stable, and at
    // most 12 rows are ever held, so each resource costs a bounded amount of work.
    void keep_row(NativeReceiverTransferResource row) {
        // The binary search needs the rows to be sorted by row_before already, which holds because
        // this is the one place that inserts them.
        const auto place = std::ranges::upper_bound(rows_, row, row_before);
        // With the list full, a row that would go to the end is dropped before anything is moved.
        if (place == rows_.end() && rows_.size() >= LOCAL_STATUS_ACTIVE_RESOURCE_ROWS) return;
        rows_.insert(place, std::move(row));
        // A row inserted at the third place of a full list makes 13, and the last one falls out.
        if (rows_.size() > LOCAL_STATUS_ACTIVE_RESOURCE_ROWS) rows_.pop_back();
    }

    BackupSpaceLocalStatus& status_;
    const std::optional<LatestUpload>& latest_;
    std::optional<ActiveResource> active_;
    std::vector<NativeReceiverTransferResource> rows_;
};

// The folder's figures, from the store's running totals and the rows that only they cannot
// stand for (the unfinished ones, the latest upload's), or from every row when the totals cannot
// give exactly what a count of the rows gives.
Status tally_resources(native_receiver::ReceiverStatusIndex& index, BackupSpaceLocalStatus& status,
                       const std::optional<LatestUpload>& latest) {
    ResourceTally tally(status, latest);
    auto totals = index.resource_totals();
    if (!totals) return fail(std::move(totals.error()));
    // An upload id with blanks around it would be matched trimmed, which its column is not.
    const bool exact_upload = !latest || trim(latest->id) == latest->id;
    // add_totals must stay the last condition because it writes to the status when it succeeds.
    // Tested earlier, it could add its figures and the branch below would still count the rows
    // again.
    if (*totals && exact_upload && tally.add_totals(**totals)) {
        static constexpr std::string_view unfinished[] = {resource_status::pending, resource_status::uploading,
                                                          resource_status::verifying, resource_status::committing};
        // An unfinished resource of the latest upload is visited by this pass and by the next.
        // Nothing is counted twice, since this one adds the overall speed and the active candidate
        // and the other fills the figures and rows of the upload.
        if (auto visited = index.visit_resources_with_status(
                unfinished, [&](const nlohmann::json& resource) { tally.add_unfinished(resource); });
            !visited) {
            return visited;
        }
        if (latest) {
            if (auto visited = index.visit_upload_resources(
                    latest->id, [&](const nlohmann::json& resource) { tally.add_of_latest_upload(resource); });
                !visited) {
                return visited;
            }
        }
    } else {
        // The full count starts from untouched figures, because a refused add_totals has changed
        // nothing.
        if (auto visited = index.visit_resources([&](const nlohmann::json& resource) { tally.add(resource); });
            !visited) {
            return visited;
        }
    }
    tally.finish();
    return {};
}

struct SelectedDevice {
    std::string id;
    std::optional<std::string> name;
    std::optional<nlohmann::json> info;
    std::optional<std::string> last_seen_at;
};

void add_devices(BackupSpaceLocalStatus& status, const nlohmann::json& devices_value) {
    const nlohmann::json* devices = &devices_value;
    if (!devices->is_object()) return;
    std::optional<SelectedDevice> selected;
    for (const auto& [key, device] : devices->items()) {
        // The device's own id wins over the key it is stored under; the key stands in when that id
        // is missing or blank.
        std::string id = non_empty_text_member(device, "client_device_id").value_or(key);
        if (id == DESKTOP_SESSION_DEVICE_ID) continue;
        status.device_count += 1;
        const auto last_seen_at = non_empty_text_member(device, "last_seen_at");
        // The first device is taken even without a time, and a chosen device without a time gives
        // way to the next one, dated or not. Between dated devices the later time wins, and on
        // equal times the earlier entry stays.
        const bool replaces = !selected || !selected->last_seen_at ||
                              (last_seen_at && *last_seen_at > *selected->last_seen_at);
        if (!replaces) continue;
        auto name = non_empty_text_member(device, "client_device_name");
        if (!name) name = non_empty_text_member(device, "current_device_name");
        const nlohmann::json* info = member(device, "device_info");
        // Device information that is not an object is dropped here, so the details read later
        // start from an object or from nothing.
        selected = SelectedDevice{
            .id = std::move(id),
            .name = std::move(name),
            .info = info && info->is_object() ? std::optional<nlohmann::json>(*info) : std::nullopt,
            .last_seen_at = last_seen_at,
        };
    }
    if (!selected) return;
    // Trimmed here because an id that came from the key has not been trimmed yet; a blank one ends
    // as no id.
    const std::string_view id = trim(selected->id);
    status.device_id = id.empty() ? std::nullopt : std::optional<std::string>(id);
    status.device_name = selected->name;
    status.device_info = selected->info;
    status.device_last_seen_at = selected->last_seen_at;
}

// Whether the live upload is at least as recent as the one the folder gave.
bool live_upload_is_current(const BackupSpaceLocalStatus& folder, const NativeReceiverStatus& live) {
    // With no upload in the folder the live one is taken without a comparison; with one in the
    // folder, a live status without an upload loses.
    if (!folder.active_upload_id) return true;
    if (!live.active_upload_id) return false;
    // For the same upload equal update times are enough, since both sides then describe the same
    // state. For different uploads the live one must have started strictly later: 12:05 replaces a
    // folder upload from 12:00, and 12:00 does not.
    if (*live.active_upload_id == *folder.active_upload_id) {
        return !folder.active_upload_updated_at ||
               (live.active_upload_updated_at && *live.active_upload_updated_at >= *folder.active_upload_updated_at);
    }
    return live.active_upload_started_at &&
           (!folder.active_upload_started_at || *live.active_upload_started_at > *folder.active_upload_started_at);
}

void merge_live_status(BackupSpaceLocalStatus& status, const NativeReceiverStatus& live) {
    // Set before the early return, so the connection state is reported even by a receiver that has
    // no figures yet.
    status.device_connected = live.device_connected;
    // A live status without resources, bytes or devices has nothing to add, and taking it over
    // would wipe the figures read from the folder.
    if (live.resource_count == 0 && live.total_bytes == 0 && live.device_count == 0) return;
    // The casts restrict the assignment to the shared base part, so the other members of the
    // status stay as they are. This part is taken even when the live upload turns out to be older.
    static_cast<DeviceFigures&>(status) = static_cast<const DeviceFigures&>(live);
    if (!live_upload_is_current(status, live)) return;
    // Every transfer figure, the rows in the receiver's own order and cut; a live status without
    // an upload time keeps the folder's.
    std::optional<std::string> latest_upload_at = std::move(status.latest_upload_at);
    // Replaces the whole group at once, so counts and rows from two sources are not mixed. The
    // folder's upload time had to be moved aside first because this assignment overwrites it.
    static_cast<TransferFigures&>(status) = static_cast<const TransferFigures&>(live);
    if (!status.latest_upload_at) status.latest_upload_at = std::move(latest_upload_at);
}

void add_device_details(BackupSpaceLocalStatus& status) {
    // Missing information becomes JSON null, for which each lookup below gives none. This function
    // has to run after the live merge, which may replace the device information and name it reads.
    const nlohmann::json info = status.device_info.value_or(nlohmann::json());
    const auto detail = [&](std::string_view key) { return non_empty_text_member(info, key); };
    auto name = detail("display_name");
    if (!name) name = detail("user_assigned_name");
    if (!name && status.device_name) {
        const std::string_view trimmed = trim(*status.device_name);
        if (!trimmed.empty()) name = std::string(trimmed);
    }
    // Assigned even when no name was found, which turns a blank device name into none.
    status.device_name = std::move(name);
    status.device_model = detail("localized_model");
    if (!status.device_model) status.device_model = detail("model");
    if (!status.device_model) status.device_model = detail("model_identifier");
    status.device_model_identifier = detail("model_identifier");
    const auto system_name = detail("system_name");
    const auto system_version = detail("system_version");
    // A version without a system name gives no label; a name without a version stands alone.
    if (system_name) {
        status.device_system_label =
            system_version ? fmt::format("{} {}", *system_name, *system_version) : *system_name;
    }
    status.device_folder_name = std::nullopt;
}

void add_volume_sizes(BackupSpaceLocalStatus& status, const std::string& folder) {
    struct statvfs stats {};
    // On failure the two sizes keep the values they had, and the rest of the status is still
    // delivered.
    if (::statvfs(folder.c_str(), &stats) != 0) return;
    const auto product = [](std::uint64_t a, std::uint64_t b) -> std::uint64_t {
        std::uint64_t out = 0;
        // The builtin reports an overflow by returning true, and the product then becomes the
        // maximum instead of a wrapped, small number.
        return __builtin_mul_overflow(a, b, &out) ? std::numeric_limits<std::uint64_t>::max() : out;
    };
    // Block counts are in units of f_frsize, so 1000 blocks of 4096 bytes give 4096000. The
    // available figure uses f_bavail, which leaves out blocks reserved for privileged users.
    status.backup_volume_capacity_bytes = product(stats.f_blocks, stats.f_frsize);
    status.backup_volume_available_bytes = product(stats.f_bavail, stats.f_frsize);
}

std::vector<std::string> recent_receiver_log_lines(std::string_view folder) {
    // Filtering comes before the cut, so that lines not meant for the user take no place among the
    // last ones kept. Redaction comes last and works on the kept lines alone.
    std::vector<std::string> lines = filter_user_facing_log_lines(
        recent_log_lines_paths(backup_space_receiver_log_paths(folder), LOCAL_STATUS_LOG_LINES_READ));
    if (lines.size() > LOCAL_STATUS_LOG_LINES) {
        lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(LOCAL_STATUS_LOG_LINES));
    }
    return redact_log_lines(lines);
}

// Whether the running receiver's upload is at least as recent as the store's latest, so that
// reading every resource row can be skipped. Gives the store's latest update time when so.
Result<std::optional<std::string>> live_status_stands_in(native_receiver::ReceiverStatusIndex& index,
                                                         const std::optional<LatestUpload>& latest,
                                                         const std::optional<NativeReceiverStatus>& live) {
    // An empty optional means that the rows must be tallied; an error means that the store could
    // not be read. A live status without resources is refused because the merge might ignore it,
    // leaving no figures at all.
    if (!latest || !live || !live->running || live->resource_count == 0) return std::optional<std::string>();
    auto latest_update = index.latest_resource_update(latest->id);
    if (!latest_update) return fail(std::move(latest_update.error()));
    if (!*latest_update || !live->active_upload_id) return std::optional<std::string>();
    // The same test as in live_upload_is_current, made before the rows are read. The two must stay
    // in step: if this one accepted a live status that the merge then refused, the status would
    // have neither tallied nor live transfer figures.
    const bool current =
        *live->active_upload_id == latest->id
            ? live->active_upload_updated_at && *live->active_upload_updated_at >= **latest_update
            : live->active_upload_started_at && *live->active_upload_started_at > latest->created_at;
    if (!current) return std::optional<std::string>();
    return *latest_update;
}

}  // namespace

Result<BackupSpaceLocalStatus> backup_space_local_status(const BackupSpace& space,
                                                         const std::optional<NativeReceiverStatus>& live) {
    BackupSpaceLocalStatus status;
    status.id = space.id;
    status.name = space.name;
    status.path = space.path;
    status.receiver_log_path = display_path(backup_space_receiver_log_path(space.path));
    const std::string trimmed_path(trim(space.path));

    // An unavailable folder is a normal answer and not an error, so one unplugged drive does not
    // fail the list of all spaces. The status then holds the identity, the log path and the reason
    // found below.
    if (!backup_volume::is_backup_folder_available(space.path, space.volume_uuid)) {
        struct stat st {};
        if (::stat(trimmed_path.c_str(), &st) == 0) {
            status.path_exists = true;
            // Something exists at the path, but the folder was not accepted. For a directory of a
            // pinned space this is reported as the wrong volume; a plain file there, or a space
            // without a pin, is not.
            status.backup_volume_mismatch = space.volume_uuid.has_value() && S_ISDIR(st.st_mode);
        } else {
            status.backup_volume_unmounted = backup_volume::is_unmounted(trimmed_path, space.volume_uuid);
        }
        return status;
    }

    status.path_exists = true;
    status.path_is_directory = true;
    // Done before the index is opened, so that the store is read after the repair has run.
    repair_backup_space_metadata_layout(space.path);
    // A running receiver holds its folder anyway; the connection of a stopped space's status is
    // not kept, so that its drive can be ejected between polls.
    auto index = native_receiver::ReceiverStatusIndex::open(trimmed_path, live && live->running);
    if (!index) return fail(std::move(index.error()));
    const native_receiver::ReceiverBaseOutline& outline = index->base_outline();

    const std::optional<LatestUpload> latest = latest_upload(outline);
    auto stands_in = live_status_stands_in(*index, latest, live);
    if (!stands_in) return fail(std::move(stands_in.error()));
    if (*stands_in) {
        // The live figures arrive with the merge below. This time is set for the merge's
        // comparison, which needs the store's latest update to judge the live upload.
        status.active_upload_updated_at = std::move(*stands_in);
    } else if (auto tallied = tally_resources(*index, status, latest); !tallied) {
        return fail(std::move(tallied.error()));
    }
    // Must come before the merge, which compares the id and start time set here with those of the
    // live upload.
    if (latest) {
        status.active_upload_id = latest->id;
        status.active_upload_started_at = latest->created_at;
        status.latest_upload_at = latest->created_at;
    }
    add_devices(status, outline.devices);

    // The address, port, uptime and running state are taken from the receiver even when the merge
    // kept the folder's figures.
    if (live) {
        merge_live_status(status, *live);
        status.receiver_url = live->receiver_url;
        status.receiver_port = live->port;
        status.receiver_uptime_seconds = live->uptime_seconds;
        status.receiver_running = live->running;
    }
    status.receiver_log_lines = recent_receiver_log_lines(space.path);
    add_volume_sizes(status, space.path);
    add_device_details(status);
    return status;
}

Result<std::vector<BackupSpaceLocalStatus>> collect_backup_space_local_statuses(
    const DesktopSettings& settings, BackupSpaceReceiverSessions& receiver_sessions) {
    // Filled under the lock and used after its release, so slow drives do not block other users of
    // the receiver sessions.
    std::map<std::string, NativeReceiverStatus> live_statuses;
    {
        auto held = receiver_sessions.lock();
        if (!held) return fail(std::string(BACKUP_SPACE_RECEIVER_SESSION_LOCK_FAILED));
        live_statuses = prepare_background_receivers(**held);
    }
    std::vector<BackupSpaceLocalStatus> statuses;
    statuses.reserve(settings.backup_spaces.size());
    for (const BackupSpace& space : settings.backup_spaces) {
        const auto found = live_statuses.find(space.id);
        // A space without an entry is described from its folder alone.
        const std::optional<NativeReceiverStatus> live =
            found == live_statuses.end() ? std::nullopt : std::optional<NativeReceiverStatus>(found->second);
        auto status = backup_space_local_status(space, live);
        // The first error ends the collection, and the statuses already gathered are discarded.
        if (!status) return fail(std::move(status.error()));
        statuses.push_back(std::move(*status));
    }
    return statuses;
}

Result<std::vector<BackupSpaceLocalStatus>> backup_space_local_statuses(
    BackupSpaceReceiverSessions& receiver_sessions) {
    // The settings are read on each call, so a space added or removed since the last one is taken
    // into account.
    return collect_backup_space_local_statuses(read_desktop_settings(), receiver_sessions);
}

std::string backup_space_local_statuses_task_failure(std::string_view task_error) {
    return fmt::format("unable to read backup space statuses: {}", task_error);
}

}  // namespace kestrova::desktop
