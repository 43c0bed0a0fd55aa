/*
 * Checks generated IDs and tokens by their shape, token hashing by a known digest, and the
 * cleaning of identifiers that come from outside. Replacing the random source for the length of a
 * scope makes the output predictable or forces the failure path.
 */
#include "common/identifiers.hpp"

#include <cstring>
#include <regex>

#include <gtest/gtest.h>

#include "common/protocol_constants.hpp"
#include "common/secure_random.hpp"

namespace kestrova::native_receiver {
namespace {

bool failing_source(std::span<uint8_t>) { return false; }

bool zero_source(std::span<uint8_t> out) {
    std::memset(out.data(), 0, out.size());
    return true;
}

TEST(Identifiers, RandomIdHasPrefixAnd32HexDigits) {
    const auto id = secure_random_id("upload");
    ASSERT_TRUE(id) << id.error();
    EXPECT_TRUE(std::regex_match(*id, std::regex("upload-[0-9a-f]{32}"))) << *id;
    EXPECT_NE(*id, *secure_random_id("upload"));

    // Installed after the uniqueness check, because two IDs drawn from zeros would be equal.
    const ScopedSecureRandomSource zeros(zero_source);
    EXPECT_EQ(secure_random_id("upload"), "upload-00000000000000000000000000000000");
}

TEST(Identifiers, TokenIs47CharactersAndHashIs64Hex) {
    const auto token = random_token();
    ASSERT_TRUE(token) << token.error();
    // Four characters of prefix plus 43 of unpadded base64url, the length that 32 bytes encode to.
    EXPECT_EQ(token->size(), 47u);
    EXPECT_TRUE(token->starts_with(BEARER_TOKEN_PREFIX));
    EXPECT_TRUE(std::regex_match(*token, std::regex("ks2-[A-Za-z0-9_-]{43}"))) << *token;

    const std::string hash = token_hash(*token);
    EXPECT_TRUE(std::regex_match(hash, std::regex("[0-9a-f]{64}"))) << hash;
    // The well-known SHA-256 digest of "abc" ties the hash to that algorithm, so stored hashes
    // would stop matching if it changed.
    EXPECT_EQ(token_hash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Identifiers, FailingRandomSourceIsReported) {
    const ScopedSecureRandomSource failing(failing_source);
    EXPECT_EQ(random_token(), fail("system secure random source is unavailable"));
    EXPECT_EQ(secure_random_id("receiver"), fail("system secure random source is unavailable"));
}

TEST(Identifiers, SafeIdentifierAcceptsOnlyTheSafeForm) {
    // The limit of 500 applies after trimming: the padded entry is 502 bytes long and passes,
    // while 501 letters are refused. Unicode spaces such as U+00A0 and U+3000 are trimmed at the
    // ends, but an inner space makes the value invalid.
    const std::string max(500, 'a');
    const struct { std::string in; std::optional<std::string> out; } cases[] = {
        {"  iPhone-15_Pro.2 \xC2\xA0", "iPhone-15_Pro.2"},
        {max, max},
        {" " + max + " ", max},
        {"", std::nullopt},
        {" \t\xE3\x80\x80", std::nullopt},
        {max + "a", std::nullopt},
        {"my phone", std::nullopt},
        {"a/b", std::nullopt},
        {"..\\x", std::nullopt},
        {"caf\xC3\xA9", std::nullopt},
        {"\xE2\x80\x8Bid", std::nullopt},  // zero-width space is not trimmed
        {std::string("a\0b", 3), std::nullopt},
    };
    for (const auto& c : cases) {
        const auto result = safe_identifier(c.in, "upload_id");
        if (c.out) {
            ASSERT_TRUE(result) << c.in;
            EXPECT_EQ(*result, *c.out);
        } else {
            ASSERT_FALSE(result) << c.in;
            EXPECT_EQ(result.error(), (HttpError{400, "upload_id is invalid", std::nullopt}));
        }
    }
}

}  // namespace
}  // namespace kestrova::native_receiver
