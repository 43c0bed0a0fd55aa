#pragma once
// Every figure and index the receiver derives from its records, kept in step with them so
// that status polls, the library summary, manifests and the media import never scan all
// resources. Never persisted: rebuilt on load and after changes of many records, and moved
// resource by resource otherwise. No operation fails; counters and sums saturate.

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "native_receiver/core/candidate_set.hpp"
#include "native_receiver/core/dense_map.hpp"
#include "native_receiver/core/logical_identity.hpp"
#include "native_receiver/core/packed_text.hpp"
#include "native_receiver/records/cleanup_event.hpp"
#include "native_receiver/records/receiver_document.hpp"
#include "native_receiver/records/resource.hpp"
#include "native_receiver/records/resource_records.hpp"

namespace kestrova::native_receiver {

// The pseudo upload of media found already present in a backup folder. It counts in every
// total but never as on the phone or removed from it: nobody knows whether a phone has it.
inline constexpr std::string_view LEGACY_IMPORT_UPLOAD_ID = "legacy-import";

using NativeResourceMap = NativeResourceRecords;

// Lets the text-keyed maps below be searched with a string_view.
struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};

template <class V>
using TextMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;
using TextSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;

// A byte sum read as an unsigned 64-bit value that stops at the largest one. The exact sum is
// kept underneath so that taking an amount away again after the sum saturated leaves the sum of
// the rest, just as a recount would; subtraction stops at 0.
class SaturatingSum {
public:
    std::uint64_t value() const {
        constexpr auto max = std::numeric_limits<std::uint64_t>::max();
        return exact_ > max ? max : static_cast<std::uint64_t>(exact_);
    }
    void add(std::uint64_t amount) { exact_ += amount; }
    void subtract(std::uint64_t amount) { exact_ -= exact_ < amount ? exact_ : amount; }
    void add(const SaturatingSum& other) { exact_ += other.exact_; }
    void subtract(const SaturatingSum& other) { exact_ -= exact_ < other.exact_ ? exact_ : other.exact_; }
    bool operator==(const SaturatingSum&) const = default;

private:
    unsigned __int128 exact_ = 0;  // 2^64 resources of 2^64 bytes would be needed to wrap it
};

// Figures over one set of resources: all of them, or those of one upload.
struct TransferAggregate {
    std::uint64_t resource_count = 0;
    std::uint64_t verified_resource_count = 0;
    SaturatingSum verified_bytes;
    std::uint64_t pending_resource_count = 0;    // "pending" and any status not known below
    std::uint64_t uploading_resource_count = 0;  // "uploading", "verifying", "committing"
    std::uint64_t failed_resource_count = 0;
    std::uint64_t audit_failed_resource_count = 0;  // failed by one of the audit's own errors
    SaturatingSum received_bytes_sum;
    SaturatingSum bounded_received_bytes;  // each resource's received bytes at most its size
    SaturatingSum total_bytes;
    double bytes_per_second_sum = 0.0;  // finite positive speeds of resources in transfer
    std::uint64_t stored_resource_count = 0;  // a non-empty final path
    std::uint64_t photo_count = 0;
    std::uint64_t video_count = 0;
    std::uint64_t other_count = 0;
    // By the media type's own prefix, as the device index files count them.
    std::uint64_t image_media_count = 0;  // "image/..."
    std::uint64_t video_media_count = 0;  // "video/..."

    std::map<std::string, std::uint64_t, std::less<>> status_counts;  // no entry at 0
    // The ledger's totals take their latest time from the uploads' figures instead: a multiset
    // of every resource's time would grow with the library rather than with its uploads.
    bool counts_update_times = true;
    std::map<PackedText, std::uint64_t> updated_at_counts;  // multiset of times
    std::optional<std::string> latest_updated_at;                         // greatest of those

    void add(const NativeResource& resource);
    // Undoes `add` of the same state; never goes below 0.
    void remove(const NativeResource& resource);

    bool operator==(const TransferAggregate&) const = default;
};

