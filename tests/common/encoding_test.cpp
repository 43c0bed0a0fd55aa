/*
 * Checks the hex and base64 helpers against fixed pairs of bytes and text, and confirms that
 * malformed text decodes to std::nullopt rather than to partial bytes. Hex and URL-safe base64 are
 * tested in both directions, padded base64 as an encoder.
 */
#include "common/encoding.hpp"

#include <gtest/gtest.h>

namespace kestrova {
namespace {

std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Encoding, HexRoundTripAndRefusals) {
    const std::vector<uint8_t> bytes = {0x00, 0x0f, 0xa5, 0xff};
    EXPECT_EQ(hex_encode(bytes), "000fa5ff");
    EXPECT_EQ(hex_decode("000fa5ff"), bytes);
    EXPECT_EQ(hex_decode("000FA5FF"), bytes);
    EXPECT_EQ(hex_decode(""), std::vector<uint8_t>{});
    EXPECT_EQ(hex_decode("abc"), std::nullopt);
    EXPECT_EQ(hex_decode("0g"), std::nullopt);
    EXPECT_EQ(hex_decode(" 0a"), std::nullopt);
}

TEST(Encoding, Base64UrlWithoutPadding) {
    // RFC 4648 test vectors, padding dropped.
    const struct { std::string_view in, out; } cases[] = {
        {"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"foob", "Zm9vYg"},
        {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"},
        {"\xfb\xff\xbf", "-_-_"},  // the two URL-safe characters
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base64url_encode(c.in), c.out);
        EXPECT_EQ(base64url_decode(c.out), bytes_of(c.in));
    }
    // Thirty-two bytes are 256 bits: 42 characters of 6 bits each, and one more for the last 4
    // bits.
    EXPECT_EQ(base64url_encode(std::vector<uint8_t>(32, 0xAB)).size(), 43u);
    // "Zh" has a legal length and alphabet, but after its one byte the bits 0001 are left over
    // where "Zg" leaves zeros; accepting it would give the same byte two spellings.
    for (const std::string_view bad : {"Zg==", "Zm+v", "Zm/v", "Z", "Zh", "Zm9 v"}) {
        EXPECT_EQ(base64url_decode(bad), std::nullopt) << bad;
    }
}

TEST(Encoding, Base64WithPadding) {
    // RFC 4648 test vectors.
    const struct { std::string_view in, out; } cases[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
        {"\xfb\xff\xbf", "+/+/"},  // the two standard characters
    };
    for (const auto& c : cases) EXPECT_EQ(base64_encode(c.in), c.out);
}

}  // namespace
}  // namespace kestrova
