/*
 * Converts between Unix seconds and UTC calendar text. Both directions count days in years that
 * start in March, so a leap day falls at the end of a year and needs no special case, and in eras
 * of 400 years, after which the calendar repeats. Formatting goes from clock reading to whole
 * seconds to day count and time of day; parsing checks the fields and rebuilds the seconds through
 * days_from_civil.
 */
#include "common/time.hpp"

#include <array>
#include <charconv>

#include <fmt/format.h>

namespace kestrova {
namespace {

constexpr int64_t SECONDS_PER_DAY = 86'400;
constexpr int64_t DAYS_PER_ERA = 146'097;
// Days from 0000-03-01, where the eras of the calendar begin, to 1970-01-01.
constexpr int64_t EPOCH_SHIFT = 719'468;

// Rounds toward minus infinity where C++ division rounds toward zero: floor_div(-1, 400) is -1,
// not 0. Without it, dates before the first era would get a negative year or day within their era.
int64_t floor_div(int64_t a, int64_t b) {
    int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// A 32-bit signed decimal integer with an optional sign, nothing else around it.
std::optional<int32_t> parse_i32(std::string_view text) {
    // from_chars takes a minus sign but no plus, so a plus is removed here.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        // "+-5" is not a number
        if (!text.empty() && text.front() == '-') return std::nullopt;
    }
    if (text.empty()) return std::nullopt;
    int32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The first three integer pieces of `text` split on `separator`; nothing for fewer or
// more. `cut_at_dot` keeps only what comes before a piece's first ".".
std::optional<std::array<int32_t, 3>> three_numbers(std::string_view text, char separator,
                                                    bool cut_at_dot) {
    std::array<int32_t, 3> numbers{};
    size_t found = 0;
    size_t start = 0;
    for (;;) {
        const size_t stop = text.find(separator, start);
        std::string_view piece = text.substr(start, stop == std::string_view::npos ? std::string_view::npos
                                                                                  : stop - start);
        if (cut_at_dot) piece = piece.substr(0, piece.find('.'));
        if (const auto number = parse_i32(piece)) {
            // A fourth number fails at once, before it could be written past the array; empty or
            // non-numeric pieces never count.
            if (found == numbers.size()) return std::nullopt;
            numbers[found++] = *number;
        }
        if (stop == std::string_view::npos) break;
        start = stop + 1;
    }
    if (found < numbers.size()) return std::nullopt;
    return numbers;
}

}  // namespace

int64_t days_from_civil(int32_t year_in, int32_t month_in, int32_t day_in) {
    int64_t year = year_in;
    int64_t month = month_in;
    const int64_t day = day_in;
    if (month <= 2) {
        year -= 1;
        month += 9;
    } else {
        month -= 3;
    }
    const int64_t era = floor_div(year, 400);
    const int64_t year_of_era = year - 400 * era;
    // The first term is the days before a March-based month: month 1 (April) gives 155 / 5 = 31,
    // month 2 gives 308 / 5 = 61. For 1970-01-01 the year is 1969 and the month 10, so day_of_year
    // is 306, day_of_era 135080, and 4 * 146097 + 135080 - 719468 = 0.
    const int64_t day_of_year = (153 * month + 2) / 5 + day - 1;
    const int64_t day_of_era = 365 * year_of_era + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return DAYS_PER_ERA * era + day_of_era - EPOCH_SHIFT;
}

CivilDate civil_from_days(int64_t days) {
    const int64_t z = days + EPOCH_SHIFT;
    const int64_t era = floor_div(z, DAYS_PER_ERA);
    const int64_t day_of_era = z - era * DAYS_PER_ERA;
    // The corrections take out the leap days before dividing by 365. On the era's last day,
    // 146096, they give (146096 - 100 + 4 - 1) / 365 = 399; without the last term it would be 400.
    const int64_t year_of_era =
        (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const int64_t shifted_month = (5 * day_of_year + 2) / 153;  // March is 0
    const int64_t day = day_of_year - (153 * shifted_month + 2) / 5 + 1;
    const int64_t month = shifted_month < 10 ? shifted_month + 3 : shifted_month - 9;
    // January and February belong to the March year that began before them, so the calendar year
    // is one higher.
    const int64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
    return {year, static_cast<uint32_t>(month), static_cast<uint32_t>(day)};
}

std::string utc_text_from_unix_seconds(uint64_t seconds) {
    // u64 seconds / 86,400 stays far below the range of int64_t.
    const CivilDate date = civil_from_days(static_cast<int64_t>(seconds / SECONDS_PER_DAY));
    const uint64_t rest = seconds % SECONDS_PER_DAY;
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", date.year, date.month, date.day,
                       rest / 3600, (rest % 3600) / 60, rest % 60);
}

uint64_t unix_seconds_at(std::chrono::system_clock::time_point now) {
    const auto since_epoch = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch());
    return since_epoch.count() < 0 ? 0 : static_cast<uint64_t>(since_epoch.count());
}

std::string iso8601_at(std::chrono::system_clock::time_point now) {
    return utc_text_from_unix_seconds(unix_seconds_at(now));
}

std::string iso8601_now() { return iso8601_at(std::chrono::system_clock::now()); }

std::string unix_timestamp_string_at(std::chrono::system_clock::time_point now) {
    return fmt::format("{}", unix_seconds_at(now));
}

std::string unix_timestamp_string() { return unix_timestamp_string_at(std::chrono::system_clock::now()); }

std::optional<uint64_t> parse_iso8601_utc_seconds(std::string_view text) {
    if (text.empty() || text.back() != 'Z') return std::nullopt;
    text.remove_suffix(1);
    const size_t t = text.find('T');
    if (t == std::string_view::npos) return std::nullopt;
    const auto date = three_numbers(text.substr(0, t), '-', false);
    // Only the time pieces are cut at a dot, so 12:30:45.9 counts as second 45 and the fraction is
    // dropped.
    const auto time = three_numbers(text.substr(t + 1), ':', true);
    if (!date || !time) return std::nullopt;
    const auto [year, month, day] = *date;
    const auto [hour, minute, second] = *time;
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 || minute < 0 ||
        minute > 59 || second < 0 || second > 60) {
        return std::nullopt;
    }
    // A second of 60 carries over: 1970-01-01T00:00:60Z gives 60, the same as 00:01:00.
    const int64_t total =
        days_from_civil(year, month, day) * SECONDS_PER_DAY + hour * 3600 + minute * 60 + second;
    if (total < 0) return std::nullopt;
    return static_cast<uint64_t>(total);
}

}  // namespace kestrova