// The figures of one device's uploads that the device files show: those of the resources of
// each upload id its upload records carry, each id once, whatever key a record is filed under.
struct DeviceUploadTotals {
    std::uint64_t upload_count = 0;
    std::uint64_t resource_count = 0;
    std::uint64_t verified_count = 0;
    std::uint64_t pending_count = 0;    // "pending" alone
    std::uint64_t uploading_count = 0;  // "uploading", "verifying", "committing"
    std::uint64_t failed_count = 0;
    std::uint64_t photo_count = 0;  // "image/..." media
    std::uint64_t video_count = 0;  // "video/..." media
    SaturatingSum total_bytes;
    SaturatingSum verified_bytes;
    std::map<std::string, std::uint64_t, std::less<>> latest_times;  // of its uploads, counted

    // One upload id more or less, with its resources' figures (none: it has no resources).
    void add_upload(const TransferAggregate* upload);
    void remove_upload(const TransferAggregate* upload);
    // The figures of one of its uploads, which must have been added before `subtract`.
    void add(const TransferAggregate& upload);
    void subtract(const TransferAggregate& upload);
    // The latest time of any resource of its uploads; nullptr when none has one.
    const std::string* latest_backup_at() const;

    bool operator==(const DeviceUploadTotals&) const = default;
};

// 0 "uploading", "verifying", "committing"; 1 "pending"; 2 "failed"; 3 "verified"; 4 other.
std::uint8_t transfer_status_rank(std::string_view status);
bool is_known_resource_status(std::string_view status);

TransferCandidateKey transfer_candidate_key(const NativeResource& resource);

// The most recently updated unfinished resources first, then by id.
struct RecentTransferCandidateKey {
    std::string updated_at;
    std::string resource_id;

    friend std::strong_ordering operator<=>(const RecentTransferCandidateKey& a,
                                            const RecentTransferCandidateKey& b) {
        if (const auto order = b.updated_at <=> a.updated_at; order != 0) return order;
        return a.resource_id <=> b.resource_id;
    }
    bool operator==(const RecentTransferCandidateKey&) const = default;
};

// Stored content, whatever asset it was sent for: the logical identity without the asset id.
struct StoredResourceContentIdentity {
    std::string device_id;      // of the resource's upload, trimmed
    std::string resource_type;  // trimmed
    std::string sha256;         // trimmed, ASCII lower-cased, 64 hex digits
    std::uint64_t size = 0;     // never 0

    bool operator==(const StoredResourceContentIdentity&) const = default;
};

// Under the rules of `logical_resource_identity`, without the asset id.
std::optional<StoredResourceContentIdentity> stored_resource_content_identity(const NativeResource& resource,
                                                                              const NativeUploadMap& uploads);

}  // namespace kestrova::native_receiver

template <>
struct std::hash<kestrova::native_receiver::StoredResourceContentIdentity> {
    std::size_t operator()(const kestrova::native_receiver::StoredResourceContentIdentity& identity) const noexcept;
};

namespace kestrova::native_receiver {

// A path as the path counts key it: as text (invalid UTF-8 shown as U+FFFD) with every
// backslash turned into a slash.
std::string normalized_path_key(std::string_view path);
std::string normalized_path_key(const std::filesystem::path& path);

// How many resources hold each path key, by the packed key: most paths are a shared folder
// and a short name, kept without an allocation of their own.
class PathCountMap {
public:
    // 0 for a key no resource holds.
    std::uint64_t count_of(std::string_view key) const;
    std::size_t size() const { return counts_.size(); }
    bool empty() const { return counts_.empty(); }
    void reserve(std::size_t count) { counts_.reserve(count); }
    bool operator==(const PathCountMap&) const = default;

private:
    friend void increment_path_count(PathCountMap& counts, const std::optional<std::string>& key);
    friend void decrement_path_count(PathCountMap& counts, const std::optional<std::string>& key);
    friend void add_path_counts(PathCountMap& counts, PathCountMap&& more);
    DenseMap<PackedText, std::uint64_t, PackedTextHash> counts_;
};

// Absent or empty keys are not counted; an entry leaves the map when its count falls to 0.
void increment_path_count(PathCountMap& counts, const std::optional<std::string>& key);
void decrement_path_count(PathCountMap& counts, const std::optional<std::string>& key);
// Adds the counts of `more`, its keys new to `counts` after the others in the order of `more`;
// `more` ends empty, its memory let go.
void add_path_counts(PathCountMap& counts, PathCountMap&& more);

// Resource ids ascending by bytes, each once. Nearly every identity is held by a single
// resource, so one packed id is kept in place and only more go to a sorted vector.
class ResourceIdSet {
public:
    using value_type = std::string;
    // Gives each id as its text.
    class const_iterator {
    public:
        using value_type = std::string;
        using difference_type = std::ptrdiff_t;
        using reference = std::string;
        using pointer = void;
        using iterator_category = std::input_iterator_tag;

