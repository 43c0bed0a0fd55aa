#pragma once
// The record of one cleanup report: a phone deleted from its library an asset whose files are
// stored and verified here.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json_record.hpp"
#include "common/result.hpp"
#include "native_receiver/records/resource.hpp"

namespace kestrova::native_receiver {

struct NativeCleanupEvent {
    std::string cleanup_event_id;
    std::string upload_id;
    std::string asset_id;
    std::string device_id;
    std::string device_name;
    std::vector<std::string> resource_ids;
    std::uint64_t resource_count = 0;
    std::uint64_t total_bytes = 0;
    std::vector<std::string> media_types;
    std::vector<nlohmann::json> resource_summaries;  // any JSON values, kept as read
    std::optional<std::string> captured_at;
    std::optional<double> location_latitude;
    std::optional<double> location_longitude;
    std::vector<std::string> album_titles;
    bool favorite = false;
    bool hidden = false;
    std::string audited_at;
    std::string deleted_at;
    std::string reported_at;

    bool operator==(const NativeCleanupEvent&) const = default;
};

constexpr auto json_record(std::type_identity<NativeCleanupEvent>) {
    using T = NativeCleanupEvent;
    using json::field;
    using enum json::Presence;
    return json::record<T>("NativeCleanupEvent",
                           field("cleanup_event_id", &T::cleanup_event_id),
                           field("upload_id", &T::upload_id),
                           field("asset_id", &T::asset_id),
                           field("device_id", &T::device_id),
                           field("device_name", &T::device_name),
                           field("resource_ids", &T::resource_ids),
                           field("resource_count", &T::resource_count),
                           field("total_bytes", &T::total_bytes),
                           field("media_types", &T::media_types),
                           field("resource_summaries", &T::resource_summaries),
                           field("captured_at", &T::captured_at, defaulted),
                           field("location_latitude", &T::location_latitude, defaulted),
                           field("location_longitude", &T::location_longitude, defaulted),
                           field("album_titles", &T::album_titles, defaulted),
                           field("favorite", &T::favorite, defaulted),
                           field("hidden", &T::hidden, defaulted),
                           field("audited_at", &T::audited_at),
                           field("deleted_at", &T::deleted_at),
                           field("reported_at", &T::reported_at));
}

std::string write_json(const NativeCleanupEvent& event);
std::string write_json_pretty(const NativeCleanupEvent& event);
nlohmann::json json_value(const NativeCleanupEvent& event);
Result<NativeCleanupEvent> read_native_cleanup_event(std::string_view text);

// The extension shown in a resource summary: the text after the last dot of the name's last
// path component, case kept; "" when the name ends in a dot; "unknown" when it has no dot or
// its only dot is its first character.
std::string resource_summary_extension(std::string_view filename);

// {"extension", "media_type", "resource_type", "size"} of one resource, keys in that order.
nlohmann::json cleanup_resource_summary(const NativeResource& resource);

}  // namespace kestrova::native_receiver
