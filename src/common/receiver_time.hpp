#pragma once
// The receiver's clock and calendar helpers: every time the receiver stamps on a record, a
// store row or a log line is made here, as UTC text "YYYY-MM-DDTHH:MM:SSZ" (fractions of
// a second are cut off). Also the year and month that choose an archive folder and the
// archive rule.

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kestrova::native_receiver {

// Unix seconds and milliseconds of the clock; 0 when it reads before 1970. The *_at forms
// take the reading, so tests can give any instant.
uint64_t now_secs();
uint64_t now_millis();
uint64_t secs_at(std::chrono::system_clock::time_point now);
uint64_t millis_at(std::chrono::system_clock::time_point now);

// The current time as UTC text; 1970-01-01T00:00:00Z for a clock before 1970.
std::string iso8601_now();
std::string iso8601_at(std::chrono::system_clock::time_point now);

std::string iso8601_from_unix(uint64_t seconds);

// A file time as UTC text, or nothing when it lies before 1970. The time is whole seconds
// and nanoseconds since 1970 as stat and statx give them (a negative second count is
// before 1970 whatever the nanoseconds), a timespec, or what std::filesystem reports.
std::optional<std::string> system_time_to_iso8601(int64_t seconds, uint32_t nanoseconds);
std::optional<std::string> system_time_to_iso8601(const struct timespec& time);
std::optional<std::string> system_time_to_iso8601(std::filesystem::file_time_type time);

// A year of exactly four ASCII digits and a month of exactly two ("01" to "12"), kept as
// they were written.
struct StorageDateParts {
    std::string year;
    std::string month;
    bool operator==(const StorageDateParts&) const = default;
};

// Both texts trimmed of white space; nothing when either is absent or not of that form.
std::optional<StorageDateParts> parse_year_month(std::optional<std::string_view> year,
                                                 std::optional<std::string_view> month);
// "YYYY-MM" at the start of the trimmed text; whatever follows is not looked at.
std::optional<StorageDateParts> parse_iso8601_year_month(std::optional<std::string_view> text);

// "yyyy" or "flat" when the trimmed, ASCII-lower-cased text is one of them, else "yyyy-mm".
// The result points at a static word.
std::string_view normalize_archive_rule(std::string_view rule);

// The folder pattern shown for a rule: "YYYY/MM", "YYYY" or ".".
std::string_view storage_path_pattern(std::string_view archive_rule);

}  // namespace kestrova::native_receiver