        const_iterator() = default;
        explicit const_iterator(const PackedText* at) : at_(at) {}
        std::string operator*() const { return at_->text(); }
        const_iterator& operator++() {
            ++at_;
            return *this;
        }
        const_iterator operator++(int) {
            const_iterator before = *this;
            ++at_;
            return before;
        }
        bool operator==(const const_iterator&) const = default;

    private:
        const PackedText* at_ = nullptr;
    };
    using iterator = const_iterator;

    ResourceIdSet() = default;
    ResourceIdSet(std::initializer_list<std::string> ids);

    // Whether the id was new.
    bool insert(std::string_view id);
    // Whether the id was there.
    bool erase(std::string_view id);
    bool contains(std::string_view id) const;

    const_iterator begin() const { return const_iterator(first()); }
    const_iterator end() const { return const_iterator(first() + size()); }
    std::size_t size() const;
    bool empty() const { return std::holds_alternative<std::monostate>(ids_); }
    bool operator==(const ResourceIdSet&) const = default;

private:
    const PackedText* first() const;
    // None, one, or two and more: each set has a single form, so equal sets compare equal.
    std::variant<std::monostate, PackedText, std::vector<PackedText>> ids_;
};

// The key of the content index: a stored content identity with its digest as 32 bytes and
// the device and resource type packed together. Two keys are equal exactly when the
// identities are.
struct ContentIdentityKey {
    std::array<unsigned char, 32> sha256{};
    std::uint64_t size = 0;
    PackedText device_and_type;

    bool operator==(const ContentIdentityKey&) const = default;
};

// The key of the logical index: the content key and the asset id.
struct LogicalIdentityKey {
    ContentIdentityKey content;
    PackedText asset_id;

    bool operator==(const LogicalIdentityKey&) const = default;
};

struct IdentityKeyHash {
    std::size_t operator()(const ContentIdentityKey& key) const noexcept;
    std::size_t operator()(const LogicalIdentityKey& key) const noexcept;
};

// None when the digest is not 64 lower-case hex digits, which no stored identity has.
std::optional<ContentIdentityKey> content_identity_key(std::string_view device_id, std::string_view resource_type,
                                                       std::string_view sha256, std::uint64_t size);
std::optional<LogicalIdentityKey> logical_identity_key(const LogicalResourceIdentity& identity);

// The resources indexed, moved or marked since a full save last compared every resource with
// its row: a save that is told what a change touched looks at these too, so a record changed
// in memory alone (a resource being verified, one whose row update failed) still reaches the
// store with the next save, as it would with a full compare. Not a figure of the records: two
// ledgers over the same records are equal whatever their journals hold.
struct ResourceChangeJournal {
    TextSet ids;
    // The uploads added to or taken from the records since the last save.
    TextSet upload_ids;

    void note(const std::string& resource_id) { ids.insert(resource_id); }
    void note_upload(const std::string& upload_id) { upload_ids.insert(upload_id); }
    bool operator==(const ResourceChangeJournal&) const { return true; }
};

struct NativeReceiverStatusLedger {
    // Every resource, "legacy-import" ones included. Its latest time is the greatest of the
    // uploads' latest times, counted in `upload_latest_times`.
    TransferAggregate totals{.counts_update_times = false};
    // The newest upload as of the last `rebuild_status_ledger` or `refresh_latest_upload`.
    std::optional<std::string> latest_upload_id;
    std::optional<std::string> latest_upload_started_at;
    std::optional<std::string> latest_upload_at;
    TextMap<TransferAggregate> upload_totals;  // an entry leaves when its last resource does
    std::map<std::string, std::uint64_t, std::less<>> upload_latest_times;  // of upload_totals, counted
    // The upload records as the device files count them: by upload id, each device id that
    // records of that id carry, with the number of records carrying the pair.
    TextMap<TextMap<std::uint64_t>> upload_devices;
    // By device id, for every device id an upload record carries; moved with upload_totals.
    TextMap<DeviceUploadTotals> device_totals;
    // The greatest (created_at, upload_id) of the upload records, whatever the latest shows.
    std::optional<std::pair<std::string, std::string>> newest_upload;
    // Sets of candidates stay in their maps when they become empty.
    TextMap<CandidateSet> upload_candidates;         // the six known statuses
    TextMap<CandidateSet> active_upload_candidates;  // bytes still moving or being checked
    std::set<RecentTransferCandidateKey> recent_candidates;  // not yet verified or failed
    TextSet removed_resource_ids;  // named by a cleanup event: the phone deleted its copy
    std::uint64_t removed_resource_count = 0;        // not "legacy-import"
    std::uint64_t removed_row_count = 0;  // imported ones too: the store rows whose `removed` is 1
    std::uint64_t verified_on_device_resources = 0;  // not "legacy-import", verified, not removed
    SaturatingSum verified_on_device_bytes;
    PathCountMap final_path_counts;    // by `normalized_path_key` of `final_path`
    PathCountMap storage_path_counts;  // by `storage_relative_path` with slashes only
    // By the identity.
    DenseMap<LogicalIdentityKey, ResourceIdSet, IdentityKeyHash> verified_logical_resources;  // not removed
    DenseMap<ContentIdentityKey, ResourceIdSet, IdentityKeyHash> verified_content_resources;
    ResourceChangeJournal changes;

