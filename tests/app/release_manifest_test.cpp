// The channel manifest: its record, its publication time and the strict reading.

#include <string>

#include <gtest/gtest.h>

#include "app/release_manifest.hpp"

namespace kestrova::app_updates {
namespace {

// Checks how strictly update manifests and their publication times are read.
// parse_release_manifest turns JSON text into a record or an error, passing over keys it does not
// know, while parse_release_time reads a timestamp that release_time_text prints back with its
// offset kept.
TEST(ReleaseManifest, ReadsTheRecordAndSkipsUnknownKeys) {
    auto manifest = parse_release_manifest(R"({
        "version": "1.1.0", "notes": null, "signed_by": "release team",
        "platforms": {"linux-x86_64": {"url": "https://cdn.example.org/a.tar.gz", "signature": "c2ln", "size": 10},
                      "linux-aarch64": {"url": "https://cdn.example.org/b.tar.gz", "signature": "c2ln"}}})");
    ASSERT_TRUE(manifest) << manifest.error();
    EXPECT_EQ(manifest->version, "1.1.0");
    // A null value and an absent key both read as no value.
    EXPECT_FALSE(manifest->notes);
    EXPECT_FALSE(manifest->published_at);
    ASSERT_EQ(manifest->platforms.size(), 2u);
    EXPECT_EQ(manifest->platforms.at("linux-aarch64").url, "https://cdn.example.org/b.tar.gz");
    EXPECT_TRUE(current_update_platform().starts_with("linux-"));
}

TEST(ReleaseManifest, RefusesBadRecords) {
    // In order: no version, a repeated key, a number as version, a word as version, a platform
    // without its signature, 29 February in a year that is not a leap year, and an array for
    // platforms with text after the record.
    for (const char* text : {
             R"({"platforms": {}})",
             R"({"version": "1.1.0", "version": "1.2.0", "platforms": {}})",
             R"({"version": 1, "platforms": {}})",
             R"({"version": "latest", "platforms": {}})",
             R"({"version": "1.1.0", "platforms": {"linux-x86_64": {"url": "https://x/y"}}})",
             R"({"version": "1.1.0", "published_at": "2025-02-29T00:00:00Z", "platforms": {}})",
             R"({"version": "1.1.0", "platforms": []} trailing)",
         }) {
        EXPECT_FALSE(parse_release_manifest(text)) << text;
    }
    EXPECT_FALSE(parse_release_manifest(std::string(RELEASE_MANIFEST_MAX_BYTES + 1, ' ')));
}

TEST(ReleaseTime, KeepsTheOffsetAndSeparatesThePartsBySpaces) {
    struct Case {
        const char* text;
        const char* shown;
    };
    // Lower-case t and z are accepted, a fraction keeps its digits, second 60 is printed
    // unchanged, and Z becomes +00:00.
    const Case cases[] = {
        {"2025-06-01T12:00:00Z", "2025-06-01 12:00:00 +00:00"},
        {"2025-06-01t12:00:00.250z", "2025-06-01 12:00:00.250 +00:00"},
        {"2024-02-29T23:59:60+05:30", "2024-02-29 23:59:60 +05:30"},
        {"2025-12-31T00:00:00-08:00", "2025-12-31 00:00:00 -08:00"},
    };
    for (const auto& c : cases) {
        auto time = parse_release_time(c.text);
        ASSERT_TRUE(time) << c.text;
        EXPECT_EQ(release_time_text(*time), c.shown);
    }
    // Hours end at 23 in both the time and the offset, the offset is required with two-digit
    // hours, and a point needs digits after it.
    for (const char* text : {"2025-06-01", "2025-06-01 12:00:00Z", "2025-13-01T00:00:00Z", "2025-04-31T00:00:00Z",
                             "2025-06-01T24:00:00Z", "2025-06-01T12:00:00", "2025-06-01T12:00:00.Z",
                             "2025-06-01T12:00:00+5:30", "2025-06-01T12:00:00+24:00", "2025-06-01T12:00:00ZZ"}) {
        EXPECT_FALSE(parse_release_time(text)) << text;
    }
}

}  // namespace
}  // namespace kestrova::app_updates
