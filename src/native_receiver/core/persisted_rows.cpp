/*
 * Reduces records to 64-bit fingerprints, so that a changed row can be told by comparing numbers
 * instead of whole records. Each record's declared fields are mixed in order, and a resource also
 * takes in the device details of its upload. PersistedResourceRows::of builds the full set for
 * resources, uploads and cleanup events, spreading the resources over several shares.
 */
#include "native_receiver/core/persisted_rows.hpp"

#include <bit>
#include <functional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "common/json_record.hpp"
#include "common/parallel.hpp"

namespace kestrova::native_receiver {
namespace {

// A running hash in which order counts. It builds on std::hash, whose results are only promised to
// agree within one run of the program, so fingerprints are not suited to being stored.
class Fingerprint {
public:
    void mix(std::uint64_t value) {
        state_ = finalize(state_ ^ (value + 0x9e3779b97f4a7c15ULL + (state_ << 6) + (state_ >> 2)));
    }
    void mix(std::string_view text) {
        mix(static_cast<std::uint64_t>(text.size()));  // so adjacent texts cannot trade bytes
        mix(static_cast<std::uint64_t>(std::hash<std::string_view>{}(text)));
    }
    void mix(const std::string& text) { mix(std::string_view(text)); }
    void mix(bool value) { mix(static_cast<std::uint64_t>(value ? 1 : 2)); }
    // Goes by the bit pattern, so 0.0 and -0.0 count as different.
    void mix(double value) { mix(std::bit_cast<std::uint64_t>(value)); }
    void mix(const nlohmann::json& value) { mix(static_cast<std::uint64_t>(std::hash<nlohmann::json>{}(value))); }
    template <class T>
    void mix(const std::optional<T>& value) {
        // The presence flag goes first, so an absent text and an empty one differ.
        mix(value.has_value());
        if (value) mix(*value);
    }
    template <class T>
    void mix(const std::vector<T>& values) {
        mix(static_cast<std::uint64_t>(values.size()));
        for (const auto& value : values) mix(value);
    }
    std::uint64_t value() const { return state_; }

private:
    // The splitmix64 finalizer: every input bit reaches every output bit.
    static std::uint64_t finalize(std::uint64_t x) {
        x ^= x >> 30;
        x *= 0xbf58476d1ce4e5b9ULL;
        x ^= x >> 27;
        x *= 0x94d049bb133111ebULL;
        return x ^ (x >> 31);
    }
    std::uint64_t state_ = 0x243f6a8885a308d3ULL;
};

// Every declared field, so a field added to the record is covered without a change here.
template <class T>
void mix_record(Fingerprint& fingerprint, const T& record) {
    // Fields are mixed in the order json_record lists them, so reordering that list changes the
    // fingerprints.
    std::apply([&](const auto&... field) { (fingerprint.mix(record.*(field.member)), ...); },
               json_record(std::type_identity<T>{}).fields);
}

}  // namespace

std::uint64_t upload_row_fingerprint(const NativeUpload& upload) {
    Fingerprint fingerprint;
    mix_record(fingerprint, upload);
    return fingerprint.value();
}

std::uint64_t cleanup_event_row_fingerprint(const NativeCleanupEvent& event) {
    Fingerprint fingerprint;
    mix_record(fingerprint, event);
    return fingerprint.value();
}

std::uint64_t resource_row_fingerprint(const NativeResource& resource, const NativeUpload* upload) {
    Fingerprint fingerprint;
    mix_record(fingerprint, resource);
    // Marks whether an upload was found. Its device id and name are mixed in as well, so renaming
    // a device changes the fingerprint of each resource uploaded from it.
    fingerprint.mix(upload != nullptr);
    if (upload != nullptr) {
        fingerprint.mix(upload->device_id);
        fingerprint.mix(upload->device_name);
    }
    return fingerprint.value();
}

PersistedResourceRows PersistedResourceRows::of(const NativeResourceMap& resources, const NativeUploadMap& uploads,
                                                std::span<const NativeCleanupEvent> cleanup_events) {
    TextSet removed;
    // Gathers the ids named by the cleanup events once, so each row below needs only a lookup.
    for (const auto& event : cleanup_events) removed.insert(event.resource_ids.begin(), event.resource_ids.end());
    PersistedResourceRows out;
    out.known = true;
    out.in_step = true;
    // A large library's rows are fingerprinted in shares side by side, then joined in the
    // order of the records: the same record, in the same order, as one walk leaves.
    const std::size_t shares = side_by_side_shares(resources.size());
    std::vector<DenseMap<PackedText, PersistedResourceRow, PackedTextHash>> parts(shares);
    // The first part receives all the others later, so it gets room for the whole library.
    parts[0].reserve(resources.size());
    std::vector<std::function<void()>> pieces;
    for (std::size_t s = 0; s < shares; ++s) {
        // Each piece writes only to its own part, so no lock is needed; the index is captured by
        // value because the loop moves on.
        pieces.emplace_back([&, s] {
            auto& rows = parts[s];
            // A sixteenth of the total is added for uneven shares: 16000 resources in 4 shares
            // reserve 4000 + 1000 places.
            if (s > 0) rows.reserve(resources.size() / shares + resources.size() / 16);
            resources.for_each_in_share(s, shares, [&](std::string_view id, const NativeResource& resource) {
                const auto upload = uploads.find(resource.upload_id);
                rows.emplace(id, PersistedResourceRow{
                                     resource_row_fingerprint(resource, upload == uploads.end() ? nullptr : &upload->second),
                                     removed.contains(id)});
            });
        });
    }
    // The joining below reads the parts, so the pieces must have finished when this returns.
    run_side_by_side(pieces, shares > 1);
    out.rows = std::move(parts[0]);
    for (std::size_t s = 1; s < shares; ++s) {
        for (auto& [id, row] : parts[s]) out.rows.emplace(std::move(id), row);
        // Frees each part once it is joined, rather than holding them all to the end.
        parts[s] = {};
    }
    out.parts_known = true;
    out.uploads.reserve(uploads.size());
    for (const auto& [id, upload] : uploads) out.uploads.emplace(id, upload_row_fingerprint(upload));
    out.cleanup_events.reserve(cleanup_events.size());
    // Kept by position without an id, so the order of the events matters.
    for (const auto& event : cleanup_events) out.cleanup_events.push_back(cleanup_event_row_fingerprint(event));
    return out;
}

}  // namespace kestrova::native_receiver
