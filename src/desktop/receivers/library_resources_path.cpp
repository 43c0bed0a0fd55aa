/*
 * Builds the path and query string of a resource listing request from optional filters. Text
 * filters are trimmed and checked in a fixed order, and the first that fails ends the build with
 * its error, so a half-built path is never returned. Filters with a closed set of values are
 * compared with a word list, while free text is only bounded in length. The limit and offset open
 * the query string, which is why every later parameter can be appended with a leading "&".
 */
#include "desktop/receivers/library_resources_path.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include <fmt/format.h>

#include "common/text.hpp"
#include "desktop/receivers/receiver_addresses.hpp"

namespace kestrova::desktop {
namespace {

// The trimmed value, none when absent, blank or "all".
std::optional<std::string_view> filter_value(const std::optional<std::string>& value) {
    if (!value) return std::nullopt;
    const std::string_view trimmed = trim(*value);
    if (trimmed.empty() || trimmed == "all") return std::nullopt;
    return trimmed;
}

// Counts UTF-8 characters by skipping continuation bytes, whose top two bits are 10. "é" is the
// bytes C3 A9: C3 & C0 gives C0 and counts, A9 & C0 gives 80 and does not, so the result is 1.
std::size_t character_count(std::string_view text) {
    return static_cast<std::size_t>(
        std::ranges::count_if(text, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// The result has two layers: an error means too long, while a success holding nothing means the
// filter is left out. Callers have to test both before they use "**". The view refers to the
// caller's string, so it must not outlive the query.
Result<std::optional<std::string_view>> bounded_value(const std::optional<std::string>& value, std::string_view label,
                                                      std::size_t limit) {
    const auto trimmed = filter_value(value);
    if (trimmed && character_count(*trimmed) > limit) return fail(fmt::format("{} is too long", label));
    return trimmed;
}

bool is_status_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

template <std::size_t N>
bool one_of(std::string_view value, const std::array<std::string_view, N>& words) {
    return std::ranges::find(words, value) != words.end();
}

void push_query_param(std::string& path, std::string_view key, std::string_view value) {
    path += fmt::format("&{}={}", key, percent_encode(value));
}

}  // namespace

Result<std::string> library_resources_path(const LibraryListingQuery& query) {
    // Out-of-range limits are corrected, not refused: 0 becomes 1 and 500 becomes 200. The offset
    // has no upper bound here.
    const std::uint32_t limit =
        std::clamp(query.limit.value_or(LIBRARY_LISTING_DEFAULT_LIMIT), std::uint32_t{1}, LIBRARY_LISTING_MAX_LIMIT);
    std::string path = fmt::format("/api/v1/library/resources?limit={}&offset={}", limit, query.offset.value_or(0));

    if (const auto status = filter_value(query.status)) {
        // Trimming has removed only the outer blanks, so a blank inside the status, as in "a b",
        // is refused.
        if (!std::ranges::all_of(*status, is_status_character)) {
            return fail("resource status contains unsupported characters");
        }
        push_query_param(path, "status", *status);
    }
    if (const auto presence = filter_value(query.device_presence)) {
        if (!one_of(*presence, std::array<std::string_view, 3>{"present", "removed", "computer_only"})) {
            return fail("device presence filter must be present, removed, or computer_only");
        }
        push_query_param(path, "device_presence", *presence);
    }
    if (const auto kind = filter_value(query.resource_kind)) {
        if (!one_of(*kind, std::array<std::string_view, 2>{"photo", "video"})) {
            return fail("resource kind filter must be photo or video");
        }
        push_query_param(path, "kind", *kind);
    }
    // Blank or absent sorts by date; "all" is no sort order.
    std::string_view sort = query.sort ? trim(*query.sort) : std::string_view();
    if (sort.empty()) sort = "date";
    if (!one_of(sort, std::array<std::string_view, 3>{"date", "size", "received"})) {
        return fail("resource sort must be date, size, or received");
    }
    push_query_param(path, "sort", sort);

    // The bound counts characters before encoding, so the path can grow well past it: 200 times
    // "é" passes and becomes 1200 characters of "%C3%A9".
    const auto device = bounded_value(query.device_id, "device filter", 200);
    if (!device) return fail(device.error());
    if (*device) push_query_param(path, "device_id", **device);
    const auto search = bounded_value(query.query, "resource search", 200);
    if (!search) return fail(search.error());
    if (*search) push_query_param(path, "query", **search);
    const auto cursor = bounded_value(query.cursor, "resource cursor", 1024);
    if (!cursor) return fail(cursor.error());
    if (*cursor) push_query_param(path, "cursor", **cursor);
    return path;
}

}  // namespace kestrova::desktop
