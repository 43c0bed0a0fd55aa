/*
 * Defines the full record of a resource, a smaller row derived from it, and the field tables that
 * tie both to JSON. A json_record overload pairs key names with members, and the json functions
 * work from that table, so a member left out of it would not reach the stored text. NativeResource
 * goes both ways, and some of its fields may be missing on reading; the smaller row is filled by
 * transfer_resource_payload and then written. The status words are shared text constants to
 * compare with the plain string in a record.
 */
#pragma once
// One media file of a backup space (NativeResource), the unit of the receiver store, and its
// nine-field view in the active-transfer lists (NativeReceiverTransferResource).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json_record.hpp"
#include "common/result.hpp"

namespace kestrova::native_receiver {

// The six state words of a resource; no other word is written.
namespace resource_status {
inline constexpr std::string_view pending = "pending";
inline constexpr std::string_view uploading = "uploading";
inline constexpr std::string_view verifying = "verifying";
inline constexpr std::string_view committing = "committing";
// NativeResourceRecords tests for this word alone: a record that has it is kept packed, and a
// record with another status, even an unknown word, is kept whole.
inline constexpr std::string_view verified = "verified";
inline constexpr std::string_view failed = "failed";
}  // namespace resource_status

// A new member needs a field in json_record as well. Numbers and flags start at 0 or false, so a
// record built in code without them still has defined values. An absent optional is distinct from
// an empty string.
struct NativeResource {
    std::string resource_id;
    std::string upload_id;
    std::string asset_id;
    std::string resource_type;
    std::string filename;
    std::string media_type;
    std::uint64_t size = 0;
    std::string sha256;
    std::optional<std::string> captured_at;
    std::optional<double> location_latitude;
    std::optional<double> location_longitude;
    std::vector<std::string> album_titles;
    bool favorite = false;
    bool hidden = false;
    std::optional<std::string> captured_year;
    std::optional<std::string> captured_month;
    // Unsigned like size, so compare the two before subtracting: size 5 minus received 7 wraps to
    // 18446744073709551614.
    std::uint64_t received_bytes = 0;
    // Plain text, so the type does not stop a string outside resource_status; assign from those
    // constants.
    std::string status;
    std::string temp_path;
    std::optional<std::string> final_path;
    std::optional<std::string> storage_relative_path;
    std::optional<std::string> storage_date_source;
    std::optional<std::string> error;
    std::optional<std::string> started_at;
    std::uint64_t last_saved_received_bytes = 0;
    std::uint64_t last_saved_at_unix = 0;
    std::uint64_t speed_sample_received_bytes = 0;
    std::uint64_t speed_sample_at_unix_ms = 0;
    double bytes_per_second = 0.0;
    std::string updated_at;

    // Compares all members, the progress and speed samples included. A NaN speed or coordinate
    // makes a record unequal even to its own copy.
    bool operator==(const NativeResource&) const = default;
};

constexpr auto json_record(std::type_identity<NativeResource>) {
    using T = NativeResource;
    using json::field;
    using enum json::Presence;
    // The twelve fields without defaulted must be present on reading: a text without captured_at
    // still reads, one without status fails. Order matters as well, because records also have an
    // array form that goes by position.
    return json::record<T>("NativeResource",
                           field("resource_id", &T::resource_id),
                           field("upload_id", &T::upload_id),
                           field("asset_id", &T::asset_id),
                           field("resource_type", &T::resource_type),
                           field("filename", &T::filename),
                           field("media_type", &T::media_type),
                           field("size", &T::size),
                           field("sha256", &T::sha256),
                           field("captured_at", &T::captured_at, defaulted),
                           field("location_latitude", &T::location_latitude, defaulted),
                           field("location_longitude", &T::location_longitude, defaulted),
                           field("album_titles", &T::album_titles, defaulted),
                           field("favorite", &T::favorite, defaulted),
                           field("hidden", &T::hidden, defaulted),
                           field("captured_year", &T::captured_year, defaulted),
                           field("captured_month", &T::captured_month, defaulted),
                           field("received_bytes", &T::received_bytes),
                           field("status", &T::status),
                           field("temp_path", &T::temp_path),
                           field("final_path", &T::final_path, defaulted),
                           field("storage_relative_path", &T::storage_relative_path, defaulted),
                           field("storage_date_source", &T::storage_date_source, defaulted),
                           field("error", &T::error, defaulted),
                           field("started_at", &T::started_at, defaulted),
                           field("last_saved_received_bytes", &T::last_saved_received_bytes, defaulted),
                           field("last_saved_at_unix", &T::last_saved_at_unix, defaulted),
                           field("speed_sample_received_bytes", &T::speed_sample_received_bytes, defaulted),
                           field("speed_sample_at_unix_ms", &T::speed_sample_at_unix_ms, defaulted),
                           field("bytes_per_second", &T::bytes_per_second, defaulted),
                           field("updated_at", &T::updated_at));
}

// Writing cannot fail. A non-finite bytes_per_second is written as 0 and a non-finite
// coordinate as null, so what is written always reads back.
std::string write_json(const NativeResource& resource);
std::string write_json_pretty(const NativeResource& resource);
nlohmann::json json_value(const NativeResource& resource);
// The payload of a store row, or a resource inside a larger text.
Result<NativeResource> read_native_resource(std::string_view text);

// One row of `active_resources`: only ever written.
struct NativeReceiverTransferResource {
    std::string resource_id;
    std::string upload_id;
    std::string filename;
    std::string media_type;
    std::string status;
    std::uint64_t received_bytes = 0;
    std::uint64_t size = 0;
    double bytes_per_second = 0.0;
    std::string updated_at;

    bool operator==(const NativeReceiverTransferResource&) const = default;
};

// No field is marked defaulted, since rows are not read back. The keys are the same as those of
// NativeResource, so a value is found under one name in both forms.
constexpr auto json_record(std::type_identity<NativeReceiverTransferResource>) {
    using T = NativeReceiverTransferResource;
    using json::field;
    return json::record<T>("NativeReceiverTransferResource",
                           field("resource_id", &T::resource_id),
                           field("upload_id", &T::upload_id),
                           field("filename", &T::filename),
                           field("media_type", &T::media_type),
                           field("status", &T::status),
                           field("received_bytes", &T::received_bytes),
                           field("size", &T::size),
                           field("bytes_per_second", &T::bytes_per_second),
                           field("updated_at", &T::updated_at));
}

// Takes a snapshot: the row owns its strings and stays as it is when the resource is later edited,
// moved or erased.
NativeReceiverTransferResource transfer_resource_payload(const NativeResource& resource);

std::string write_json(const NativeReceiverTransferResource& row);
std::string write_json_pretty(const NativeReceiverTransferResource& row);
nlohmann::json json_value(const NativeReceiverTransferResource& row);

}  // namespace kestrova::native_receiver
