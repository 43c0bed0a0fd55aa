#pragma once
// The paths and bodies of the desktop's library requests, built from the front end's arguments:
// each value is trimmed and judged before it is sent, so nothing the page typed reaches the
// receiver unchecked, and a refused argument sends nothing.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/library_listing_filters.hpp"
#include "common/result.hpp"

namespace kestrova::desktop {

inline constexpr std::string_view URL_SEGMENT_UNSUPPORTED = "URL path segment contains unsupported characters";

inline constexpr std::uint32_t DEFAULT_PAGE_LIMIT = 50;
inline constexpr std::uint32_t MAX_PAGE_LIMIT = 200;
inline constexpr std::size_t MAX_CURSOR_CHARS = 1024;

// The listing's optional arguments as the front end gives them: the filters and the cursor of
// the page before.
struct LibraryResourceQuery {
    LibraryListingFilters filters;
    std::optional<std::string> cursor;
};

// The trimmed text when it is not empty and only ASCII letters, digits, "-", "." and "_";
// else "URL path segment contains unsupported characters".
Result<std::string> safe_url_segment(std::string_view text);

// Appends "&{key}={value}" with the value percent-encoded byte by byte.
void push_query_param(std::string& path, std::string_view key, std::string_view value);

// The trimmed value, or none when it is absent, blank or "all"; more than `max_chars`
// characters (Unicode scalar values, not bytes) give "{label} is too long".
Result<std::optional<std::string>> normalize_optional_query_value(const std::optional<std::string>& value,
                                                                  std::string_view label, std::size_t max_chars);

// Absent: 50; 0 becomes 1; above 200 becomes 200.
std::uint32_t clamp_page_limit(std::optional<std::uint32_t> limit);

// The listing's query string, each filter judged by its rule (common/library_listing_filters.hpp):
// "limit={}&offset={}" then, as given, status, device_presence, kind, sort (always; "date" when
// absent or blank), device_id and query. The first refused filter ends it with its text.
Result<std::string> library_listing_query(const LibraryListingFilters& filters);

// "/api/v1/library/resources?" with the filters' query, then the cursor as given. The first
// refused argument ends it with its text.
Result<std::string> library_resources_path(const LibraryResourceQuery& query);

// "/api/v1/cleanup-events?limit={}&offset={}" then device_id when given (the listing's device
// rule: blank or "all" leaves it out, "device filter is too long" past 200 characters).
Result<std::string> cleanup_events_path(const std::optional<std::string>& device_id,
                                        std::optional<std::uint32_t> limit, std::optional<std::uint32_t> offset);

// {"audit_id": the id unchanged or null, "cancel": false unless given, "limit": clamped,
// "offset": 0 unless given}.
nlohmann::json library_audit_body(std::optional<std::uint32_t> limit, std::optional<std::uint32_t> offset,
                                  const std::optional<std::string>& audit_id, std::optional<bool> cancel);

}  // namespace kestrova::desktop
