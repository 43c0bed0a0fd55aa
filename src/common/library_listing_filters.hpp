#pragma once
// The library listing's filters, declared once: the record the front end's arguments are read
// into, and for each filter its argument key, the query parameter the listing sends it under
// and the rule it is judged by before it is sent. The command rows read the record from it, the
// desktop's receiver client writes the listing's query from it, and the diagnostics bundle
// records the filters it was made with.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "common/json_record.hpp"

namespace kestrova {

inline constexpr std::string_view RESOURCE_STATUS_UNSUPPORTED = "resource status contains unsupported characters";
inline constexpr std::string_view DEVICE_PRESENCE_UNSUPPORTED =
    "device presence filter must be present, removed, or computer_only";
inline constexpr std::string_view RESOURCE_KIND_UNSUPPORTED = "resource kind filter must be photo or video";
inline constexpr std::string_view RESOURCE_SORT_UNSUPPORTED = "resource sort must be date, size, or received";

inline constexpr std::size_t MAX_FILTER_CHARS = 200;

inline constexpr std::array<std::string_view, 3> DEVICE_PRESENCES = {"present", "removed", "computer_only"};
inline constexpr std::array<std::string_view, 2> RESOURCE_KINDS = {"photo", "video"};
// The first is the order of a listing that names none.
inline constexpr std::array<std::string_view, 3> RESOURCE_SORTS = {"date", "size", "received"};

struct LibraryListingFilters {
    std::optional<std::string> status;
    std::optional<std::string> device_presence;
    std::optional<std::string> resource_kind;
    std::optional<std::string> sort;
    std::optional<std::string> device_id;
    std::optional<std::string> query;
    std::optional<std::uint32_t> limit;
    std::optional<std::uint32_t> offset;

    bool operator==(const LibraryListingFilters&) const = default;
};

// How a filter is judged before it is sent. A text is trimmed first; a text filter that is
// absent, blank or "all" is not sent (the sort aside).
enum class FilterRule : std::uint8_t {
    page_limit,   // always sent: absent 50, 0 becomes 1, above 200 becomes 200
    page_offset,  // always sent: absent 0
    plain,        // ASCII letters, digits, "-" and "_" only, else `error`
    one_of,       // one of `words` exactly, else `error`
    sort,         // always sent: one of `words` ("all" too is refused with `error`); absent or blank: the first
    bounded,      // at most `max_chars` characters (Unicode scalar values), else "{label} is too long"
};

template <class M>
struct ListingFilter {
    std::string_view argument;  // the command's JSON key
    M LibraryListingFilters::*member;
    std::string_view parameter;  // the listing's query key
    FilterRule rule;
    std::span<const std::string_view> words = {};
    std::string_view error = {};
    std::string_view label = {};
    std::size_t max_chars = 0;
};

// In the order the commands take them; the listing's query puts the page parameters first and
// the others after them in this order.
inline constexpr auto LIBRARY_LISTING_FILTERS = [] {
    using F = LibraryListingFilters;
    using Text = ListingFilter<std::optional<std::string>>;
    using Count = ListingFilter<std::optional<std::uint32_t>>;
    using R = FilterRule;
    return std::tuple{
        Text{"status", &F::status, "status", R::plain, {}, RESOURCE_STATUS_UNSUPPORTED},
        Text{"devicePresence", &F::device_presence, "device_presence", R::one_of, DEVICE_PRESENCES,
             DEVICE_PRESENCE_UNSUPPORTED},
        Text{"resourceKind", &F::resource_kind, "kind", R::one_of, RESOURCE_KINDS, RESOURCE_KIND_UNSUPPORTED},
        Text{"sort", &F::sort, "sort", R::sort, RESOURCE_SORTS, RESOURCE_SORT_UNSUPPORTED},
        Text{"deviceId", &F::device_id, "device_id", R::bounded, {}, {}, "device filter", MAX_FILTER_CHARS},
        Text{"query", &F::query, "query", R::bounded, {}, {}, "resource search", MAX_FILTER_CHARS},
        Count{"limit", &F::limit, "limit", R::page_limit},
        Count{"offset", &F::offset, "offset", R::page_offset},
    };
}();

// The record's keys are the filters' argument keys, each optional (absent or null: none).
constexpr auto json_record(std::type_identity<LibraryListingFilters>) {
    return std::apply(
        [](const auto&... filter) {
            return json::record<LibraryListingFilters>("LibraryListingFilters",
                                                       json::field(filter.argument, filter.member)...);
        },
        LIBRARY_LISTING_FILTERS);
}

}  // namespace kestrova
