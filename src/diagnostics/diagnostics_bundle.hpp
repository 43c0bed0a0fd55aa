#pragma once
// The shareable snapshot of one receiver: its health, library summary, paired devices and one
// page of its listing, each rebuilt through the redaction rules before anything is stored.
// Every object of the bundle lists its keys in ascending byte order.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/io_error.hpp"
#include "common/json_record.hpp"
#include "common/library_listing_filters.hpp"

namespace kestrova::diagnostics {

inline constexpr std::string_view DIAGNOSTICS_BUNDLE_SCHEMA = "kestrova-desktop-diagnostics-v2-redacted";
inline constexpr std::uint32_t DIAGNOSTICS_DEFAULT_LIMIT = 50;
inline constexpr std::uint32_t DIAGNOSTICS_MAX_LIMIT = 200;

// The command's answer.
struct DiagnosticExportResult {
    std::string path;  // invalid UTF-8 replaced
    std::string generated_at;
    std::uint64_t resource_count = 0;

    bool operator==(const DiagnosticExportResult&) const = default;
};

constexpr auto json_record(std::type_identity<DiagnosticExportResult>) {
    using T = DiagnosticExportResult;
    using json::field;
    return json::record<T>("DiagnosticExportResult", field("path", &T::path), field("generated_at", &T::generated_at),
                           field("resource_count", &T::resource_count));
}

// 50 when absent, at most 200, at least 1; the offset 0 when absent.
std::uint32_t effective_diagnostics_limit(std::optional<std::uint32_t> limit);
std::uint32_t effective_diagnostics_offset(std::optional<std::uint32_t> offset);

// What the receiver answered. `health` is none when the probe failed (no answer, or a body that
// is not JSON).
struct DiagnosticsAnswers {
    std::optional<nlohmann::json> health;
    nlohmann::json summary;
    nlohmann::json devices;
    nlohmann::json listing;
};

// The receiver address as the bundle names it: scheme, host and port only (no credentials,
// path, query or fragment); "invalid receiver URL" when it does not parse.
std::string diagnostics_receiver_url(std::string_view normalized_url);

// The number of entries in the listing's `resources` array; 0 when it has none.
std::uint64_t listing_resource_count(const nlohmann::json& listing);

// "kestrova-diagnostics-{generated_at}.json".
std::string diagnostics_bundle_file_name(std::string_view generated_at);

// Writes the bundle under the first free name of "kestrova-diagnostics-{generated_at}.json",
// then "...-{generated_at}-2.json", "-3", ...: a second bundle within the same second never
// replaces the first. The text goes to a hidden temporary file that is synced and then renamed
// without replacing; the answer is the path written.
IoResult<std::filesystem::path> write_diagnostics_bundle(const std::filesystem::path& folder,
                                                         std::string_view generated_at, std::string_view text);

// The bundle; `generated_at` is decimal Unix seconds.
nlohmann::json diagnostics_bundle(std::string_view normalized_url, const LibraryListingFilters& filters,
                                  const DiagnosticsAnswers& answers, std::string_view generated_at);

}  // namespace kestrova::diagnostics
