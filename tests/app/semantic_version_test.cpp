// Semantic versions as the updater ranks them.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/semantic_version.hpp"

namespace kestrova::app_updates {
namespace {

// Checks the ranking and the strict parsing of semantic versions. The ranking tests parse through
// this helper, which records a failure for bad text and returns a default version so that the test
// can go on; the refusals call the parser directly.
SemanticVersion version(const char* text) {
    auto parsed = parse_semantic_version(text);
    EXPECT_TRUE(parsed) << text << ": " << parsed.error();
    return parsed ? *parsed : SemanticVersion{};
}

TEST(SemanticVersion, RanksInPrecedenceOrder) {
    // Numeric parts compare as numbers, so beta.2 comes before beta.11 and 1.2.0 before 1.10.0. A
    // number ranks below a word, and a pre-release below its release. The last major is the
    // largest unsigned 64-bit value.
    const std::vector<const char*> ascending = {
        "0.9.10",        "1.0.0-alpha",      "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
        "1.0.0-beta.2",  "1.0.0-beta.11",    "1.0.0-rc.1",    "1.0.0",            "1.0.1",
        "1.2.0",         "1.10.0",           "2.0.0",         "18446744073709551615.0.0",
    };
    for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
        EXPECT_EQ(compare_versions(version(ascending[i]), version(ascending[i + 1])), std::strong_ordering::less)
            << ascending[i] << " < " << ascending[i + 1];
        EXPECT_EQ(compare_versions(version(ascending[i + 1]), version(ascending[i])), std::strong_ordering::greater);
    }
    // Build metadata has no part in the ranking, yet it is kept in the parsed version.
    EXPECT_EQ(compare_versions(version("1.0.0+build.1"), version("1.0.0+build.2")), std::strong_ordering::equal);
    EXPECT_EQ(compare_versions(version("1.0.0-rc.1+b"), version("1.0.0-rc.1")), std::strong_ordering::equal);
    EXPECT_EQ(version("2.0.0-rc.1+build-5").build, "build-5");
}

TEST(SemanticVersion, RefusesWhatIsNotStrict) {
    // The long major is one above the largest unsigned 64-bit value, so it must be refused rather
    // than wrap to zero.
    for (const char* text : {"", "1", "1.0", "1.0.0.0", "v1.0.0", "01.0.0", "1.00.0", "1.0.0-", "1.0.0-01",
                             "1.0.0-a..b", "1.0.0+", "1.0.0+a_b", "1.0.0-é", " 1.0.0", "1.0.0 ", "-1.0.0",
                             "18446744073709551616.0.0", "../1.0.0"}) {
        EXPECT_FALSE(parse_semantic_version(text)) << text;
    }
}

}  // namespace
}  // namespace kestrova::app_updates
