/*
 * Checks how a six-digit code is made from a 32-bit random value: values from 4,294,000,000 up are
 * drawn again, the rest is reduced modulo 1,000,000 and padded with zeros, and a code equal to the
 * current one is drawn again. A scripted source fixes the values and counts the draws, and the
 * last test uses the system's own source.
 */
#include "native_receiver/core/pairing_code.hpp"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/secure_random.hpp"

namespace kestrova::native_receiver {
namespace {

// A scripted random source: each draw hands out the next value in machine byte order; when
// the script runs out, the source fails.
std::vector<uint32_t> script;
// Both the index of the next scripted value and the number of draws the tests check.
std::size_t draws = 0;

// Requests of any size but four bytes fail, so the tests also pin how much each draw asks for.
bool scripted_source(std::span<uint8_t> out) {
    if (out.size() != sizeof(uint32_t) || draws >= script.size()) return false;
    std::memcpy(out.data(), &script[draws++], sizeof(uint32_t));
    return true;
}

// The script is global, so one instance at a time may be in use. Constructing it restarts the
// count.
struct Scripted {
    explicit Scripted(std::vector<uint32_t> values) : source(scripted_source) {
        script = std::move(values);
        draws = 0;
    }
    ScopedSecureRandomSource source;
};

// 4,294,000,000 is the largest multiple of 1,000,000 within 32 bits. Taking values beyond it would
// make codes below 967,296 slightly more likely.
TEST(NewPairingCode, DrawsAgainAboveTheLimitAndWhenEqualToTheCurrentCode) {
    const struct {
        const char* current;
        std::vector<uint32_t> values;
        const char* expected;
        std::size_t draws;
    } cases[] = {
        {"", {4'293'999'999U}, "999999", 1},
        {"", {4'294'000'000U, 4'294'967'295U, 7'654'321U}, "654321", 3},
        {"", {123U}, "000123", 1},
        {"", {0U}, "000000", 1},
        // The same value twice, and one with the same remainder, are both refused.
        {"000123", {123U, 1'000'123U, 4'294'000'123U, 5U}, "000005", 4},
    };
    for (const auto& c : cases) {
        Scripted scripted(c.values);
        const auto code = new_pairing_code(c.current);
        ASSERT_TRUE(code.has_value()) << c.expected << ": " << code.error();
        EXPECT_EQ(*code, c.expected);
        EXPECT_EQ(draws, c.draws) << c.expected;
    }
}

// The source fails at the first draw, after a value above the limit, and after two draws equal to
// the current code. Each time an error has to come back instead of a code.
TEST(NewPairingCode, ReportsAFailingSourceAlsoAfterRedraws) {
    for (const auto& values : {std::vector<uint32_t>{}, std::vector<uint32_t>{4'294'500'000U},
                               std::vector<uint32_t>{42U, 42U}}) {
        Scripted scripted(values);
        const auto code = new_pairing_code("000042");
        ASSERT_FALSE(code.has_value()) << *code;
        EXPECT_EQ(code.error(), "system secure random source is unavailable");
    }
}

TEST(NewPairingCode, SystemSourceGivesSixDigitsDifferentFromTheCurrentCode) {
    std::string current = "000000";
    for (int i = 0; i < 50; ++i) {
        const auto code = new_pairing_code(current);
        ASSERT_TRUE(code.has_value()) << code.error();
        ASSERT_EQ(code->size(), 6u);
        EXPECT_EQ(code->find_first_not_of("0123456789"), std::string::npos) << *code;
        EXPECT_NE(*code, current);
        current = *code;
    }
}

}  // namespace
}  // namespace kestrova::native_receiver
