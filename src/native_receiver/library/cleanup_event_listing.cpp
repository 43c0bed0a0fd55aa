// Listing the recorded cleanup events, newest first, and the two routes in the route table.

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/saturating.hpp"
#include "common/text.hpp"
#include "native_receiver/library/cleanup_events.hpp"
#include "native_receiver/server/http_message.hpp"
#include "native_receiver/server/http_numbers.hpp"

namespace kestrova::native_receiver::library {
namespace {

// A missing key, or a parse that yields no number, gives no value, so the caller's value_or
// supplies the default.
std::optional<std::uint64_t> query_number(const Url& url, std::string_view key) {
    const auto value = query_param(url, key);
    if (!value) return std::nullopt;
    return parse_unsigned_decimal(*value);
}

// Finds the words anywhere in the text, so "mov" also matches "movie". The words are lower-case,
// so the text must be lower-cased first.
bool contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
    return std::any_of(words.begin(), words.end(),
                       [text](std::string_view word) { return text.find(word) != std::string_view::npos; });
}

// Counts resources, not events, and each sum stops at the largest value.
struct MediaCounts {
    std::uint64_t photo = 0;
    std::uint64_t video = 0;
    std::uint64_t other = 0;
};

// One resource of a summary: its type, media type and extension decide, video words first.
void count_summary(const nlohmann::json& summary, MediaCounts& counts) {
    // Stays empty when the summary is not an object or has none of the three strings; the resource
    // then counts as other.
    std::string text;
    if (summary.is_object()) {
        for (const char* key : {"resource_type", "media_type", "extension"}) {
            const auto found = summary.find(key);
            if (found == summary.end() || !found->is_string()) continue;
            // The space keeps two fields from forming a word together, as "m" and "p4" would form
            // "mp4".
            if (!text.empty()) text += ' ';
            text += found->get_ref<const std::string&>();
        }
    }
    text = ascii_lowercase(text);
    // The order matters when both kinds match: type "photo" with extension "MOV" gives "photo mov"
    // and counts as video.
    if (contains_any(text, {"video", "mov", "mp4", "m4v"})) {
        counts.video = saturating_add(counts.video, 1);
    } else if (contains_any(text, {"photo", "image", "heic", "heif", "jpeg", "jpg", "png"})) {
        counts.photo = saturating_add(counts.photo, 1);
    } else {
        counts.other = saturating_add(counts.other, 1);
    }
}

// An event without summaries: all its resources go to the bucket its media types name.
void count_media_types(const NativeCleanupEvent& event, MediaCounts& counts) {
    std::string text;
    for (const auto& media_type : event.media_types) {
        if (!text.empty()) text += ' ';
        text += media_type;
    }
    text = ascii_lowercase(text);
    // The event is not split between buckets: with 5 resources and the types "image/png" and
    // "video/mp4", all 5 count as video.
    if (contains_any(text, {"video"})) {
        counts.video = saturating_add(counts.video, event.resource_count);
    } else if (contains_any(text, {"photo", "image"})) {
        counts.photo = saturating_add(counts.photo, event.resource_count);
    } else {
        counts.other = saturating_add(counts.other, event.resource_count);
    }
}

}  // namespace

// Filters by device, sorts, sums over every match and only then cuts out the page, so the totals
// do not depend on limit or offset.
nlohmann::json cleanup_events(const NativeReceiverCore& core, const Url& url) {
    const std::optional<std::string> device_id = query_param(url, "device_id");
    // A limit of 0 becomes 1 and one above the maximum becomes the maximum. The answer reports
    // this adjusted value, not the one asked for.
    const std::uint64_t limit =
        std::clamp<std::uint64_t>(query_number(url, "limit").value_or(CLEANUP_EVENTS_DEFAULT_LIMIT), 1,
                                  CLEANUP_EVENTS_MAX_LIMIT);
    const std::uint64_t offset = query_number(url, "offset").value_or(0);

    // Pointers in recording order; the core's list itself is never reordered.
    std::vector<const NativeCleanupEvent*> matching;
    // The pointers lead into the core's own list, so that list must not change until the answer is
    // built.
    matching.reserve(core.cleanup_events.size());
    for (const auto& event : core.cleanup_events) {
        if (!device_id || event.device_id == *device_id) matching.push_back(&event);
    }
    // Events with equal times keep their recording order, so over an unchanged list successive
    // pages neither repeat nor skip an event.
    std::stable_sort(matching.begin(), matching.end(), [](const NativeCleanupEvent* a, const NativeCleanupEvent* b) {
        return a->reported_at > b->reported_at;
    });

    std::uint64_t total_resources = 0;
    std::uint64_t total_bytes = 0;
    MediaCounts counts;
    for (const NativeCleanupEvent* event : matching) {
        // Stored reports carry any counts: the sums stop at the largest value, never wrap.
        total_resources = saturating_add(total_resources, event->resource_count);
        total_bytes = saturating_add(total_bytes, event->total_bytes);
        // Only one source is used per event, so nothing is counted twice. The media counts can
        // still differ from total_resources: an event with a resource count of 10 and 3 summaries
        // adds 10 there but 3 here.
        if (event->resource_summaries.empty()) {
            count_media_types(*event, counts);
        } else {
            for (const auto& summary : event->resource_summaries) count_summary(summary, counts);
        }
    }

    nlohmann::json page = nlohmann::json::array();
    // This test must come before the subtraction, which would wrap for an offset past the end.
    // Such an offset gives an empty page, not an error.
    if (offset < matching.size()) {
        const auto first = matching.begin() + static_cast<std::ptrdiff_t>(offset);
        // The last page may be short: 25 matches with offset 20 and limit 10 leave 5.
        const auto count = std::min<std::uint64_t>(limit, matching.size() - offset);
        for (auto it = first; it != first + static_cast<std::ptrdiff_t>(count); ++it) {
            page.push_back(cleanup_event_payload(**it));
        }
    }

    nlohmann::json answer = nlohmann::json::object();
    answer["events"] = std::move(page);
    answer["limit"] = limit;
    answer["media_resource_counts"] = {{"other", counts.other}, {"photo", counts.photo}, {"video", counts.video}};
    answer["offset"] = offset;
    // The number of matching events, not of those on this page, so a client can tell when it has
    // read them all.
    answer["total"] = matching.size();
    answer["total_bytes"] = total_bytes;
    answer["total_resources"] = total_resources;
    return answer;
}

RouteTable cleanup_event_routes() {
    return {
        {.method = "POST",
         .path = "/api/v1/cleanup-events",
         .authentication = RouteAuthentication::token,
         .body = RouteBody::json,
         .handler = [](RouteCall& call) {
             // Recording gives a result that may be a failure and goes straight to route_answer;
             // the listing below has no failure of its own and is wrapped in a JsonResult first.
             return route_answer(record_cleanup_event(*call.core, *call.device, call.json));
         }},
        {.method = "GET",
         .path = "/api/v1/cleanup-events",
         .authentication = RouteAuthentication::token,
         .handler = [](RouteCall& call) { return route_answer(JsonResult(cleanup_events(*call.core, call.url))); }},
    };
}

}  // namespace kestrova::native_receiver::library
