/*
 * Checks that texts and receiver times survive being packed into smaller forms and still compare
 * as the plain texts do. A table of texts is tested pair by pair, so two texts kept in different
 * forms are compared with each other too. Receiver times are packed only in one fixed layout, and
 * near misses have to be refused.
 */
#include "native_receiver/core/packed_text.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "native_receiver/core/candidate_set.hpp"

namespace kestrova::native_receiver {
namespace {

using namespace std::string_literals;

// Every form a text can pack to, and the texts around their edges.
const std::vector<std::string> TEXTS = {
    "",
    "r-10",
    "r-2",
    "a\0b"s,
    "22 bytes exactly here.",
    "23 bytes exactly here..",
    "ab\xc3\xa9",
    "\xff\xfe high bytes that go to the heap form",
    "8F3B2C1D-1234-4ABC-9DEF-0123456789AB/L0/001-photo",
    "8F3B2C1D-1234-4ABC-9DEF-0123456789AB/L0/001-pairedVideo",
    "8F3B2C1D-1234-4ABC-9DEF-0123456789AC/L0/001-photo",
    "8F3B2C1D-1234-4ABC-9DEF-0123456789AB/L0/001",
    "8F3B2C1D-1234-4ABC-9DEF-0123456789AB",
    "8f3b2c1d-1234-4abc-9def-0123456789ab",
    "8f3b2c1d-1234-4abc-9def-0123456789ab/L0/001-photo",
    "8F3B2C1D-1234-4abc-9DEF-0123456789AB/L0/001-photo",  // mixed case: not a UUID form
    "12345678-1234-1234-1234-123456789012",                // digits only
    "12345678-1234-1234-1234-123456789012-photo",
    "8F3B2C1D_1234-4ABC-9DEF-0123456789AB/L0/001-photo",  // no dash where one belongs
    "8G3B2C1D-1234-4ABC-9DEF-0123456789AB/L0/001-photo",  // not hex
    "8F3B2C1D-1234-4ABC-9DEF-0123456789AB/an ending far too long to be shared as one",
    "/backup/2024/05/IMG_0001.HEIC",
    "/backup/2024/05/IMG_0002.HEIC",
    "/backup/2024/06/IMG_0001.HEIC",
    "/backup/2024/05/a name much longer than twenty bytes.HEIC",
    "/backup/2024/05/",
    "no folder but longer than twenty-two bytes",
};

// Each pair is met in both directions, and each text also meets itself, so an ordering that holds
// one way only would fail.
TEST(PackedText, KeepsEveryTextAndOrdersAndComparesAsTheTextDoes) {
    for (const std::string& a : TEXTS) {
        const PackedText packed(a);
        EXPECT_EQ(packed.text(), a);
        // size() is the length of the text in bytes, whatever form holds it.
        EXPECT_EQ(packed.size(), a.size()) << a;
        const PackedText copy = packed;
        EXPECT_EQ(copy, packed) << a;
        // The hash has to depend on the text alone: a copy and a text packed anew must agree, or
        // lookups in hash containers would miss.
        EXPECT_EQ(copy.hash(), PackedText(a).hash()) << a;
        for (const std::string& b : TEXTS) {
            const PackedText other(b);
            EXPECT_EQ(packed == other, a == b) << a << " | " << b;
            // std::string compares bytes as unsigned values, so "\xff" sorts after ASCII, and
            // "r-10" comes before "r-2". The packed order has to reproduce both.
            EXPECT_EQ(packed <=> other, a <=> b) << a << " | " << b;
        }
    }
}

// The target already holds a text at each assignment, so the old one must give way completely,
// also when the new text is of another length and form.
TEST(PackedText, MovesAndAssignsWithoutLosingTheText) {
    PackedText heap("\xff\xfe high bytes that go to the heap form");
    PackedText moved = std::move(heap);
    EXPECT_EQ(moved.text(), "\xff\xfe high bytes that go to the heap form");
    moved = PackedText("r-1");
    EXPECT_EQ(moved.text(), "r-1");
    PackedText other("/backup/2024/05/a name much longer than twenty bytes.HEIC");
    moved = other;
    EXPECT_EQ(moved, other);
    moved = moved;  // NOLINT: self-assignment keeps the text
    EXPECT_EQ(moved.text(), "/backup/2024/05/a name much longer than twenty bytes.HEIC");
}

// Digits in the right places are enough: month 99 packs and comes back unchanged. With a fixed
// width and digits in falling weight, numeric order and text order agree.
TEST(PackedReceiverTime, PacksOnlyTheReceiverFormAndKeepsItsOrder) {
    const std::vector<std::string> packable = {"1970-01-01T00:00:00Z", "2024-05-01T10:00:09Z",
                                               "2024-05-01T10:00:10Z", "2024-12-31T23:59:59Z",
                                               "9999-99-99T99:99:99Z"};
    for (const std::string& text : packable) {
        const auto packed = packed_receiver_time(text);
        ASSERT_TRUE(packed) << text;
        EXPECT_EQ(receiver_time_text(*packed), text);
        for (const std::string& other : packable) EXPECT_EQ(*packed <=> *packed_receiver_time(other), text <=> other);
    }
    // Each near miss breaks the layout in one place, such as a missing Z, a fraction, an offset,
    // or the letter O for a zero.
    for (const char* odd : {"", "2024-05-01T10:00:09", "2024-05-01T10:00:09.5Z", "2024-05-01T10:00:09+00:00",
                            "2024-05-01 10:00:09Z", "2024-05-01T10:00:09z", "2024-O5-01T10:00:09Z", "later"}) {
        EXPECT_FALSE(packed_receiver_time(odd)) << odd;
    }
}

}  // namespace
}  // namespace kestrova::native_receiver