    // Indexes one resource and notes it in the journal.
    void add(const NativeResource& resource, const NativeUploadMap& uploads);
    // Indexes one resource without noting it: for rebuilds, which start from the records.
    void index(const NativeResource& resource, const NativeUploadMap& uploads);
    // Its four parts, which touch disjoint members: path counts; the totals with the removed
    // and on-device figures; the upload's figures and candidates; the identity indexes.
    void index_paths(const NativeResource& resource);
    void index_totals(const NativeResource& resource);
    void index_upload(const NativeResource& resource);
    void index_identities(const NativeResource& resource, const NativeUploadMap& uploads);
    // Takes out `previous`, exactly the state that was indexed, and indexes `current` when
    // given; none means the resource left the records. `current` may alias `previous`.
    void replace(const NativeResource& previous, const NativeResource* current, const NativeUploadMap& uploads);
    // A cleanup event: the phone deleted its copies of these resources. Ids not yet known are
    // remembered, so a resource that arrives under one later counts as removed.
    void mark_removed(std::span<const std::string> resource_ids, const NativeResourceMap& resources,
                      const NativeUploadMap& uploads);

    // Verified resources holding that content, removed ones included; nullptr when none. The
    // pointer is good until the ledger next changes.
    const ResourceIdSet* verified_content_resource_ids(const StoredResourceContentIdentity& identity) const;
    // Verified resources of that identity that the phone still has; nullptr when none.
    const ResourceIdSet* verified_logical_resource_ids(const LogicalResourceIdentity& identity) const;
    bool is_removed(std::string_view resource_id) const;
    // Whether a resource already occupies this final path (normalized here).
    bool counts_final_path(std::string_view final_path) const;
    // Whether a resource already has this storage relative path (backslashes taken as slashes).
    bool counts_storage_path(std::string_view storage_relative_path) const;
    // The upload's figures; nullptr when it has no resources.
    const TransferAggregate* upload_aggregate(std::string_view upload_id) const;
    // Every resource of the upload is verified or failed (false when it has none).
    bool upload_transfers_finished(std::string_view upload_id) const;

    // An upload record joined the records, or left them (`uploads` no longer holding it): the
    // device figures and the newest upload follow, and the journal notes its id. Told in this
    // way of every change of the upload records that is not followed by a rebuild.
    void add_upload(const NativeUpload& upload);
    void remove_upload(const NativeUpload& upload, const NativeUploadMap& uploads);

    // The latest upload as a rebuild takes it: the greatest by (created_at, upload_id), or none.
    void refresh_latest_upload();

    bool operator==(const NativeReceiverStatusLedger&) const = default;
};

// A ledger built from scratch over the records.
NativeReceiverStatusLedger rebuild_status_ledger(const NativeResourceMap& resources, const NativeUploadMap& uploads,
                                                 std::span<const NativeCleanupEvent> cleanup_events);

// Moves the ledger from `previous` to what `resources` now holds under its resource id
// (nothing when the resource is gone).
void replace_status_resource(NativeReceiverStatusLedger& ledger, const NativeResource& previous,
                             const NativeResourceMap& resources, const NativeUploadMap& uploads);

}  // namespace kestrova::native_receiver
