/*
 * Keeps running counts, sums and lookup indexes over the resources and uploads, so that a status
 * question needs no walk over the records. A resource enters through `index`, which feeds path
 * counts, totals, its upload's figures, candidate lists and identity indexes; `replace` takes the
 * old record out of each of these before the new one goes in. A device's totals are sums of whole
 * upload aggregates, so an upload's figures leave them before a change and return after it.
 * `rebuild_status_ledger` fills the same members from nothing, in parts that are then joined.
 */
#include "native_receiver/core/status_ledger.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <tuple>
#include <vector>

#include "common/parallel.hpp"
#include "common/saturating.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"
#include "native_receiver/store/receiver_database.hpp"

namespace kestrova::native_receiver {
namespace {

// The errors with which an audit marks a resource it found broken.
constexpr std::array<std::string_view, 4> AUDIT_FAILURE_ERRORS = {
    "resource is outside the backup space",
    "backup space is unavailable",
    "final file is missing",
    "resource audit failed",
};

// The aggregates, the device totals and rank 0 of `transfer_status_rank` all ask this one
// question, so their uploading counts cover the same statuses.
bool is_in_transfer(std::string_view status) {
    return status == resource_status::uploading || status == resource_status::verifying ||
           status == resource_status::committing;
}

// Pending counts here although no byte may have arrived yet. `index_upload` files exactly these
// resources in `recent_candidates`.
bool is_unfinished(std::string_view status) {
    return status == resource_status::pending || is_in_transfer(status);
}

// Bytes are still arriving, or the finished file is being checked or moved into place.
bool is_active(const NativeResource& resource) {
    // An upload with all its bytes is no longer active while it waits to be verified: 60 of 100
    // bytes is active, 100 of 100 is not. It still counts as in transfer.
    if (resource.status == resource_status::uploading) return resource.received_bytes < resource.size;
    return resource.status == resource_status::verifying || resource.status == resource_status::committing;
}

// The error must equal one of the texts to the letter. An audit error worded otherwise counts as
// an ordinary failure, so the table has to follow any change of wording.
bool is_audit_failure(const std::optional<std::string>& error) {
    return error && std::ranges::find(AUDIT_FAILURE_ERRORS, *error) != AUDIT_FAILURE_ERRORS.end();
}

// Infinite, NaN, zero and negative speeds stay out of the sum. Adding and removing a resource both
// ask this, so a speed that was skipped on the way in is not subtracted on the way out.
bool counts_speed(double bytes_per_second) { return std::isfinite(bytes_per_second) && bytes_per_second > 0.0; }

// An empty path is treated like a missing one, so such a resource does not count as stored.
bool has_final_path(const NativeResource& resource) { return resource.final_path && !resource.final_path->empty(); }

void count_up(std::map<std::string, std::uint64_t, std::less<>>& counts, std::string_view key) {
    // The transparent comparison lets a `string_view` search the map, so a `std::string` is built
    // only for a new key. The place found also serves as the hint for the insertion.
    const auto place = counts.lower_bound(key);
    if (place == counts.end() || place->first != key) {
        counts.emplace_hint(place, std::string(key), 1);
    } else {
        place->second = saturating_add(place->second, 1);
    }
}

// A key leaves the map together with its last holder, and no key stays with a count of 0. The maps
// of times depend on this: their last key must be a time that something still has.
void count_down(std::map<std::string, std::uint64_t, std::less<>>& counts, std::string_view key) {
    const auto found = counts.find(key);
    if (found == counts.end()) return;
    if (found->second <= 1) {
        counts.erase(found);
    } else {
        --found->second;
    }
}

// The times of an upload's resources, packed: a receiver time needs no allocation of its own.
void count_up(std::map<PackedText, std::uint64_t>& counts, std::string_view time) {
    const auto [entry, inserted] = counts.try_emplace(PackedText(time), 1);
    if (!inserted) entry->second = saturating_add(entry->second, 1);
}

// Follows the same rule as the version for plain texts, because `refresh_latest_updated_at` takes
// the last key as the latest time.
void count_down(std::map<PackedText, std::uint64_t>& counts, std::string_view time) {
    const auto found = counts.find(PackedText(time));
    if (found == counts.end()) return;
    if (found->second <= 1) {
        counts.erase(found);
    } else {
        --found->second;
    }
}

// Gives the counter itself, so that `add` and `remove` choose it by the same test. Whatever is
// neither photo nor video falls to the third counter, so each resource counts under exactly one
// kind.
std::uint64_t& kind_counter(TransferAggregate& aggregate, const NativeResource& resource) {
    const std::string_view kind = normalized_resource_kind(resource.media_type, resource.resource_type);
    if (kind == "photo") return aggregate.photo_count;
    if (kind == "video") return aggregate.video_count;
    return aggregate.other_count;
}

// Looks at the media type alone, unlike the kind, which also takes the resource type into account.
// `image/heic` gives the image counter, and `application/pdf` gives null, which callers must test
// for.
std::uint64_t* media_type_counter(TransferAggregate& aggregate, const NativeResource& resource) {
    const std::string_view media_type = resource.media_type;
    if (media_type.starts_with("image/")) return &aggregate.image_media_count;
    if (media_type.starts_with("video/")) return &aggregate.video_media_count;
    return nullptr;
}

void refresh_latest_updated_at(TransferAggregate& aggregate) {
    if (aggregate.updated_at_counts.empty()) {
        aggregate.latest_updated_at.reset();
        return;
    }
    // The map is sorted by time, so its last key is the latest. When the resource that held it
    // leaves, the next one down takes its place without a search through the resources.
    const PackedText& latest = aggregate.updated_at_counts.rbegin()->first;
    // Adding a resource with an older time leaves the latest as it was, and then no new text is
    // built.
    if (!aggregate.latest_updated_at || latest != PackedText(*aggregate.latest_updated_at)) {
        aggregate.latest_updated_at = latest.text();
    }
}

// One upload's latest time went from `before` to `after`.
void move_latest_time(std::map<std::string, std::uint64_t, std::less<>>& times,
                      const std::optional<std::string>& before, const std::optional<std::string>& after) {
    // An upload's first time has only an `after` and its last one leaving has only a `before`.
    // Each upload thus holds at most one entry in `times`, however many resources it has.
    if (before == after) return;
    if (before) count_down(times, *before);
    if (after) count_up(times, *after);
}

// Reads the latest times of the uploads, so it must run after `move_latest_time` has brought them
// up to date.
void refresh_total_latest(NativeReceiverStatusLedger& ledger) {
    const auto& times = ledger.upload_latest_times;
    if (times.empty()) {
        ledger.totals.latest_updated_at.reset();
    } else if (ledger.totals.latest_updated_at != times.rbegin()->first) {
        ledger.totals.latest_updated_at = times.rbegin()->first;
    }
}

// A path that is present but empty gives a key too; the counting functions skip empty keys.
std::optional<std::string> final_path_key(const NativeResource& resource) {
    if (!resource.final_path) return std::nullopt;
    return normalized_path_key(std::string_view(*resource.final_path));
}

// Makes `a\b` and `a/b` the same key, whichever separator a record was written with.
std::string slashed(std::string key) {
    std::ranges::replace(key, '\\', '/');
    return key;
}

// Only the separators are evened out here, without the `lossy_utf8` step of the final paths.
// `counts_storage_path` has to build its key the same way.
std::optional<std::string> storage_path_key(const NativeResource& resource) {
    if (!resource.storage_relative_path) return std::nullopt;
    return slashed(*resource.storage_relative_path);
}

// A phone's own resource, as opposed to media found in the folder.
bool counts_on_device(const NativeResource& resource) { return resource.upload_id != LEGACY_IMPORT_UPLOAD_ID; }

// Takes lower case only: `f` gives 15, while `F` gives -1 like any character that is no digit.
// Digests handed to `content_identity_key` must therefore be in lower case already.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The device id and resource type as one text: both, then the device id's length, so that no
// two pairs give the same text.
std::string device_and_type(std::string_view device_id, std::string_view resource_type) {
    std::string out;
    // The 8 leaves room for the two separators and a length of up to six digits; a longer one only
    // makes the string grow.
    out.reserve(device_id.size() + resource_type.size() + 8);
    out.append(device_id);
    out.push_back('\0');
    out.append(resource_type);
    out.push_back('\0');
    // The length settles where the first text ends even if a text holds a zero byte itself. With
    // `|` for that byte, device `a|b` with type `c` gives `a|b|c|3`, and device `a` with type
    // `b|c` gives `a|b|c|1`.
    out.append(std::to_string(device_id.size()));
    return out;
}

int any_case_hex_digit(char c) {
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return hex_digit(c);
}

// Both index keys of a resource, as `logical_identity_key` and `content_identity_key` give
// them for its identities, without building the identities' texts: every resource of a
// library goes through here on a rebuild.
struct IdentityKeys {
    // Set only together with `content`, and only when the resource has an asset id.
    std::optional<LogicalIdentityKey> logical;
    std::optional<ContentIdentityKey> content;
};

// Must accept and trim just as `stored_resource_content_identity` does. A resource filed under a
// key from here is looked up by a key made from such an identity, and a difference between the two
// would make it unfindable.
IdentityKeys identity_keys(const NativeResource& resource, const NativeUploadMap& uploads) {
    IdentityKeys keys;
    const auto upload = uploads.find(resource.upload_id);
    // The device id comes from the upload record, so a resource whose upload is not in the map has
    // no identity, and neither has an empty file.
    if (upload == uploads.end() || resource.size == 0) return keys;
    const std::string_view device_id = trim(upload->second.device_id);
    const std::string_view resource_type = trim(resource.resource_type);
    if (device_id.empty() || resource_type.empty()) return keys;
    const std::string_view digest = trim(resource.sha256);
    // 32 bytes take two hexadecimal digits each, so any other length cannot be a SHA-256 digest.
    if (digest.size() != 64) return keys;
    ContentIdentityKey key;
    for (std::size_t i = 0; i < 32; ++i) {
        const int high = any_case_hex_digit(digest[2 * i]);
        // Reads either case, because the digest comes straight from the record and has not been
        // normalized.
        const int low = any_case_hex_digit(digest[2 * i + 1]);
        if (high < 0 || low < 0) return keys;
        // Two digits make a byte: `4f` gives 4 and 15, and 4 << 4 | 15 is 79.
        key.sha256[i] = static_cast<unsigned char>(high << 4 | low);
    }
    key.size = resource.size;
    key.device_and_type = PackedText(device_and_type(device_id, resource_type));
    if (const std::string_view asset_id = trim(resource.asset_id); !asset_id.empty()) {
        // Takes a copy of `key`, which is still needed for the content key and is moved from only
        // after this.
        keys.logical = LogicalIdentityKey{key, PackedText(asset_id)};
    }
    keys.content = std::move(key);
    return keys;
}

template <class Index, class Key>
void erase_indexed_id(Index& index, const std::optional<Key>& key, const std::string& resource_id) {
    if (!key) return;
    const auto found = index.find(*key);
    if (found == index.end()) return;
    found->second.erase(resource_id);
    // Dropping an emptied set keeps the rule that a key in the index has at least one resource, so
    // finding the key is enough to know that one exists.
    if (found->second.empty()) index.erase(found);
}

// Null means either that no key could be made or that nothing is filed under it. Otherwise the
// pointer leads into the index itself and should not be kept across a change to the ledger.
template <class Index, class Key>
const ResourceIdSet* indexed_ids(const Index& index, const std::optional<Key>& key) {
    if (!key) return nullptr;
    const auto found = index.find(*key);
    return found == index.end() ? nullptr : &found->second;
}

// The seed is shifted and added in as well as combined, so the order of the parts matters: the
// same values mixed in another order generally give another hash.
std::size_t mixed_hash(std::size_t seed, std::size_t value) {
    return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

using NewestUpload = std::pair<std::string, std::string>;  // created_at, upload_id

// Walks all uploads, so it is kept for a rebuild and for the newest upload leaving. With equal
// creation times the greater upload id wins: of `u1` and `u2` it is `u2`, in whatever order the
// map gives them.
std::optional<NewestUpload> newest_upload_of(const NativeUploadMap& uploads) {
    const NativeUpload* latest = nullptr;
    for (const auto& [key, upload] : uploads) {
        if (!latest || std::tie(upload.created_at, upload.upload_id) > std::tie(latest->created_at, latest->upload_id)) {
            latest = &upload;
        }
    }
    if (!latest) return std::nullopt;
    return NewestUpload{latest->created_at, latest->upload_id};
}

// Takes the upload's figures out of the totals of each device its records carry, before they
// change, or puts them back after.
void file_device_figures(NativeReceiverStatusLedger& ledger, std::string_view upload_id, bool add) {
    // Calls come in pairs around a change to the upload's aggregate: first with `add` false, then
    // with true. If an upload grows from 3 resources to 4, each of its devices goes down by 3 and
    // up by 4. The number of uploads of a device is not touched here.
    const auto devices = ledger.upload_devices.find(upload_id);
    if (devices == ledger.upload_devices.end()) return;
    const TransferAggregate* figures = ledger.upload_aggregate(upload_id);
    // An upload has no aggregate before its first resource and after its last one. One half of the
    // pair then has nothing to move, which is right because such an upload contributes no figures.
    if (figures == nullptr) return;
    // The number of records is not used: a device with several records of the same upload still
    // holds that upload's figures once.
    for (const auto& [device_id, records] : devices->second) {
        const auto totals = ledger.device_totals.find(device_id);
        if (totals == ledger.device_totals.end()) continue;
        if (add) {
            totals->second.add(*figures);
        } else {
            totals->second.subtract(*figures);
        }
    }
}

// The identity indexes of `ledger`, with `removed` for the resources named by cleanup events.
void index_identities_into(NativeReceiverStatusLedger& ledger, const TextSet& removed, const NativeResource& resource,
                           const NativeUploadMap& uploads) {
    if (resource.status != resource_status::verified) return;
    auto keys = identity_keys(resource, uploads);
    // A removed resource stays out of the logical index but remains in the content index. The set
    // is passed separately because the partial ledgers of a rebuild have none of their own.
    if (keys.logical && !removed.contains(resource.resource_id)) {
        ledger.verified_logical_resources[std::move(*keys.logical)].insert(resource.resource_id);
    }
    if (keys.content) ledger.verified_content_resources[std::move(*keys.content)].insert(resource.resource_id);
}

// Adds the entries of `more`, new keys after the others in the order of `more`, and lets go
// of `more`'s memory.
template <class Index>
void add_indexed_ids(Index& index, Index&& more) {
    for (auto& [key, ids] : more) {
        // When the key is already there, the loop below still reads `ids`; this relies on a failed
        // `try_emplace` leaving its arguments unmoved.
        auto [entry, inserted] = index.try_emplace(std::move(key), std::move(ids));
        if (inserted) continue;
        for (const std::string& id : ids) entry->second.insert(id);
    }
    more = Index{};
}

void add_counts(std::map<std::string, std::uint64_t, std::less<>>& counts,
                const std::map<std::string, std::uint64_t, std::less<>>& more) {
    for (const auto& [key, count] : more) {
        // Uploads from different parts can share the same latest time, so counts are added up: 2
        // in one part and 3 in the other make 5.
        auto [entry, inserted] = counts.try_emplace(key, count);
        if (!inserted) entry->second = saturating_add(entry->second, count);
    }
}

}  // namespace

// Whatever is counted here must be taken back in `remove` under the same conditions. A figure
// added to one of them only would drift with every replaced resource.
void TransferAggregate::add(const NativeResource& resource) {
    resource_count = saturating_add(resource_count, 1);
    received_bytes_sum.add(resource.received_bytes);
    // A record may claim more received bytes than its size: 120 of 100 adds 120 to the sum above
    // but 100 to this one, so this sum cannot exceed that of the sizes.
    bounded_received_bytes.add(std::min(resource.received_bytes, resource.size));
    total_bytes.add(resource.size);
    if (has_final_path(resource)) stored_resource_count = saturating_add(stored_resource_count, 1);
    std::uint64_t& kind = kind_counter(*this, resource);
    kind = saturating_add(kind, 1);
    if (std::uint64_t* media = media_type_counter(*this, resource)) *media = saturating_add(*media, 1);
    if (counts_update_times) {
        count_up(updated_at_counts, resource.updated_at);
        refresh_latest_updated_at(*this);
    }

    const std::string_view status = resource.status;
    if (status == resource_status::failed) {
        failed_resource_count = saturating_add(failed_resource_count, 1);
        if (is_audit_failure(resource.error)) {
            audit_failed_resource_count = saturating_add(audit_failed_resource_count, 1);
        }
    } else if (status == resource_status::verified) {
        verified_resource_count = saturating_add(verified_resource_count, 1);
        verified_bytes.add(resource.size);
    } else if (is_in_transfer(status)) {
        uploading_resource_count = saturating_add(uploading_resource_count, 1);
        if (counts_speed(resource.bytes_per_second)) bytes_per_second_sum += resource.bytes_per_second;
    } else {
        // Statuses that are not known land here as well, so the pending count of an aggregate can
        // be higher than the entry for pending in `status_counts`.
        pending_resource_count = saturating_add(pending_resource_count, 1);
    }
    // Counts under the status text itself, from which `DeviceUploadTotals` later sorts the
    // resources into its own groups.
    count_up(status_counts, status);
}

// Needs the resource with the values it had when it was added: another status, size or time would
// lower a counter that it never raised.
void TransferAggregate::remove(const NativeResource& resource) {
    resource_count = saturating_sub(resource_count, 1);
    received_bytes_sum.subtract(resource.received_bytes);
    bounded_received_bytes.subtract(std::min(resource.received_bytes, resource.size));
    total_bytes.subtract(resource.size);
    if (has_final_path(resource)) stored_resource_count = saturating_sub(stored_resource_count, 1);
    std::uint64_t& kind = kind_counter(*this, resource);
    kind = saturating_sub(kind, 1);
    if (std::uint64_t* media = media_type_counter(*this, resource)) *media = saturating_sub(*media, 1);
    if (counts_update_times) {
        count_down(updated_at_counts, resource.updated_at);
        // The removed resource may have held the latest time, so this has to follow the count
        // going down.
        refresh_latest_updated_at(*this);
    }

    const std::string_view status = resource.status;
    if (status == resource_status::failed) {
        failed_resource_count = saturating_sub(failed_resource_count, 1);
        if (is_audit_failure(resource.error)) {
            audit_failed_resource_count = saturating_sub(audit_failed_resource_count, 1);
        }
    } else if (status == resource_status::verified) {
        verified_resource_count = saturating_sub(verified_resource_count, 1);
        verified_bytes.subtract(resource.size);
    } else if (is_in_transfer(status)) {
        uploading_resource_count = saturating_sub(uploading_resource_count, 1);
        if (counts_speed(resource.bytes_per_second)) {
            const double rest = bytes_per_second_sum - resource.bytes_per_second;
            // Rounding can push the difference slightly below 0 while other transfers are still
            // running. A negative or NaN rest is replaced by 0 so that it does not spread into
            // later sums.
            bytes_per_second_sum = std::isnan(rest) || rest < 0.0 ? 0.0 : rest;
        }
        // Adding and taking away speeds leaves rounding residue; with nothing in transfer the
        // sum is exactly 0.
        if (uploading_resource_count == 0) bytes_per_second_sum = 0.0;
    } else {
        pending_resource_count = saturating_sub(pending_resource_count, 1);
    }
    count_down(status_counts, status);
}

// Null stands for an upload without resources: it counts as an upload of the device but brings no
// figures.
void DeviceUploadTotals::add_upload(const TransferAggregate* upload) {
    ++upload_count;
    if (upload != nullptr) add(*upload);
}

// Must get the figures that are in the totals at this moment, with every change to the upload's
// resources already passed on by `file_device_figures`.
void DeviceUploadTotals::remove_upload(const TransferAggregate* upload) {
    --upload_count;
    if (upload != nullptr) subtract(*upload);
}

// Plain sums, not saturating ones: what `subtract` takes away is exactly what `add` put in.
void DeviceUploadTotals::add(const TransferAggregate& upload) {
    // `subtract` leaves out an empty aggregate by the same test, so the two stay balanced.
    if (upload.resource_count == 0) return;
    resource_count += upload.resource_count;
    total_bytes.add(upload.total_bytes);
    verified_bytes.add(upload.verified_bytes);
    // Unknown statuses fall in none of the four groups but are part of `resource_count`. Two
    // verified resources and one of an unknown status give a resource count of 3, with 2 verified
    // and 0 pending.
    for (const auto& [status, count] : upload.status_counts) {
        if (status == resource_status::verified) {
            verified_count += count;
        } else if (status == resource_status::pending) {
            pending_count += count;
        } else if (is_in_transfer(status)) {
            uploading_count += count;
        } else if (status == resource_status::failed) {
            failed_count += count;
        }
    }
    // Photos and videos of a device are told by media type, not by the aggregate's own photo and
    // video counters, which go by the normalized kind.
    photo_count += upload.image_media_count;
    video_count += upload.video_media_count;
    // One entry for each upload with a latest time, not one for each resource, so that the map
    // stays small.
    if (upload.latest_updated_at) count_up(latest_times, *upload.latest_updated_at);
}

// Mirrors `add` and needs the aggregate unchanged since then. Nothing here stops at 0, so changing
// the aggregate first would leave the totals wrong for good.
void DeviceUploadTotals::subtract(const TransferAggregate& upload) {
    if (upload.resource_count == 0) return;
    resource_count -= upload.resource_count;
    total_bytes.subtract(upload.total_bytes);
    verified_bytes.subtract(upload.verified_bytes);
    for (const auto& [status, count] : upload.status_counts) {
        if (status == resource_status::verified) {
            verified_count -= count;
        } else if (status == resource_status::pending) {
            pending_count -= count;
        } else if (is_in_transfer(status)) {
            uploading_count -= count;
        } else if (status == resource_status::failed) {
            failed_count -= count;
        }
    }
    photo_count -= upload.image_media_count;
    video_count -= upload.video_media_count;
    if (upload.latest_updated_at) count_down(latest_times, *upload.latest_updated_at);
}

// Null when no upload has a time. The pointer leads to a key of the map, so it must not be used
// after the totals change.
const std::string* DeviceUploadTotals::latest_backup_at() const {
    return latest_times.empty() ? nullptr : &latest_times.rbegin()->first;
}

// The groups do not overlap, and rank 4 marks a status that is not known. `index_upload` keeps
// such resources out of the candidate lists, and `is_known_resource_status` rests on the same
// limit.
std::uint8_t transfer_status_rank(std::string_view status) {
    if (is_in_transfer(status)) return 0;
    if (status == resource_status::pending) return 1;
    if (status == resource_status::failed) return 2;
    if (status == resource_status::verified) return 3;
    return 4;
}

bool is_known_resource_status(std::string_view status) { return transfer_status_rank(status) < 4; }

TransferCandidateKey transfer_candidate_key(const NativeResource& resource) {
    return TransferCandidateKey{transfer_status_rank(resource.status), resource.updated_at, resource.resource_id};
}

// Has to refuse the same records as `identity_keys`: no upload, size 0, an empty device id or
// type, or an unusable digest. The texts are trimmed in the same way, so that this identity leads
// to the key under which the resource was filed.
std::optional<StoredResourceContentIdentity> stored_resource_content_identity(const NativeResource& resource,
                                                                              const NativeUploadMap& uploads) {
    const auto upload = uploads.find(resource.upload_id);
    if (upload == uploads.end() || resource.size == 0) return std::nullopt;
    const std::string_view device_id = trim(upload->second.device_id);
    const std::string_view resource_type = trim(resource.resource_type);
    if (device_id.empty() || resource_type.empty()) return std::nullopt;
    auto sha256 = normalized_sha256_digest(resource.sha256);
    if (!sha256) return std::nullopt;
    return StoredResourceContentIdentity{std::string(device_id), std::string(resource_type), std::move(*sha256),
                                         resource.size};
}

ResourceIdSet::ResourceIdSet(std::initializer_list<std::string> ids) {
    for (const std::string& id : ids) insert(id);
}

// The set has three forms: nothing, one id held directly, or a sorted vector of two or more.
// Adding `b`, `a` and `b` again gives first the single `b`, then the vector `a`, `b`, and then
// false. The single form spares a vector for each identity that only one resource has.
bool ResourceIdSet::insert(std::string_view text) {
    PackedText id(text);
    if (std::holds_alternative<std::monostate>(ids_)) {
        ids_ = std::move(id);
        return true;
    }
    if (auto* one = std::get_if<PackedText>(&ids_)) {
        if (*one == id) return false;
        std::vector<PackedText> two;
        two.reserve(2);
        // The vector must start out sorted, since every later search in it is a binary one.
        if (id < *one) {
            two.push_back(std::move(id));
            two.push_back(std::move(*one));
        } else {
            two.push_back(std::move(*one));
            two.push_back(std::move(id));
        }
        ids_ = std::move(two);
        return true;
    }
    auto& many = std::get<std::vector<PackedText>>(ids_);
    // Inserting where the search ended keeps the order, and the same search finds a duplicate.
    const auto place = std::ranges::lower_bound(many, id);
    if (place != many.end() && *place == id) return false;
    many.insert(place, std::move(id));
    return true;
}

bool ResourceIdSet::erase(std::string_view text) {
    const PackedText id(text);
    if (const auto* one = std::get_if<PackedText>(&ids_)) {
        if (*one != id) return false;
        ids_ = std::monostate{};
        return true;
    }
    auto* many = std::get_if<std::vector<PackedText>>(&ids_);
    if (many == nullptr) return false;
    const auto found = std::ranges::lower_bound(*many, id);
    if (found == many->end() || *found != id) return false;
    many->erase(found);
    // Going back to the single form keeps the vector at two ids or more, as `insert` made it.
    if (many->size() == 1) {
        // The id is moved out to a local first because the assignment to `ids_` destroys the
        // vector it lives in.
        PackedText last = std::move(many->front());
        ids_ = std::move(last);
    }
    return true;
}

bool ResourceIdSet::contains(std::string_view text) const {
    const PackedText id(text);
    // `first` and `size` present all three forms as one sorted range. For an empty set it is a
    // null pointer plus 0, an empty range in which nothing is found.
    const PackedText* end = first() + size();
    const PackedText* found = std::lower_bound(first(), end, id);
    return found != end && *found == id;
}

// Points to the set's own storage, so inserting or erasing can leave the pointer dangling.
const PackedText* ResourceIdSet::first() const {
    if (const auto* one = std::get_if<PackedText>(&ids_)) return one;
    if (const auto* many = std::get_if<std::vector<PackedText>>(&ids_)) return many->data();
    return nullptr;
}

std::size_t ResourceIdSet::size() const {
    if (std::holds_alternative<PackedText>(ids_)) return 1;
    if (const auto* many = std::get_if<std::vector<PackedText>>(&ids_)) return many->size();
    return 0;
}

// Takes the texts as they are, without trimming or changing case, so the caller has to pass
// normalized ones. A digest that is not 64 lower-case hexadecimal digits gives no key.
std::optional<ContentIdentityKey> content_identity_key(std::string_view device_id, std::string_view resource_type,
                                                       std::string_view sha256, std::uint64_t size) {
    if (sha256.size() != 64) return std::nullopt;
    ContentIdentityKey key;
    for (std::size_t i = 0; i < 32; ++i) {
        const int high = hex_digit(sha256[2 * i]);
        const int low = hex_digit(sha256[2 * i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        key.sha256[i] = static_cast<unsigned char>(high << 4 | low);
    }
    key.size = size;
    key.device_and_type = PackedText(device_and_type(device_id, resource_type));
    return key;
}

std::optional<LogicalIdentityKey> logical_identity_key(const LogicalResourceIdentity& identity) {
    auto content = content_identity_key(identity.device_id, identity.resource_type, identity.sha256, identity.size);
    if (!content) return std::nullopt;
    // `identity_keys` makes no logical key for an empty asset id, so an identity with an empty one
    // finds nothing in the index.
    return LogicalIdentityKey{std::move(*content), PackedText(identity.asset_id)};
}

std::size_t IdentityKeyHash::operator()(const ContentIdentityKey& key) const noexcept {
    std::uint64_t digest;
    // The first eight bytes of a SHA-256 digest are spread evenly enough to start from. Copying
    // them avoids reading the byte array through a pointer of another type.
    std::memcpy(&digest, key.sha256.data(), sizeof digest);
    return mixed_hash(mixed_hash(digest, key.size), key.device_and_type.hash());
}

std::size_t IdentityKeyHash::operator()(const LogicalIdentityKey& key) const noexcept {
    return mixed_hash((*this)(key.content), key.asset_id.hash());
}

// Counting a final path and asking for it both come through here, which is what makes the two keys
// agree.
std::string normalized_path_key(std::string_view path) { return slashed(lossy_utf8(path)); }

std::string normalized_path_key(const std::filesystem::path& path) {
    return normalized_path_key(std::string_view(path.native()));
}

std::uint64_t PathCountMap::count_of(std::string_view key) const {
    const auto found = counts_.find(PackedText(key));
    return found == counts_.end() ? 0 : found->second;
}

void increment_path_count(PathCountMap& counts, const std::optional<std::string>& key) {
    // A missing or empty path is not counted, and `decrement_path_count` skips it in the same way.
    if (!key || key->empty()) return;
    const auto [entry, inserted] = counts.counts_.try_emplace(PackedText(*key), 1);
    if (!inserted) entry->second = saturating_add(entry->second, 1);
}

void decrement_path_count(PathCountMap& counts, const std::optional<std::string>& key) {
    if (!key || key->empty()) return;
    const auto found = counts.counts_.find(PackedText(*key));
    if (found == counts.counts_.end()) return;
    // The last user of a path takes its entry away, so the map holds only paths in use.
    if (found->second <= 1) {
        counts.counts_.erase(found);
    } else {
        --found->second;
    }
}

void add_path_counts(PathCountMap& counts, PathCountMap&& more) {
    for (auto& [key, count] : more.counts_) {
        const auto [entry, inserted] = counts.counts_.try_emplace(std::move(key), count);
        if (!inserted) entry->second = saturating_add(entry->second, count);
    }
    // Keys may have been moved out above, so the map is emptied instead of being left with hollow
    // entries.
    more.counts_ = {};
}

void NativeReceiverStatusLedger::add(const NativeResource& resource, const NativeUploadMap& uploads) {
    // Only this entry point notes the change. `index` and its parts do not, so a rebuild, which
    // calls the parts directly, notes nothing.
    changes.note(resource.resource_id);
    index(resource, uploads);
}

void NativeReceiverStatusLedger::index(const NativeResource& resource, const NativeUploadMap& uploads) {
    index_paths(resource);
    index_totals(resource);
    // The order matters: the upload's old figures must leave the device totals before
    // `index_upload` alters them, and the new ones go in afterwards. The latest time of all is
    // refreshed last, because `index_upload` moves the upload times it is read from.
    file_device_figures(*this, resource.upload_id, false);
    index_upload(resource);
    file_device_figures(*this, resource.upload_id, true);
    index_identities(resource, uploads);
    refresh_total_latest(*this);
}

// The four parts of indexing touch disjoint members, so a rebuild runs them side by side.

void NativeReceiverStatusLedger::index_paths(const NativeResource& resource) {
    increment_path_count(final_path_counts, final_path_key(resource));
    increment_path_count(storage_path_counts, storage_path_key(resource));
}

void NativeReceiverStatusLedger::index_totals(const NativeResource& resource) {
    const bool removed = removed_resource_ids.contains(resource.resource_id);
    // Counts every removed resource that still has a record, imported media too;
    // `removed_resource_count` leaves the imported ones out.
    if (removed) removed_row_count = saturating_add(removed_row_count, 1);
    if (counts_on_device(resource)) {
        if (removed) {
            removed_resource_count = saturating_add(removed_resource_count, 1);
        } else if (resource.status == resource_status::verified) {
            verified_on_device_resources = saturating_add(verified_on_device_resources, 1);
            verified_on_device_bytes.add(resource.size);
        }
    }
    // The overall totals include removed resources as well; only the figures for what is still on
    // the device set them apart.
    totals.add(resource);
}

void NativeReceiverStatusLedger::index_upload(const NativeResource& resource) {
    TransferAggregate& upload = upload_totals[resource.upload_id];
    // A copy, because adding the resource may overwrite the upload's latest time and the old one
    // has to be counted down.
    const std::optional<std::string> before = upload.latest_updated_at;
    upload.add(resource);
    move_latest_time(upload_latest_times, before, upload.latest_updated_at);
    if (const std::uint8_t rank = transfer_status_rank(resource.status); rank < 4) {
        // The active list is a part of the full one: an active resource is filed in both under the
        // same rank, time and id.
        if (is_active(resource)) active_upload_candidates[resource.upload_id].insert(rank, resource.updated_at, resource.resource_id);
        upload_candidates[resource.upload_id].insert(rank, resource.updated_at, resource.resource_id);
    }
    if (is_unfinished(resource.status)) {
        recent_candidates.insert(RecentTransferCandidateKey{resource.updated_at, resource.resource_id});
    }
}

void NativeReceiverStatusLedger::index_identities(const NativeResource& resource, const NativeUploadMap& uploads) {
    index_identities_into(*this, removed_resource_ids, resource, uploads);
}

// `previous` must be the record exactly as it was indexed, since its status, time, size and paths
// find the entries to take out. Null for `current` makes this a plain removal.
void NativeReceiverStatusLedger::replace(const NativeResource& previous, const NativeResource* current,
                                         const NativeUploadMap& uploads) {
    changes.note(previous.resource_id);
    decrement_path_count(final_path_counts, final_path_key(previous));
    decrement_path_count(storage_path_counts, storage_path_key(previous));

    const bool verified = previous.status == resource_status::verified;
    // The id itself stays in `removed_resource_ids`, so a new record with the same id counts as
    // removed again when it is added.
    if (removed_resource_ids.contains(previous.resource_id)) removed_row_count = saturating_sub(removed_row_count, 1);
    if (counts_on_device(previous)) {
        if (removed_resource_ids.contains(previous.resource_id)) {
            removed_resource_count = saturating_sub(removed_resource_count, 1);
        } else if (verified) {
            verified_on_device_resources = saturating_sub(verified_on_device_resources, 1);
            verified_on_device_bytes.subtract(previous.size);
        }
    }

    totals.remove(previous);
    file_device_figures(*this, previous.upload_id, false);
    if (const auto found = upload_totals.find(previous.upload_id); found != upload_totals.end()) {
        // Copied before the removal for the same reason as in `index_upload`.
        const std::optional<std::string> before = found->second.latest_updated_at;
        found->second.remove(previous);
        move_latest_time(upload_latest_times, before, found->second.latest_updated_at);
        // An aggregate without resources is dropped, so that `upload_aggregate` gives null for an
        // upload with none. The call that puts the device figures back then finds nothing to add.
        if (found->second.resource_count == 0) upload_totals.erase(found);
    }
    file_device_figures(*this, previous.upload_id, true);
    refresh_total_latest(*this);

    const std::uint8_t rank = transfer_status_rank(previous.status);
    // Erased from both lists without asking whether the resource was active: the rank, time and id
    // of the old record are all that is needed.
    if (const auto found = upload_candidates.find(previous.upload_id); found != upload_candidates.end()) {
        found->second.erase(rank, previous.updated_at, previous.resource_id);
    }
    if (const auto found = active_upload_candidates.find(previous.upload_id); found != active_upload_candidates.end()) {
        found->second.erase(rank, previous.updated_at, previous.resource_id);
    }
    recent_candidates.erase(RecentTransferCandidateKey{previous.updated_at, previous.resource_id});

    if (verified) {
        // The device id is read from `uploads`, which must still give the one the resource was
        // indexed with, or the key would be another and the old entry would stay. A removed
        // resource has no logical entry, which `erase_indexed_id` tolerates.
        const auto keys = identity_keys(previous, uploads);
        erase_indexed_id(verified_logical_resources, keys.logical, previous.resource_id);
        erase_indexed_id(verified_content_resources, keys.content, previous.resource_id);
    }

    // Only now that every trace of the old record is gone may the new one come in; it may carry
    // another upload, status or path.
    if (current) add(*current, uploads);
}

void NativeReceiverStatusLedger::mark_removed(std::span<const std::string> resource_ids,
                                              const NativeResourceMap& resources, const NativeUploadMap& uploads) {
    for (const std::string& resource_id : resource_ids) {
        // An id that is already marked is passed over, so repeated cleanup events for one resource
        // do not count it twice.
        if (!removed_resource_ids.insert(resource_id).second) continue;
        const auto found = resources.find(resource_id);
        // The id of a resource without a record is still remembered, and `index_totals` counts it
        // as removed if a record for it arrives later.
        if (!found) continue;
        changes.note(resource_id);
        removed_row_count = saturating_add(removed_row_count, 1);
        const NativeResource& resource = *found;
        const bool verified = resource.status == resource_status::verified;
        if (counts_on_device(resource)) {
            removed_resource_count = saturating_add(removed_resource_count, 1);
            if (verified) {
                // The figures for verified resources on the device leave out removed ones, so a
                // verified resource moves from one count to the other here.
                verified_on_device_resources = saturating_sub(verified_on_device_resources, 1);
                verified_on_device_bytes.subtract(resource.size);
            }
        }
        // The logical index holds only resources that are not removed, imported ones too, so
        // that it reads the same as after a rebuild.
        if (verified) {
            erase_indexed_id(verified_logical_resources, identity_keys(resource, uploads).logical, resource_id);
        }
    }
}

// Removed resources are among the results, as opposed to those of the logical lookup. Null when
// there are none.
const ResourceIdSet* NativeReceiverStatusLedger::verified_content_resource_ids(
    const StoredResourceContentIdentity& identity) const {
    return indexed_ids(verified_content_resources, content_identity_key(identity.device_id, identity.resource_type,
                                                                        identity.sha256, identity.size));
}

const ResourceIdSet* NativeReceiverStatusLedger::verified_logical_resource_ids(
    const LogicalResourceIdentity& identity) const {
    return indexed_ids(verified_logical_resources, logical_identity_key(identity));
}

bool NativeReceiverStatusLedger::is_removed(std::string_view resource_id) const {
    return removed_resource_ids.contains(resource_id);
}

bool NativeReceiverStatusLedger::counts_final_path(std::string_view final_path) const {
    // Brings the path to the form it was counted in, so a path written with backslashes finds one
    // stored with slashes.
    return final_path_counts.count_of(normalized_path_key(final_path)) != 0;
}

bool NativeReceiverStatusLedger::counts_storage_path(std::string_view storage_relative_path) const {
    return storage_path_counts.count_of(slashed(std::string(storage_relative_path))) != 0;
}

// Null when no resource of the upload is indexed, even if the upload itself has a record. The
// pointer leads into `upload_totals`, where `replace` can erase the entry.
const TransferAggregate* NativeReceiverStatusLedger::upload_aggregate(std::string_view upload_id) const {
    const auto found = upload_totals.find(upload_id);
    return found == upload_totals.end() ? nullptr : &found->second;
}

void NativeReceiverStatusLedger::add_upload(const NativeUpload& upload) {
    changes.note_upload(upload.upload_id);
    // The count before the increment tells whether this is the first record for this upload and
    // device. A second record raises it from 1 to 2 and must not add the upload's figures to the
    // device again.
    if (upload_devices[upload.upload_id][upload.device_id]++ == 0) {
        device_totals[upload.device_id].add_upload(upload_aggregate(upload.upload_id));
    }
    NewestUpload key{upload.created_at, upload.upload_id};
    // A new upload can only take the lead or leave it as it is, so no search is needed. The texts
    // are compared as in `newest_upload_of`, by time and then by id.
    if (!newest_upload || key > *newest_upload) newest_upload = std::move(key);
}

// `uploads` must no longer hold the upload, otherwise the search at the end finds it again as the
// newest.
void NativeReceiverStatusLedger::remove_upload(const NativeUpload& upload, const NativeUploadMap& uploads) {
    changes.note_upload(upload.upload_id);
    if (const auto devices = upload_devices.find(upload.upload_id); devices != upload_devices.end()) {
        // The decrement sits in the condition: with 2 records left it only lowers the count to 1,
        // and the device keeps the upload until the last record goes.
        if (const auto records = devices->second.find(upload.device_id);
            records != devices->second.end() && --records->second == 0) {
            devices->second.erase(records);
            if (devices->second.empty()) upload_devices.erase(devices);
            if (const auto totals = device_totals.find(upload.device_id); totals != device_totals.end()) {
                // The upload's resources may still be indexed, and then its current figures are
                // taken out here. As the device is no longer listed for the upload, later changes
                // to those resources leave its totals alone.
                totals->second.remove_upload(upload_aggregate(upload.upload_id));
                if (totals->second.upload_count == 0) device_totals.erase(totals);
            }
        }
    }
    // Only the newest one leaving needs a look at the others.
    if (newest_upload && newest_upload->first == upload.created_at && newest_upload->second == upload.upload_id) {
        newest_upload = newest_upload_of(uploads);
    }
}

// `add_upload` and `remove_upload` change only `newest_upload`, so this has to run after them for
// the three latest fields to follow. Without any upload they all end up empty.
void NativeReceiverStatusLedger::refresh_latest_upload() {
    latest_upload_id.reset();
    latest_upload_started_at.reset();
    latest_upload_at.reset();
    if (newest_upload) {
        latest_upload_id = newest_upload->second;
        latest_upload_started_at = newest_upload->first;
        latest_upload_at = newest_upload->first;
    }
}

// Failed resources count as finished: 5 verified and 1 failed out of 6 is true, while a single
// pending one makes it false. An upload without resources has not finished.
bool NativeReceiverStatusLedger::upload_transfers_finished(std::string_view upload_id) const {
    const TransferAggregate* aggregate = upload_aggregate(upload_id);
    return aggregate && aggregate->resource_count > 0 &&
           saturating_add(aggregate->verified_resource_count, aggregate->failed_resource_count) ==
               aggregate->resource_count;
}

NativeReceiverStatusLedger rebuild_status_ledger(const NativeResourceMap& resources, const NativeUploadMap& uploads,
                                                 std::span<const NativeCleanupEvent> cleanup_events) {
    NativeReceiverStatusLedger ledger;
    for (const NativeCleanupEvent& event : cleanup_events) {
        // The ids must be complete before any part runs, because the totals and the logical index
        // both depend on them.
        ledger.removed_resource_ids.insert(event.resource_ids.begin(), event.resource_ids.end());
    }

    ledger.newest_upload = newest_upload_of(uploads);
    ledger.refresh_latest_upload();

    // A large library is indexed in parts side by side: the paths and identities of each
    // share of the records, and the figures of each share of the uploads (an upload's figures
    // are one part's alone). Parts are joined in the order of the records, so each index ends
    // as indexing one resource after the other leaves it.
    const std::size_t shares = side_by_side_shares(resources.size());
    const bool large = shares > 1;
    std::vector<NativeReceiverStatusLedger> by_records(shares);
    std::vector<NativeReceiverStatusLedger> by_uploads(shares);
    for (std::size_t s = 0; s < shares; ++s) {
        // The first share gets room for all records, since the others are later joined into it.
        // The rest get an even share and a sixteenth of the whole to spare: with 1600 records in 4
        // shares that is 1600 for the first and 400 + 100 = 500 for each other one.
        const std::size_t room = s == 0 ? resources.size() : resources.size() / shares + resources.size() / 16;
        by_records[s].final_path_counts.reserve(room);
        by_records[s].storage_path_counts.reserve(room);
        by_records[s].verified_logical_resources.reserve(room);
        by_records[s].verified_content_resources.reserve(room);
    }
    // Sends every resource of an upload to the same share, so no upload's figures are split
    // between two parts.
    const auto share_of = [shares](std::string_view upload_id) { return std::hash<std::string_view>{}(upload_id) % shares; };
    std::vector<std::function<void()>> parts;
    // The totals are not split: this one part walks all records and writes to `ledger` directly,
    // while the others write to ledgers of their own.
    parts.emplace_back(
        [&] { resources.for_each([&](std::string_view, const NativeResource& resource) { ledger.index_totals(resource); }); });
    for (std::size_t s = 0; s < shares; ++s) {
        // `s` is captured by value because the part runs after the loop has moved on.
        parts.emplace_back([&, s] {
            NativeReceiverStatusLedger& part = by_records[s];
            resources.for_each_in_share(s, shares, [&](std::string_view, const NativeResource& resource) {
                part.index_paths(resource);
                // Reads the ids from the main ledger, which no part changes while they run.
                index_identities_into(part, ledger.removed_resource_ids, resource, uploads);
            });
        });
        parts.emplace_back([&, s] {
            NativeReceiverStatusLedger& part = by_uploads[s];
            resources.for_each_of_uploads([&](std::string_view upload_id) { return share_of(upload_id) == s; },
                                          [&](std::string_view, const NativeResource& resource) { part.index_upload(resource); });
        });
    }
    run_side_by_side(parts, large);

    // The first share's indexes become the base, which is why the joins below start from 1. They
    // must be moved before the joins run.
    ledger.final_path_counts = std::move(by_records[0].final_path_counts);
    ledger.storage_path_counts = std::move(by_records[0].storage_path_counts);
    ledger.verified_logical_resources = std::move(by_records[0].verified_logical_resources);
    ledger.verified_content_resources = std::move(by_records[0].verified_content_resources);
    // Each join writes to members that no other join touches, so these too can run side by side.
    const std::function<void()> joins[] = {
        [&] {
            for (std::size_t s = 1; s < shares; ++s) {
                add_path_counts(ledger.final_path_counts, std::move(by_records[s].final_path_counts));
            }
        },
        [&] {
            for (std::size_t s = 1; s < shares; ++s) {
                add_path_counts(ledger.storage_path_counts, std::move(by_records[s].storage_path_counts));
            }
        },
        [&] {
            for (std::size_t s = 1; s < shares; ++s) {
                add_indexed_ids(ledger.verified_logical_resources, std::move(by_records[s].verified_logical_resources));
            }
        },
        [&] {
            for (std::size_t s = 1; s < shares; ++s) {
                add_indexed_ids(ledger.verified_content_resources, std::move(by_records[s].verified_content_resources));
            }
        },
        [&] {
            for (NativeReceiverStatusLedger& part : by_uploads) {
                // The parts hold different uploads, so the merge meets no upload twice. The latest
                // times can coincide between parts and need their counts added instead.
                ledger.upload_totals.merge(part.upload_totals);
                add_counts(ledger.upload_latest_times, part.upload_latest_times);
                ledger.upload_candidates.merge(part.upload_candidates);
                ledger.active_upload_candidates.merge(part.active_upload_candidates);
                ledger.recent_candidates.merge(part.recent_candidates);
            }
        },
    };
    run_side_by_side(joins, large);
    for (auto& [upload_id, candidates] : ledger.upload_candidates) candidates.compact();
    // The parts filled only their own upload times, so the latest of all is known only after the
    // join.
    refresh_total_latest(ledger);
    // The device figures from the uploads' figures: a walk over the uploads, not the resources.
    for (const auto& [key, upload] : uploads) ++ledger.upload_devices[upload.upload_id][upload.device_id];
    for (const auto& [upload_id, devices] : ledger.upload_devices) {
        const TransferAggregate* figures = ledger.upload_aggregate(upload_id);
        // The upload counts once for each device, however many records the pair has; an upload
        // without resources passes null and still counts.
        for (const auto& [device_id, records] : devices) ledger.device_totals[device_id].add_upload(figures);
    }
    return ledger;
}

void replace_status_resource(NativeReceiverStatusLedger& ledger, const NativeResource& previous,
                             const NativeResourceMap& resources, const NativeUploadMap& uploads) {
    // The map must already be in its new state: the record found there replaces `previous`, and
    // none found means that the resource is gone.
    const auto found = resources.find(previous.resource_id);
    ledger.replace(previous, found ? &*found : nullptr, uploads);
}

}  // namespace kestrova::native_receiver

std::size_t std::hash<kestrova::native_receiver::StoredResourceContentIdentity>::operator()(
    const kestrova::native_receiver::StoredResourceContentIdentity& identity) const noexcept {
    using kestrova::native_receiver::combine_hash;
    const std::hash<std::string_view> text;
    // Hashing through `string_view` copies none of the texts, and the fixed order of the four
    // fields gives equal identities the same hash.
    std::size_t seed = text(identity.device_id);
    seed = combine_hash(seed, text(identity.resource_type));
    seed = combine_hash(seed, text(identity.sha256));
    return combine_hash(seed, std::hash<std::uint64_t>{}(identity.size));
}
