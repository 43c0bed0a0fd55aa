/*
 * Turns clock readings and file times into Unix counts or UTC text, and checks the year, month and
 * archive rule that choose a folder. The now functions read the system clock and pass it to their
 * _at forms. The file time overloads all end in the one taking seconds, where a time before 1970
 * gives nothing. The two parsers trim first, test the length before they index, and return the
 * digits as written.
 */
#include "common/receiver_time.hpp"

#include "common/text.hpp"
#include "common/time.hpp"

namespace kestrova::native_receiver {
namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// An empty text passes, so callers must settle the length themselves.
bool all_ascii_digits(std::string_view text) {
    for (const char c : text) {
        if (!is_ascii_digit(c)) return false;
    }
    return true;
}

// Two ASCII digits known to be digits.
bool is_month_value(std::string_view two_digits) {
    const int value = (two_digits[0] - '0') * 10 + (two_digits[1] - '0');
    return value >= 1 && value <= 12;
}

}  // namespace

uint64_t secs_at(std::chrono::system_clock::time_point now) { return unix_seconds_at(now); }

uint64_t millis_at(std::chrono::system_clock::time_point now) {
    const auto since_epoch = std::chrono::floor<std::chrono::milliseconds>(now.time_since_epoch());
    return since_epoch.count() < 0 ? 0 : static_cast<uint64_t>(since_epoch.count());
}

uint64_t now_secs() { return secs_at(std::chrono::system_clock::now()); }

uint64_t now_millis() { return millis_at(std::chrono::system_clock::now()); }

std::string iso8601_at(std::chrono::system_clock::time_point now) {
    return utc_text_from_unix_seconds(secs_at(now));
}

std::string iso8601_now() { return iso8601_at(std::chrono::system_clock::now()); }

std::string iso8601_from_unix(uint64_t seconds) { return utc_text_from_unix_seconds(seconds); }

std::optional<std::string> system_time_to_iso8601(int64_t seconds, uint32_t /*nanoseconds*/) {
    // The fraction is cut off, so only the whole seconds decide.
    if (seconds < 0) return std::nullopt;
    return utc_text_from_unix_seconds(static_cast<uint64_t>(seconds));
}

std::optional<std::string> system_time_to_iso8601(const struct timespec& time) {
    return system_time_to_iso8601(static_cast<int64_t>(time.tv_sec), static_cast<uint32_t>(time.tv_nsec));
}

std::optional<std::string> system_time_to_iso8601(std::filesystem::file_time_type time) {
    const auto system = std::chrono::file_clock::to_sys(time);
    // floor rounds towards the past: half a second before 1970 becomes -1 and gives nothing, where
    // a plain cast would cut it to 0 and yield the first second of 1970.
    const auto seconds = std::chrono::floor<std::chrono::seconds>(system.time_since_epoch());
    return system_time_to_iso8601(static_cast<int64_t>(seconds.count()), 0);
}

std::optional<StorageDateParts> parse_year_month(std::optional<std::string_view> year,
                                                 std::optional<std::string_view> month) {
    if (!year || !month) return std::nullopt;
    const std::string_view y = trim(*year);
    const std::string_view m = trim(*month);
    if (y.size() != 4 || !all_ascii_digits(y)) return std::nullopt;
    if (m.size() != 2 || !all_ascii_digits(m)) return std::nullopt;
    if (!is_month_value(m)) return std::nullopt;
    return StorageDateParts{std::string(y), std::string(m)};
}

std::optional<StorageDateParts> parse_iso8601_year_month(std::optional<std::string_view> text) {
    if (!text) return std::nullopt;
    const std::string_view t = trim(*text);
    // Seven characters make the fixed positions below valid. 2024-07-15 gives 2024 and 07, while
    // 2024-7-15 takes "7-" as the month and is refused.
    if (t.size() < 7) return std::nullopt;
    const std::string_view y = t.substr(0, 4);
    const std::string_view m = t.substr(5, 2);
    if (!all_ascii_digits(y) || t[4] != '-' || !all_ascii_digits(m)) return std::nullopt;
    if (!is_month_value(m)) return std::nullopt;
    return StorageDateParts{std::string(y), std::string(m)};
}

std::string_view normalize_archive_rule(std::string_view rule) {
    // Each return hands out a literal, since lowered dies with this call and a view into it would
    // dangle.
    const std::string lowered = ascii_lowercase(trim(rule));
    if (lowered == "yyyy") return "yyyy";
    if (lowered == "flat") return "flat";
    return "yyyy-mm";
}

std::string_view storage_path_pattern(std::string_view archive_rule) {
    // Normalizing first lets the comparisons below be exact, and an unknown or empty rule ends up
    // as YYYY/MM.
    const std::string_view rule = normalize_archive_rule(archive_rule);
    if (rule == "yyyy") return "YYYY";
    if (rule == "flat") return ".";
    return "YYYY/MM";
}

}  // namespace kestrova::native_receiver
