// The keyed digests of a pairing request: what makes two requests the same, and a body nested
// far deeper than any call stack would allow.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "native_receiver/pairing/pairing_digest.hpp"

namespace kestrova::native_receiver::pairing {
namespace {

using nlohmann::json;

TEST(PairingDigest, FramingKeepsDifferentRequestsApart) {
    const auto digest = [](const json& value) { return pairing_request_digest("key", value); };
    // The same value whatever the order its keys were written in.
    EXPECT_EQ(digest(json::parse(R"({"a": 1, "b": [true, null]})")),
              digest(json::parse(R"({"b": [true, null], "a": 1})")));
    const std::pair<const char*, const char*> different[] = {
        {R"({"a": "bc"})", R"({"ab": "c"})"},
        {R"(["a", "b"])", R"(["ab"])"},
        {R"([[], []])", R"([[[]]])"},
        {R"({"a": 1})", R"({"a": "1"})"},
        {R"({"a": 1})", R"({"a": 1.5})"},
        {R"({"a": true})", R"({"a": false})"},
        {R"({"a": null})", R"({"a": {}})"},
        {R"({})", R"([])"},
    };
    for (const auto& [left, right] : different) {
        EXPECT_NE(digest(json::parse(left)), digest(json::parse(right))) << left;
    }

    EXPECT_NE(pairing_request_digest("key", json::object()), pairing_request_digest("other", json::object()));
    EXPECT_NE(pairing_code_digest("key", "123456"), pairing_code_digest("key", "123457"));
    EXPECT_NE(pairing_code_digest("key", "123456"), pairing_code_digest("other", "123456"));
    const std::string hex = pairing_code_digest("key", "123456");
    EXPECT_EQ(hex.size(), 64u);
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
}

// The reader limits bodies to 128 levels; the digest itself must not depend on that.
TEST(PairingDigest, DeepNestingDoesNotRecurse) {
    json deep = json::array();
    for (int level = 0; level < 200'000; ++level) {
        json outer = json::array();
        outer.push_back(std::move(deep));
        deep = std::move(outer);
    }
    json shallow = json::array({json::array()});
    EXPECT_NE(pairing_request_digest("key", deep), pairing_request_digest("key", shallow));
}

}  // namespace
}  // namespace kestrova::native_receiver::pairing
