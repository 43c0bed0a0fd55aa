#pragma once
// UTC calendar arithmetic (proleptic Gregorian, every day 86,400 seconds) and the desktop's
// time functions. Receiver-side stamps live in common/receiver_time.hpp and share the
// calendar conversions below.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrova {

struct CivilDate {
    int64_t year = 1970;
    uint32_t month = 1;  // 1-12
    uint32_t day = 1;    // 1-31
    bool operator==(const CivilDate&) const = default;
};

// Days since 1970-01-01 of a date; 1970-01-01 gives 0, 1969-12-31 gives -1. The day is not
// checked against the month's length: 2024-02-30 counts as 2024-03-01.
int64_t days_from_civil(int32_t year, int32_t month, int32_t day);
// The inverse: the date of a day count since 1970-01-01.
CivilDate civil_from_days(int64_t days);

// "YYYY-MM-DDTHH:MM:SSZ" of whole Unix seconds (the year padded to at least four digits).
std::string utc_text_from_unix_seconds(uint64_t seconds);

// Whole seconds since the epoch of a clock reading; a reading before 1970 counts as 0.
uint64_t unix_seconds_at(std::chrono::system_clock::time_point now);

// The desktop's current time as UTC text; 1970-01-01T00:00:00Z when the clock is before
// the epoch. `iso8601_at` takes the clock reading so tests can give any instant.
std::string iso8601_now();
std::string iso8601_at(std::chrono::system_clock::time_point now);

// Decimal Unix seconds of the clock ("0" before the epoch).
std::string unix_timestamp_string();
std::string unix_timestamp_string_at(std::chrono::system_clock::time_point now);

// Unix seconds of a text "{date}T{time}Z": the date's "-" pieces and the time's ":" pieces
// (each cut at its first ".") that are 32-bit integers give year, month, day and hour,
// minute, second; other pieces are skipped. Nothing for fewer or more than three numbers
// in either part, a field out of range (a second of 60 is allowed), or a time before 1970.
std::optional<uint64_t> parse_iso8601_utc_seconds(std::string_view text);

}  // namespace kestrova
