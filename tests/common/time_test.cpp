/*
 * Checks the conversion between calendar dates and days since 1970, the UTC text built on Unix
 * seconds, and the parser that reads such text back. Days may be negative and reach before year 0,
 * whereas clock readings stop at zero and the parser refuses earlier dates.
 */
#include "common/time.hpp"

#include <gtest/gtest.h>

namespace kestrova {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

TEST(DesktopTime, DaysFromCivil) {
    // A day past the end of its month counts on into the next, so 30 February 2024 equals 1 March.
    // The last two rows lie 61 days apart across the start of year 0, which has a 29 February.
    const struct { int32_t y, m, d; int64_t days; } cases[] = {
        {1970, 1, 1, 0}, {2000, 3, 1, 11017}, {1969, 12, 31, -1}, {2000, 2, 29, 11016},
        {2024, 2, 30, days_from_civil(2024, 3, 1)}, {1600, 3, 1, -135080}, {0, 3, 1, -719468},
        {-1, 12, 31, -719529},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(days_from_civil(c.y, c.m, c.d), c.days) << c.y << "-" << c.m << "-" << c.d;
    }
}

TEST(DesktopTime, CivilFromDaysInvertsDaysFromCivil) {
    // The range runs from before year 0 to past year 10000. A step of 997 days lands on changing
    // months and days without trying each date.
    for (int64_t days = -800'000; days <= 3'000'000; days += 997) {
        const CivilDate date = civil_from_days(days);
        ASSERT_EQ(days_from_civil(static_cast<int32_t>(date.year), static_cast<int32_t>(date.month),
                                  static_cast<int32_t>(date.day)),
                  days)
            << days;
    }
    EXPECT_EQ(civil_from_days(-1), (CivilDate{1969, 12, 31}));
    EXPECT_EQ(civil_from_days(11016), (CivilDate{2000, 2, 29}));
}

TEST(DesktopTime, ClockReadings) {
    EXPECT_EQ(iso8601_at(system_clock::time_point(seconds(-1))), "1970-01-01T00:00:00Z");
    EXPECT_EQ(iso8601_at(system_clock::time_point(std::chrono::milliseconds(-500))),
              "1970-01-01T00:00:00Z");
    EXPECT_EQ(unix_timestamp_string_at(system_clock::time_point(seconds(-86400))), "0");
    EXPECT_EQ(iso8601_at(system_clock::time_point(seconds(1714555800))), "2024-05-01T09:30:00Z");
    EXPECT_EQ(unix_timestamp_string_at(system_clock::time_point(std::chrono::milliseconds(1714555800999))),
              "1714555800");
    // Ten thousand years and beyond keep the plain form with a longer year.
    EXPECT_EQ(utc_text_from_unix_seconds(253402300800), "10000-01-01T00:00:00Z");

    // The current time goes through text and back, then is compared with a second clock reading;
    // the 5 seconds allow for time passing between them.
    const auto now = parse_iso8601_utc_seconds(iso8601_now());
    ASSERT_TRUE(now);
    EXPECT_NEAR(static_cast<double>(*now), std::stod(unix_timestamp_string()), 5);
}

TEST(DesktopTime, ParseUtcSeconds) {
    const uint64_t new_year_2024 = 1704067200;
    // Fields are checked against fixed ranges, not the length of the month: day 30 in February
    // rolls over to 1 March, but day 32 fails. Second 60 is accepted and equals the next midnight,
    // 1483228800, while 61 fails. A fraction is dropped, even an empty one.
    const struct { std::string_view in; std::optional<uint64_t> out; } cases[] = {
        {"1970-01-01T00:00:00Z", 0},
        {"2024-01-01T00:00:00Z", new_year_2024},
        {"2024-01-01T00:00:00.123Z", new_year_2024},
        {"2024-01-01T00:00:00.Z", new_year_2024},
        {"2024-02-30T12:00:00Z", parse_iso8601_utc_seconds("2024-03-01T12:00:00Z")},
        {"2016-12-31T23:59:60Z", 1483228800},
        {"+2024-+01-01T00:00:+00Z", new_year_2024},  // a leading + is a sign
        {"2024--01-01Tx:00:00:00Z", new_year_2024},  // pieces that are no number are skipped
        {"2024-01-01T24:00:00Z", std::nullopt},
        {"2024-01-01T00:60:00Z", std::nullopt},
        {"2024-01-01T00:00:61Z", std::nullopt},
        {"2024-13-01T00:00:00Z", std::nullopt},
        {"2024-01-32T00:00:00Z", std::nullopt},
        {"2024-01-00T00:00:00Z", std::nullopt},
        {"2024-01-01T-1:00:00Z", std::nullopt},
        {"2024-01-01T00:00:00", std::nullopt},
        {"2024-01-01t00:00:00Z", std::nullopt},
        {"2024-01-01T00:00:00z", std::nullopt},
        {"2024-01-01 00:00:00Z", std::nullopt},
        {"1969-12-31T23:59:59Z", std::nullopt},
        {"2024-01-01-05T00:00:00Z", std::nullopt},
        {"2024-01T00:00:00Z", std::nullopt},
        {"2024-01-01T00:00Z", std::nullopt},
        {"2024-01-01T00:00:00:00Z", std::nullopt},
        {"2024-01-01T00:00:00ZZ", std::nullopt},
        {"2147483648-01-01T00:00:00Z", std::nullopt},  // not a 32-bit number: too few left
        {"2147483647-12-31T23:59:59Z", 67767976233532799},
        {"", std::nullopt},
        {"Z", std::nullopt},
    };
    // Skipped pieces do not count, yet three must remain on each side of the T: "2024--01-01"
    // loses its empty piece and passes, while a year of 2147483648 is dropped and leaves two.
    for (const auto& c : cases) {
        EXPECT_EQ(parse_iso8601_utc_seconds(c.in), c.out) << c.in;
    }
}

}  // namespace
}  // namespace kestrova
