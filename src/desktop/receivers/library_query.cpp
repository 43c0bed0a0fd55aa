#include "desktop/receivers/library_query.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "common/text.hpp"
#include "desktop/receivers/receiver_addresses.hpp"

namespace kestrova::desktop {
namespace {

constexpr std::string_view ALL = "all";
constexpr std::array<std::string_view, 3> DEVICE_PRESENCES = {"present", "removed", "computer_only"};
constexpr std::array<std::string_view, 2> RESOURCE_KINDS = {"photo", "video"};
constexpr std::array<std::string_view, 3> RESOURCE_SORTS = {"date", "size", "received"};
constexpr std::string_view DEFAULT_SORT = "date";

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Unicode scalar values of UTF-8 text: every byte that does not continue a sequence.
std::size_t character_count(std::string_view text) {
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// The trimmed value when it is given, not blank and not "all".
std::optional<std::string_view> filter_value(const std::optional<std::string>& value) {
    if (!value) return std::nullopt;
    const std::string_view trimmed = trim(*value);
    if (trimmed.empty() || trimmed == ALL) return std::nullopt;
    return trimmed;
}

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& words, std::string_view value) {
    return std::find(words.begin(), words.end(), value) != words.end();
}

std::string page_path(std::string_view route, std::optional<std::uint32_t> limit, std::optional<std::uint32_t> offset) {
    return fmt::format("{}?limit={}&offset={}", route, clamp_page_limit(limit), offset.value_or(0));
}

}  // namespace

Result<std::string> safe_url_segment(std::string_view text) {
    const std::string_view trimmed = trim(text);
    const bool safe = !trimmed.empty() && std::all_of(trimmed.begin(), trimmed.end(), [](char c) {
        return is_ascii_alnum(c) || c == '-' || c == '.' || c == '_';
    });
    if (!safe) return fail(std::string(URL_SEGMENT_UNSUPPORTED));
    return std::string(trimmed);
}

void push_query_param(std::string& path, std::string_view key, std::string_view value) {
    path.append("&").append(key).append("=").append(percent_encode(value));
}

Result<std::optional<std::string>> normalize_optional_query_value(const std::optional<std::string>& value,
                                                                  std::string_view label, std::size_t max_chars) {
    const auto given = filter_value(value);
    if (!given) return std::optional<std::string>();
    if (character_count(*given) > max_chars) return fail(fmt::format("{} is too long", label));
    return std::optional<std::string>(std::string(*given));
}

std::uint32_t clamp_page_limit(std::optional<std::uint32_t> limit) {
    return std::clamp<std::uint32_t>(limit.value_or(DEFAULT_PAGE_LIMIT), 1, MAX_PAGE_LIMIT);
}

Result<std::string> library_resources_path(const LibraryResourceQuery& query) {
    std::string path = page_path("/api/v1/library/resources", query.limit, query.offset);

    if (const auto status = filter_value(query.status)) {
        const bool plain = std::all_of(status->begin(), status->end(),
                                       [](char c) { return is_ascii_alnum(c) || c == '-' || c == '_'; });
        if (!plain) return fail(std::string(RESOURCE_STATUS_UNSUPPORTED));
        push_query_param(path, "status", *status);
    }
    if (const auto presence = filter_value(query.device_presence)) {
        if (!one_of(DEVICE_PRESENCES, *presence)) return fail(std::string(DEVICE_PRESENCE_UNSUPPORTED));
        push_query_param(path, "device_presence", *presence);
    }
    if (const auto kind = filter_value(query.resource_kind)) {
        if (!one_of(RESOURCE_KINDS, *kind)) return fail(std::string(RESOURCE_KIND_UNSUPPORTED));
        push_query_param(path, "kind", *kind);
    }
    // Always sent; "all" is no sort order.
    std::string_view sort = query.sort ? trim(*query.sort) : std::string_view();
    if (sort.empty()) sort = DEFAULT_SORT;
    if (!one_of(RESOURCE_SORTS, sort)) return fail(std::string(RESOURCE_SORT_UNSUPPORTED));
    push_query_param(path, "sort", sort);

    const struct {
        const std::optional<std::string>& value;
        std::string_view key;
        std::string_view label;
        std::size_t max_chars;
    } bounded[] = {
        {query.device_id, "device_id", "device filter", MAX_FILTER_CHARS},
        {query.query, "query", "resource search", MAX_FILTER_CHARS},
        {query.cursor, "cursor", "resource cursor", MAX_CURSOR_CHARS},
    };
    for (const auto& entry : bounded) {
        auto value = normalize_optional_query_value(entry.value, entry.label, entry.max_chars);
        if (!value) return fail(std::move(value.error()));
        if (*value) push_query_param(path, entry.key, **value);
    }
    return path;
}

Result<std::string> cleanup_events_path(const std::optional<std::string>& device_id,
                                        std::optional<std::uint32_t> limit, std::optional<std::uint32_t> offset) {
    std::string path = page_path("/api/v1/cleanup-events", limit, offset);
    auto device = normalize_optional_query_value(device_id, "device filter", MAX_FILTER_CHARS);
    if (!device) return fail(std::move(device.error()));
    if (*device) push_query_param(path, "device_id", **device);
    return path;
}

nlohmann::json library_audit_body(std::optional<std::uint32_t> limit, std::optional<std::uint32_t> offset,
                                  const std::optional<std::string>& audit_id, std::optional<bool> cancel) {
    return nlohmann::json{
        {"audit_id", audit_id ? nlohmann::json(*audit_id) : nlohmann::json(nullptr)},
        {"cancel", cancel.value_or(false)},
        {"limit", clamp_page_limit(limit)},
        {"offset", offset.value_or(0)},
    };
}

}  // namespace kestrova::desktop
