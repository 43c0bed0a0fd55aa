#pragma once
// The receiver's listing request as the desktop builds it from the front end's filters: every
// value trimmed and judged before it is sent percent-encoded, so a filter can neither reach
// another route nor add parameters of its own.

#include <cstdint>
#include <optional>
#include <string>

#include "common/result.hpp"

namespace kestrova::desktop {

inline constexpr std::uint32_t LIBRARY_LISTING_DEFAULT_LIMIT = 50;
inline constexpr std::uint32_t LIBRARY_LISTING_MAX_LIMIT = 200;

struct LibraryListingQuery {
    std::optional<std::string> status;
    std::optional<std::string> device_presence;  // "present", "removed" or "computer_only"
    std::optional<std::string> resource_kind;    // "photo" or "video"
    std::optional<std::string> sort;             // "date" (also when absent), "size" or "received"
    std::optional<std::string> device_id;
    std::optional<std::string> query;
    std::optional<std::uint32_t> limit;  // 50 when absent, then 1 to 200
    std::optional<std::uint32_t> offset;
    std::optional<std::string> cursor;
};

// "/api/v1/library/resources?limit={}&offset={}" and, in this order, `status`,
// `device_presence`, `kind`, `sort` (always), `device_id`, `query` and `cursor`; a filter that is
// absent, blank or "all" is left out. Errors: "resource status contains unsupported characters",
// "device presence filter must be present, removed, or computer_only", "resource kind filter
// must be photo or video", "resource sort must be date, size, or received", "device filter is
// too long" (over 200 characters), "resource search is too long" (over 200), "resource cursor
// is too long" (over 1024).
Result<std::string> library_resources_path(const LibraryListingQuery& query);

}  // namespace kestrova::desktop
