/*
 * Checks how Unix seconds, clock readings and file times become UTC text, and how year and month
 * are taken from user text for storage folders. Clock readings before 1970 are raised to zero,
 * while file times before 1970 give no text at all. The parsers answer nullopt for bad input, but
 * the archive rule falls back to a default.
 */
#include "common/receiver_time.hpp"

#include <gtest/gtest.h>

namespace kestrova::native_receiver {
namespace {

using std::chrono::milliseconds;
using std::chrono::system_clock;

TEST(ReceiverTime, UtcTextOfUnixSeconds) {
    // The leap rule shows at both century years: 2000 has a 29 February, while in 2100 one second
    // after 28 February 23:59:59 is already 1 March. The largest input must not overflow and gives
    // a twelve-digit year.
    const struct { uint64_t secs; std::string_view text; } cases[] = {
        {0, "1970-01-01T00:00:00Z"},
        {951782400, "2000-02-29T00:00:00Z"},
        {4107542399, "2100-02-28T23:59:59Z"},
        {4107542400, "2100-03-01T00:00:00Z"},
        {1714555800, "2024-05-01T09:30:00Z"},
        {UINT64_MAX, "584554051223-11-09T07:00:15Z"},
    };
    for (const auto& c : cases) EXPECT_EQ(iso8601_from_unix(c.secs), c.text) << c.secs;
}

TEST(ReceiverTime, ClockReadingsCutFractionsAndFloorAt1970) {
    // This is 09:30:59.999, so rounding instead of cutting would give 09:31:00.
    const system_clock::time_point almost(milliseconds(1714555859999));
    EXPECT_EQ(iso8601_at(almost), "2024-05-01T09:30:59Z");
    EXPECT_EQ(secs_at(almost), 1714555859u);
    EXPECT_EQ(millis_at(almost), 1714555859999u);

    const system_clock::time_point before(milliseconds(-1));
    EXPECT_EQ(secs_at(before), 0u);
    EXPECT_EQ(millis_at(before), 0u);
    EXPECT_EQ(iso8601_at(before), "1970-01-01T00:00:00Z");

    // The two clock readings are separate, so a second may turn over between them; the minus one
    // allows for that.
    EXPECT_GE(now_millis() / 1000, now_secs() - 1);
    EXPECT_EQ(iso8601_now().size(), 20u);
}

TEST(ReceiverTime, FileTimes) {
    EXPECT_EQ(system_time_to_iso8601(1714555859, 999'999'999), "2024-05-01T09:30:59Z");
    EXPECT_EQ(system_time_to_iso8601(0, 0), "1970-01-01T00:00:00Z");
    EXPECT_EQ(system_time_to_iso8601(-1, 500'000'000), std::nullopt);  // 0.5 s before 1970
    EXPECT_EQ(system_time_to_iso8601(timespec{951782400, 1}), "2000-02-29T00:00:00Z");

    // The same half second is cut off after 1970, but 500 ms before 1970 yields nullopt rather
    // than the zero that secs_at gives.
    const auto file_time = std::chrono::file_clock::from_sys(system_clock::time_point(milliseconds(951782400500)));
    EXPECT_EQ(system_time_to_iso8601(file_time), "2000-02-29T00:00:00Z");
    const auto early = std::chrono::file_clock::from_sys(system_clock::time_point(milliseconds(-500)));
    EXPECT_EQ(system_time_to_iso8601(early), std::nullopt);
}

TEST(ReceiverTime, ParseYearMonth) {
    using P = StorageDateParts;
    // Unicode spaces such as U+00A0 and U+3000 are trimmed as well. After trimming, the year needs
    // exactly four digits and the month two, from 01 to 12, so "5" fails for its length and "+5"
    // for its sign.
    const struct { std::optional<std::string_view> y, m; std::optional<P> out; } cases[] = {
        {" 2024 ", "05", P{"2024", "05"}},
        {"\xC2\xA0" "2024", "12\xE3\x80\x80", P{"2024", "12"}},
        {" 2024 ", "5", std::nullopt},
        {"2024", "13", std::nullopt},
        {"2024", "00", std::nullopt},
        {"24", "05", std::nullopt},
        {"20245", "05", std::nullopt},
        {"2O24", "05", std::nullopt},
        {"2024", "+5", std::nullopt},
        {std::nullopt, "05", std::nullopt},
        {"2024", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_year_month(c.y, c.m), c.out) << c.y.value_or("-");
}

TEST(ReceiverTime, ParseIso8601YearMonth) {
    using P = StorageDateParts;
    // Only the first seven bytes after trimming count: "2024-05anything" passes and even an
    // invalid byte further on does no harm. In the é case that letter takes two bytes where the
    // last digit of the year belongs.
    const struct { std::optional<std::string_view> in; std::optional<P> out; } cases[] = {
        {"2024-05", P{"2024", "05"}},
        {"  2024-05-01T09:30:00Z ", P{"2024", "05"}},
        {"2024-05anything", P{"2024", "05"}},
        {"2024-12-\xFF", P{"2024", "12"}},
        {"2024-5-01", std::nullopt},
        {"2024/05/01", std::nullopt},
        {"202\xC3\xA9-05", std::nullopt},
        {"2024-13-01", std::nullopt},
        {"2024-00-01", std::nullopt},
        {"2024-0", std::nullopt},
        {"", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_iso8601_year_month(c.in), c.out) << c.in.value_or("-");
}

TEST(ReceiverTime, ArchiveRuleAndPattern) {
    // Case and outer spaces are ignored, and unknown text becomes yyyy-mm. "yyyy/mm" is such
    // unknown text too; it ends at the same rule only through the fallback.
    const struct { std::string_view in, rule, pattern; } cases[] = {
        {" YYYY\t", "yyyy", "YYYY"},
        {"FLAT", "flat", "."},
        {"flat", "flat", "."},
        {"yyyy-mm", "yyyy-mm", "YYYY/MM"},
        {"YYYY-MM", "yyyy-mm", "YYYY/MM"},
        {"year", "yyyy-mm", "YYYY/MM"},
        {"yyyy/mm", "yyyy-mm", "YYYY/MM"},
        {"", "yyyy-mm", "YYYY/MM"},
        {"fla t", "yyyy-mm", "YYYY/MM"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(normalize_archive_rule(c.in), c.rule) << c.in;
        EXPECT_EQ(storage_path_pattern(c.in), c.pattern) << c.in;
    }
}

}  // namespace
}  // namespace kestrova::native_receiver
