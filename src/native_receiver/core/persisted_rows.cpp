#include "native_receiver/core/persisted_rows.hpp"

#include <bit>
#include <functional>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "common/json_record.hpp"

namespace kestrova::native_receiver {
namespace {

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
    void mix(double value) { mix(std::bit_cast<std::uint64_t>(value)); }
    void mix(const nlohmann::json& value) { mix(static_cast<std::uint64_t>(std::hash<nlohmann::json>{}(value))); }
    template <class T>
    void mix(const std::optional<T>& value) {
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
    for (const auto& event : cleanup_events) removed.insert(event.resource_ids.begin(), event.resource_ids.end());
    PersistedResourceRows out;
    out.known = true;
    out.in_step = true;
    out.rows.reserve(resources.size());
    resources.for_each([&](std::string_view id, const NativeResource& resource) {
        const auto upload = uploads.find(resource.upload_id);
        out.rows.emplace(id, PersistedResourceRow{
                                 resource_row_fingerprint(resource, upload == uploads.end() ? nullptr : &upload->second),
                                 removed.contains(id)});
    });
    out.parts_known = true;
    out.uploads.reserve(uploads.size());
    for (const auto& [id, upload] : uploads) out.uploads.emplace(id, upload_row_fingerprint(upload));
    out.cleanup_events.reserve(cleanup_events.size());
    for (const auto& event : cleanup_events) out.cleanup_events.push_back(cleanup_event_row_fingerprint(event));
    return out;
}

}  // namespace kestrova::native_receiver
