/*
 * Checks how a directory grant is read from JSON text and written back in three forms: compact
 * text, indented text and a JSON value. Most tests feed literal text to read_directory_grant, then
 * compare the fields, the exact fault message or the text written from the result. The last test
 * builds its grant in code instead, to show that all three writers report the same failure.
 */
#include "native_receiver/records/directory_grant.hpp"

#include <gtest/gtest.h>

namespace kestrova::native_receiver {
namespace {

constexpr std::string_view identity = R"({"device":16777232,"inode":4242,"created_seconds":1714555800,"created_nanos":999999999})";

std::string creation(std::string_view name) {
    // The keys stand in the order the writer gives them, so one text serves both as input and as
    // expected output.
    return std::string(R"({"parent":["Trips","2024"],"name":")") + std::string(name) +
           R"(","staging":".kestrova-provision-1","identity":)" + std::string(identity) +
           R"(,"parent_identity":)" + std::string(identity) + "}";
}

TEST(DirectoryGrantJson, WithoutCreationsReadsEmptyAndWritesAnEmptyObject) {
    const std::string text = std::string(R"({"root":"/Volumes/Photos/Kestrova","identity":)") +
                             std::string(identity) + "}";
    const auto grant = read_directory_grant(text);
    ASSERT_TRUE(grant) << grant.error();
    EXPECT_EQ(grant->root, std::filesystem::path("/Volumes/Photos/Kestrova"));
    EXPECT_EQ(grant->identity, (DirectoryIdentity{16777232, 4242, 1714555800, 999999999}));
    EXPECT_TRUE(grant->creations.empty());
    // The input without its closing brace gains a creations key: a missing map reads as empty but
    // is still written, as {}.
    EXPECT_EQ(*write_json(*grant), text.substr(0, text.size() - 1) + R"(,"creations":{}})");
}

TEST(DirectoryGrantJson, CreationsAreWrittenInRequestIdOrder) {
    // The keys arrive out of order and with an unknown one, extra, which the reader skips. Request
    // ids sort by byte, so Req-z comes before req-a because R (0x52) is below r (0x72).
    const std::string text = std::string(R"({"creations":{"req-b":)") + creation("B") +
                             R"(,"req-a":)" + creation("A") + R"(,"Req-z":)" + creation("Z") +
                             R"(},"identity":)" + std::string(identity) + R"(,"root":"/Photos","extra":1})";
    const auto grant = read_directory_grant(text);
    ASSERT_TRUE(grant) << grant.error();
    const std::string expected = std::string(R"({"root":"/Photos","identity":)") + std::string(identity) +
                                 R"(,"creations":{"Req-z":)" + creation("Z") + R"(,"req-a":)" + creation("A") +
                                 R"(,"req-b":)" + creation("B") + "}}";
    EXPECT_EQ(*write_json(*grant), expected);
    const auto pretty = write_json_pretty(*grant);
    ASSERT_TRUE(pretty);
    // ordered_json keeps the key order of the text it parses, so this checks the order too, while
    // plain json sorts its keys.
    EXPECT_EQ(*pretty, nlohmann::ordered_json::parse(expected).dump(2));
    const auto again = read_directory_grant(*pretty);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, *grant);
    EXPECT_EQ((*json_value(*grant)).dump(), nlohmann::json::parse(expected).dump());
    EXPECT_EQ(write_json(grant->creations.at("req-a")), creation("A"));
}

TEST(DirectoryGrantJson, ReadFaults) {
    // The inner object closes at column 71 and the outer one at 72, so the expected column shows
    // that the fault is placed where the incomplete object ends.
    const std::string no_nanos = R"({"root":"/Photos","identity":{"device":1,"inode":2,"created_seconds":3}})";
    // Columns count from one. A value of the wrong type or range is reported at its first
    // character, a repeated key at its opening quote, and a missing field or short array at the
    // closing bracket.
    const struct { std::string text; std::string error; } cases[] = {
        {no_nanos, "missing field `created_nanos` at line 1 column 71"},
        {R"({"identity":{"device":1,"inode":2,"created_seconds":3,"created_nanos":4}})",
         "missing field `root` at line 1 column 73"},
        {R"({"root":"/a","root":"/b"})", "duplicate field `root` at line 1 column 14"},
        {R"({"root":7})", "invalid type: integer `7`, expected path string at line 1 column 9"},
        {R"({"identity":[]})", "invalid length 0, expected struct DirectoryIdentity with 4 elements at line 1 column 14"},
        {R"({"identity":{"device":1,"inode":2,"created_seconds":3,"created_nanos":4294967296}})",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 71"},
        {R"({"creations":{"r":5}})", "invalid type: integer `5`, expected struct DirectoryCreation at line 1 column 19"},
        {R"({"creations":null})", "invalid type: null, expected a map at line 1 column 14"},
        {"null", "invalid type: null, expected struct DirectoryGrant at line 1 column 1"},
    };
    for (const auto& c : cases) {
        const auto grant = read_directory_grant(c.text);
        EXPECT_EQ(grant ? std::string("(no error)") : grant.error(), c.error) << c.text;
    }
}

TEST(DirectoryGrantJson, RootThatIsNotUtf8CannotBeWritten) {
    DirectoryGrant grant;
    // The byte 0xff cannot occur in UTF-8, so this root has no valid JSON string form.
    grant.root = std::filesystem::path("/Photos/\xff\xfe");
    const std::string expected = "path contains invalid UTF-8 characters";
    const auto compact = write_json(grant);
    const auto pretty = write_json_pretty(grant);
    const auto value = json_value(grant);
    ASSERT_FALSE(compact || pretty || value);
    EXPECT_EQ(compact.error(), expected);
    EXPECT_EQ(pretty.error(), expected);
    EXPECT_EQ(value.error(), expected);
}

}  // namespace
}  // namespace kestrova::native_receiver
