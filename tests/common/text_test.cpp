/*
 * Checks the text helpers for trimming, ASCII case and path display, then arithmetic that stops at
 * the limits instead of wrapping. The text helpers work on UTF-8 bytes that may be invalid:
 * trimming and case folding leave such bytes as they are, while path display replaces them.
 */
#include "common/text.hpp"

#include <gtest/gtest.h>

#include "common/saturating.hpp"

namespace kestrova {
namespace {

TEST(Text, TrimsUnicodeWhiteSpaceOnly) {
    // Each row holds the input, then the results of trimming both sides, the start only and the
    // end only. The lone \xC2 is the first byte of U+00A0 without its second, so it must not pass
    // for a space.
    const struct { std::string in, both, start, end; } cases[] = {
        {"  id \t\r\n", "id", "id \t\r\n", "  id"},
        {"\xC2\xA0id\xC2\xA0", "id", "id\xC2\xA0", "\xC2\xA0id"},                   // U+00A0
        {"\xE3\x80\x80id\xE3\x80\x80", "id", "id\xE3\x80\x80", "\xE3\x80\x80id"},   // U+3000
        {"\xC2\x85id\xC2\x85", "id", "id\xC2\x85", "\xC2\x85id"},                   // U+0085
        {"\xE2\x80\xA8id\xE2\x80\xA9", "id", "id\xE2\x80\xA9", "\xE2\x80\xA8id"},   // U+2028, U+2029
        // U+200B and U+FEFF are not White_Space and stay.
        {"\xE2\x80\x8Bid\xE2\x80\x8B", "\xE2\x80\x8Bid\xE2\x80\x8B", "\xE2\x80\x8Bid\xE2\x80\x8B",
         "\xE2\x80\x8Bid\xE2\x80\x8B"},
        {"\xEF\xBB\xBFid ", "\xEF\xBB\xBFid", "\xEF\xBB\xBFid ", "\xEF\xBB\xBFid"},
        {" a b ", "a b", "a b ", " a b"},
        {" \xC2\xA0\xE3\x80\x80 ", "", "", ""},
        {"", "", "", ""},
        // Invalid bytes are not space: trimming stops at them and keeps them.
        {" \xFF ", "\xFF", "\xFF ", " \xFF"},
        {" \xC2", "\xC2", "\xC2", " \xC2"},
        {"\x80 ", "\x80", "\x80 ", "\x80"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(trim(c.in), c.both) << c.in;
        EXPECT_EQ(trim_start(c.in), c.start) << c.in;
        EXPECT_EQ(trim_end(c.in), c.end) << c.in;
    }
}

TEST(Text, AsciiCaseLeavesOtherBytesAlone) {
    EXPECT_EQ(ascii_lowercase("YYYY-MM \xC3\x89t\xC3\xA9 Z"), "yyyy-mm \xC3\x89t\xC3\xA9 z");
    EXPECT_TRUE(eq_ignore_ascii_case("Desktop-UI", "desktop-ui"));
    // No trimming happens here: the extra space alone makes the texts differ.
    EXPECT_FALSE(eq_ignore_ascii_case("desktop-ui ", "desktop-ui"));
    EXPECT_FALSE(eq_ignore_ascii_case("\xC3\x89", "\xC3\xA9"));  // only ASCII folds
}

TEST(Text, DisplayPathReplacesInvalidBytes) {
    // The lone \xFF becomes U+FFFD, written EF BF BD, while the valid é bytes pass through.
    EXPECT_EQ(display_path("/media/Fotos \xC3\xA9t\xC3\xA9/a\xFF.jpg"),
              "/media/Fotos \xC3\xA9t\xC3\xA9/a\xEF\xBF\xBD.jpg");
}

TEST(Saturating, StopsAtTheEnds) {
    constexpr uint64_t max = UINT64_MAX;
    // Being a static_assert, this also requires the function to work at compile time.
    static_assert(saturating_add(max - 1, 1) == max);
    // Plain unsigned addition would wrap round to 3 here.
    EXPECT_EQ(saturating_add(max - 1, 5), max);
    EXPECT_EQ(saturating_add(2, 3), 5u);
    EXPECT_EQ(saturating_sub(3, 5), 0u);
    EXPECT_EQ(saturating_sub(5, 3), 2u);
}

}  // namespace
}  // namespace kestrova
