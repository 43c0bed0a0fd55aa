/*
 * Turns the front end's optional arguments into request paths, query strings and one JSON body,
 * without keeping any state. Listing filters are driven by the LIBRARY_LISTING_FILTERS table:
 * library_listing_query walks it, and the push_filter overload for each value's type applies the
 * rule and appends the result. Text values are trimmed and judged first and percent-encoded only
 * when appended. Page counts open each query, which lets every later parameter simply begin with
 * "&".
 */
#include "desktop/receivers/library_query.hpp"

#include <algorithm>
#include <span>
#include <string>
#include <tuple>

#include <fmt/format.h>

#include "common/text.hpp"
#include "desktop/receivers/receiver_addresses.hpp"

namespace kestrova::desktop {
namespace {

constexpr std::string_view ALL = "all";

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Unicode scalar values of UTF-8 text: every byte that does not continue a sequence.
std::size_t character_count(std::string_view text) {
    // For example "é" is the bytes C3 A9: C3 counts, A9 masks to 0x80 and does not, so the result
    // is 1.
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// The trimmed value when it is given, not blank and not "all".
std::optional<std::string_view> filter_value(const std::optional<std::string>& value) {
    if (!value) return std::nullopt;
    const std::string_view trimmed = trim(*value);
    // The comparison is case-sensitive, so "All" stays an ordinary value and goes on to the rule's
    // own check.
    if (trimmed.empty() || trimmed == ALL) return std::nullopt;
    // A view into the caller's string, valid only as long as that string lives and is unchanged.
    return trimmed;
}

bool one_of(std::span<const std::string_view> words, std::string_view value) {
    return std::find(words.begin(), words.end(), value) != words.end();
}

// Appends one filter as its rule has it sent, or fails with the rule's text.
Status push_filter(std::string& query, const ListingFilter<std::optional<std::uint32_t>>& filter,
                   const std::optional<std::uint32_t>& value) {
    // Counts are never refused: an absent limit takes the default page size and an absent offset
    // is sent as 0, so both parameters appear in every listing query.
    const std::uint32_t sent = filter.rule == FilterRule::page_limit ? clamp_page_limit(value) : value.value_or(0);
    // Only the first parameter goes without "&". The text filters use push_query_param, which
    // writes one unconditionally, so a count has to be in the query before them.
    if (!query.empty()) query += '&';
    query.append(filter.parameter).append("=").append(std::to_string(sent));
    return {};
}

Status push_filter(std::string& query, const ListingFilter<std::optional<std::string>>& filter,
                   const std::optional<std::string>& value) {
    std::optional<std::string> sent;
    switch (filter.rule) {
        case FilterRule::sort: {
            std::string_view sort = value ? trim(*value) : std::string_view();
            // The first word of the table's entry is the default, so the order of the words
            // matters and the list must not be empty. Sort is trimmed directly instead of through
            // filter_value, so "all" is not dropped here but judged like any other word.
            if (sort.empty()) sort = filter.words.front();
            if (!one_of(filter.words, sort)) return fail(std::string(filter.error));
            sent = std::string(sort);
            break;
        }
        case FilterRule::plain: {
            const auto given = filter_value(value);
            // An absent value passes as plain and is then left out. Unlike safe_url_segment, this
            // rule refuses ".".
            const bool plain = !given || std::all_of(given->begin(), given->end(), [](char c) {
                return is_ascii_alnum(c) || c == '-' || c == '_';
            });
            if (!plain) return fail(std::string(filter.error));
            if (given) sent = std::string(*given);
            break;
        }
        case FilterRule::one_of: {
            const auto given = filter_value(value);
            if (given && !one_of(filter.words, *given)) return fail(std::string(filter.error));
            if (given) sent = std::string(*given);
            break;
        }
        case FilterRule::bounded: {
            // The length is judged on the trimmed text before encoding, so percent escapes do not
            // count towards the limit.
            auto bounded = normalize_optional_query_value(value, filter.label, filter.max_chars);
            if (!bounded) return fail(std::move(bounded.error()));
            sent = std::move(*bounded);
            break;
        }
        case FilterRule::page_limit:
        case FilterRule::page_offset:
            break;  // counts, never texts
    }
    // An empty optional here means that the filter was not given; the parameter is left out, not
    // sent with an empty value.
    if (sent) push_query_param(query, filter.parameter, *sent);
    return {};
}

bool is_page_rule(FilterRule rule) { return rule == FilterRule::page_limit || rule == FilterRule::page_offset; }

std::string page_path(std::string_view route, std::optional<std::uint32_t> limit, std::optional<std::uint32_t> offset) {
    // Both counts are always written, so callers can append further parameters with
    // push_query_param. A limit of 0 and no offset give "?limit=1&offset=0".
    return fmt::format("{}?limit={}&offset={}", route, clamp_page_limit(limit), offset.value_or(0));
}

}  // namespace

Result<std::string> safe_url_segment(std::string_view text) {
    const std::string_view trimmed = trim(text);
    // The emptiness test is needed because all_of is true for an empty range.
    const bool safe = !trimmed.empty() && std::all_of(trimmed.begin(), trimmed.end(), [](char c) {
        return is_ascii_alnum(c) || c == '-' || c == '.' || c == '_';
    });
    if (!safe) return fail(std::string(URL_SEGMENT_UNSUPPORTED));
    return std::string(trimmed);
}

void push_query_param(std::string& path, std::string_view key, std::string_view value) {
    // The path must already hold "?" and a first parameter. The key is appended as it stands, so
    // it has to be a fixed name and not user input.
    path.append("&").append(key).append("=").append(percent_encode(value));
}

Result<std::optional<std::string>> normalize_optional_query_value(const std::optional<std::string>& value,
                                                                  std::string_view label, std::size_t max_chars) {
    const auto given = filter_value(value);
    // Success with an empty inner optional means there is nothing to send, while a failed Result
    // means the value was refused; callers must test both levels before using the text.
    if (!given) return std::optional<std::string>();
    if (character_count(*given) > max_chars) return fail(fmt::format("{} is too long", label));
    return std::optional<std::string>(std::string(*given));
}

std::uint32_t clamp_page_limit(std::optional<std::uint32_t> limit) {
    return std::clamp<std::uint32_t>(limit.value_or(DEFAULT_PAGE_LIMIT), 1, MAX_PAGE_LIMIT);
}

Result<std::string> library_listing_query(const LibraryListingFilters& filters) {
    std::string query;
    Status status;
    // The page parameters lead the query; the others follow in the table's order.
    for (const bool page : {true, false}) {
        // The filters differ in type, so the tuple is unfolded with a fold expression instead of a
        // loop, and each entry's member type selects its push_filter overload.
        std::apply(
            [&](const auto&... filter) {
                const auto push = [&](const auto& each) {
                    // The fold cannot be left early, so after a failure each remaining call
                    // returns here, which keeps the first error from being overwritten. The same
                    // test skips entries that belong to the other pass. With a limit of 500 and no
                    // offset, the first pass leaves "limit=200&offset=0".
                    if (!status || is_page_rule(each.rule) != page) return;
                    status = push_filter(query, each, filters.*each.member);
                };
                (push(filter), ...);
            },
            LIBRARY_LISTING_FILTERS);
    }
    if (!status) return fail(std::move(status.error()));
    return query;
}

Result<std::string> library_resources_path(const LibraryResourceQuery& query) {
    auto filters = library_listing_query(query.filters);
    if (!filters) return fail(std::move(filters.error()));
    // The filters' query is never empty because the counts are always in it, so the cursor can
    // follow with "&".
    std::string path = "/api/v1/library/resources?" + *filters;
    auto cursor = normalize_optional_query_value(query.cursor, "resource cursor", MAX_CURSOR_CHARS);
    if (!cursor) return fail(std::move(cursor.error()));
    if (*cursor) push_query_param(path, "cursor", **cursor);
    return path;
}

Result<std::string> cleanup_events_path(const std::optional<std::string>& device_id,
                                        std::optional<std::uint32_t> limit, std::optional<std::uint32_t> offset) {
    // The counts go in first, so the device filter can be appended after them.
    std::string path = page_path("/api/v1/cleanup-events", limit, offset);
    auto device = normalize_optional_query_value(device_id, "device filter", MAX_FILTER_CHARS);
    if (!device) return fail(std::move(device.error()));
    if (*device) push_query_param(path, "device_id", **device);
    return path;
}

nlohmann::json library_audit_body(std::optional<std::uint32_t> limit, std::optional<std::uint32_t> offset,
                                  const std::optional<std::string>& audit_id, std::optional<bool> cancel) {
    // All four keys are always present: a missing id is sent as an explicit null, and both
    // branches are wrapped as JSON values so that the conditional has one type.
    return nlohmann::json{
        {"audit_id", audit_id ? nlohmann::json(*audit_id) : nlohmann::json(nullptr)},
        {"cancel", cancel.value_or(false)},
        {"limit", clamp_page_limit(limit)},
        {"offset", offset.value_or(0)},
    };
}

}  // namespace kestrova::desktop
