#include "common/json_writer.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace kestrova {
namespace {

std::string dumped(const std::string& text) {
    return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string literal(const std::string& text) {
    std::string out;
    json::append_string_literal(out, text);
    return out;
}

// Answers written as text must equal the dump of the untyped value they replace, whose stray
// bytes nlohmann's replacing handler turns into U+FFFD: escapes and replacements alike.
TEST(JsonWriter, StringLiteralsAreWhatTheUntypedDumpWrites) {
    std::vector<std::string> texts{"",
                                   "plain",
                                   "q\"b\\s/",
                                   std::string("\0\x01\x08\x09\x0a\x0b\x0c\x0d\x1f\x20\x7f", 11),
                                   "Z\xc3\xbcrich \xe6\x9d\xb1\xe4\xba\xac \xf0\x9f\x98\x80",
                                   "\xff", "\xfe\xff", "\x80", "\xbf\x80",
                                   "\xc0\xaf", "\xc1\xbf", "\xc2", "\xc2\x41",
                                   "\xe0\x80\xaf", "\xe0\x9f\xbf", "\xe2\x82", "\xe2\x82\x41", "\xe2\x41\x82",
                                   "\xed\xa0\x80", "\xed\xbf\xbf", "\xee\x80\x80",
                                   "\xf0\x80\x80\x80", "\xf0\x8f\xbf\xbf", "\xf0\x9f\x98", "\xf0\x9f\x98\x41",
                                   "\xf4\x8f\xbf\xbf", "\xf4\x90\x80\x80", "\xf5\x80\x80\x80", "\xf8\x88\x80\x80\x80",
                                   "a\xe2\x82\"\\\n\xff" "b"};
    std::mt19937 random(19);
    const std::string alphabet = std::string("a\"\\\n\x01\x7f", 6);
    for (int i = 0; i < 5000; ++i) {
        std::string text;
        const int length = static_cast<int>(random() % 12);
        for (int k = 0; k < length; ++k) {
            const unsigned pick = random() % 4;
            text += pick == 0 ? alphabet[random() % alphabet.size()] : static_cast<char>(0x80 + random() % 0x80);
        }
        texts.push_back(text);
    }
    for (const std::string& text : texts) {
        std::string bytes;
        for (const char c : text) bytes += fmt::format("{:02x} ", static_cast<unsigned char>(c));
        EXPECT_EQ(literal(text), dumped(text)) << bytes;
    }
}

// The word-at-a-time scan must stop at exactly the first byte outside the plain run, for every
// byte value at every place within and across words.
TEST(JsonWriter, PlainRunEndsAtTheFirstByteThatNeedsALook) {
    for (int value = 0; value < 256; ++value) {
        const char c = static_cast<char>(value);
        const bool plain = value >= 0x20 && value < 0x80 && c != '"' && c != '\\';
        for (std::size_t at = 0; at < 18; ++at) {
            const std::string text = std::string(at, 'a') + c + std::string(9, 'b');
            EXPECT_EQ(json::plain_run_length(text), plain ? text.size() : at) << value << " at " << at;
        }
    }
}

// The pretty layout at every nesting: empty and filled containers, keys, every value kind.
TEST(JsonWriter, PrettyValuesAreThePrettyDump) {
    const std::vector<nlohmann::json> values{
        nlohmann::json::object(),
        nlohmann::json::array(),
        nlohmann::json::parse(R"({"a":[],"b":{},"c":[1,-2,2.5,-0.0,1e300,null,true,"x"],"d":{"e":{"f":[[],[{}]]}}})"),
        nlohmann::json::parse(R"([[1],{"k":"v"},[],18446744073709551615,-9223372036854775808])"),
        nlohmann::json("\xff text"),
        nlohmann::json(0.1)};
    for (const nlohmann::json& value : values) {
        json::Writer writer(json::Style::pretty);
        writer.value(value);
        EXPECT_EQ(writer.take(), value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace)) << value.dump();
    }
}

}  // namespace
}  // namespace kestrova
