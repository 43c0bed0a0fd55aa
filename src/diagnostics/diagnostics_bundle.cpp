/*
 * Turns a receiver's answers into one redacted JSON document and stores it without replacing an
 * earlier one. diagnostics_bundle builds each member through its own helper, which either copies
 * named fields or passes values through the redaction functions, so an unknown field of the health
 * or summary answer is dropped rather than leaked. The answers may have any JSON shape: what is
 * missing or of the wrong type becomes null. Writing is separate and takes finished text, so the
 * caller serialises the document in between and must use the same generated_at for both.
 */
#include "diagnostics/diagnostics_bundle.hpp"

#include <algorithm>
#include <array>

#include <cerrno>

#include <fmt/format.h>

#include "common/atomic_text_write.hpp"
#include "common/fault_injection.hpp"
#include "common/no_replace_move.hpp"

#include "common/url.hpp"
#include "diagnostics/log_line_redaction.hpp"
#include "diagnostics/record_redaction.hpp"

namespace kestrova::diagnostics {
namespace {

using nlohmann::json;

// Goes into the bundle as plain text under "privacy"; nothing filters by it. The helpers below do
// the redacting, so a change in what they let through has to be matched here by hand.
constexpr std::array<std::string_view, 10> PRIVACY_EXCLUDED = {
    "receiver auth token",   "full backup paths",       "thumbnail cache image contents", "raw resource filenames",
    "resource SHA-256 values", "raw search query text", "raw device identifiers",         "raw device names",
    "raw upload identifiers", "raw asset identifiers"};

// Copied as they come, so a name added here is shared unredacted. Apart from backup_root, a
// summary member not named here is left out.
constexpr std::array<std::string_view, 8> SUMMARY_COPIED = {"device_count",   "latest_upload_at", "media_counts",
                                                            "resource_counts", "total_bytes",      "total_resources",
                                                            "verified_bytes", "verified_resources"};

// Returns null both for an absent name and for a value that is no object, where find would have
// nothing to search. A key of the bundle therefore stays present even when the receiver sent
// nothing for it.
json member_or_null(const json& value, std::string_view name) {
    if (!value.is_object()) return nullptr;
    const auto found = value.find(name);
    return found == value.end() ? json(nullptr) : *found;
}

template <class T>
json optional_value(const std::optional<T>& value) {
    return value ? json(*value) : json(nullptr);
}

json health_member(const std::optional<json>& health) {
    // A failed probe and an answer carrying "error" give the same fixed text, so the receiver's
    // own error wording stays out. Any other JSON passes: an empty array, for example, gives a
    // null service and a null status.
    if (!health || (health->is_object() && health->contains("error"))) {
        return json{{"error", "receiver health check failed"}};
    }
    return json{{"service", member_or_null(*health, "service")}, {"status", member_or_null(*health, "status")}};
}

json summary_member(const json& summary) {
    json out = json::object();
    const json root = member_or_null(summary, "backup_root");
    // A backup root that is not a string becomes null instead of being copied unredacted.
    out["backup_root"] = root.is_string() ? json(redact_path(root.get_ref<const std::string&>())) : json(nullptr);
    for (const std::string_view name : SUMMARY_COPIED) out[std::string(name)] = member_or_null(summary, name);
    return out;
}

json filters_member(const LibraryListingFilters& filters) {
    // Limit and offset are the effective values, not the requested ones: a limit of 500 is
    // reported as 200. Of the query only its presence shows.
    return json{{"device_id", filters.device_id ? json(redact_identifier(*filters.device_id)) : json(nullptr)},
                {"limit", effective_diagnostics_limit(filters.limit)},
                {"offset", effective_diagnostics_offset(filters.offset)},
                {"query", filters.query ? json("redacted search query") : json(nullptr)},
                {"status", optional_value(filters.status)}};
}

}  // namespace

std::uint32_t effective_diagnostics_limit(std::optional<std::uint32_t> limit) {
    // The default is clamped too, which changes nothing as 50 lies in range; a requested 0 becomes
    // 1.
    return std::clamp(limit.value_or(DIAGNOSTICS_DEFAULT_LIMIT), std::uint32_t{1}, DIAGNOSTICS_MAX_LIMIT);
}

std::uint32_t effective_diagnostics_offset(std::optional<std::uint32_t> offset) { return offset.value_or(0); }

std::string diagnostics_receiver_url(std::string_view normalized_url) {
    const auto url = parse_url(normalized_url);
    if (!url) return "invalid receiver URL";
    // The user name and password of an address are credentials: they never reach the bundle.
    // The LAN address is masked as the logs mask it.
    std::string host = url->host;
    // An IPv6 host loses its brackets before masking, so "[::1]" is handed on as "::1". The size
    // test leaves a bare "[]" alone.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    const std::string masked = redact_address(host);
    return url->port ? fmt::format("{}://{}:{}", url->scheme, masked, *url->port)
                     : fmt::format("{}://{}", url->scheme, masked);
}

std::uint64_t listing_resource_count(const json& listing) {
    const json resources = member_or_null(listing, "resources");
    // size() also answers for JSON objects and scalars, so without the array test those would be
    // counted as resources.
    return resources.is_array() ? resources.size() : 0;
}

std::string diagnostics_bundle_file_name(std::string_view generated_at) {
    return fmt::format("kestrova-diagnostics-{}.json", generated_at);
}

json diagnostics_bundle(std::string_view normalized_url, const LibraryListingFilters& filters,
                        const DiagnosticsAnswers& answers, std::string_view generated_at) {
    json privacy_excluded = json::array();
    for (const std::string_view text : PRIVACY_EXCLUDED) privacy_excluded.push_back(text);
    // Each inner list is a pair that starts with a string, which is what makes nlohmann::json
    // build an object here and not an array.
    return json{
        {"devices", json{{"devices", redact_devices(answers.devices)}}},
        {"filters", filters_member(filters)},
        {"generated_at", generated_at},
        {"health", health_member(answers.health)},
        {"privacy", json{{"excluded", std::move(privacy_excluded)}, {"mode", "shareable_redacted"}}},
        {"receiver_url", diagnostics_receiver_url(normalized_url)},
        {"resources", json{{"limit", member_or_null(answers.listing, "limit")},
                           {"offset", member_or_null(answers.listing, "offset")},
                           {"resources", redact_resources(answers.listing)},
                           {"total", member_or_null(answers.listing, "total")}}},
        {"schema", DIAGNOSTICS_BUNDLE_SCHEMA},
        {"summary", summary_member(answers.summary)},
    };
}

IoResult<std::filesystem::path> write_diagnostics_bundle(const std::filesystem::path& folder,
                                                         std::string_view generated_at, std::string_view text) {
    const std::filesystem::path first = folder / diagnostics_bundle_file_name(generated_at);
    // The text is written once, before a final name is tried; the loop below only repeats the
    // rename.
    auto temporary = write_synced_temporary(first, text);
    if (!temporary) return io_fail(std::move(temporary.error()));
    for (unsigned n = 1;; ++n) {
        const std::filesystem::path name =
            n == 1 ? first : folder / fmt::format("kestrova-diagnostics-{}-{}.json", generated_at, n);
        auto renamed = rename_no_replace(*temporary, name);
        if (renamed) return name;
        // Only a taken name leads to another try. With the plain name and "-2" present, n = 3
        // succeeds as "-3"; any other error, or a taken "-1000", removes the temporary file and
        // returns the rename's error.
        if (renamed.error().os_code != EEXIST || n == 1000) {
            (void)sys::unlink(*temporary);
            return io_fail(std::move(renamed.error()));
        }
    }
}

}  // namespace kestrova::diagnostics
