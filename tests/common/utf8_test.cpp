/*
 * Checks UTF-8 validation and lossy conversion over one table: valid text comes back unchanged,
 * and undecodable bytes become U+FFFD.
 */
#include "common/utf8.hpp"

#include <gtest/gtest.h>

namespace kestrova {
namespace {

TEST(Utf8, ValidityAndLossyDisplay) {
    // A truncated sequence becomes a single U+FFFD, while surrogate and overlong forms get one per
    // byte: ED A0 80 gives three, C0 AF two.
    const struct { std::string in; bool valid; std::string lossy; } cases[] = {
        {"plain", true, "plain"},
        {"Fotos \xC3\xA9t\xC3\xA9", true, "Fotos \xC3\xA9t\xC3\xA9"},
        {"a\xFF" "b", false, "a\xEF\xBF\xBD" "b"},
        {"a\xFF\xFE" "b", false, "a\xEF\xBF\xBD\xEF\xBF\xBD" "b"},
        {"\xE2\x82", false, "\xEF\xBF\xBD"},            // truncated three-byte sequence
        {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
        {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong
        {"\xF0\x9F\x93\xB7", true, "\xF0\x9F\x93\xB7"},   // camera emoji
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_valid_utf8(c.in), c.valid) << c.in;
        EXPECT_EQ(lossy_utf8(c.in), c.lossy) << c.in;
    }
}

}  // namespace
}  // namespace kestrova
