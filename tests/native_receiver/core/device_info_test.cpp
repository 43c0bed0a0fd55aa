/*
 * Checks how the JSON a phone sends about itself is cut down to trimmed texts under known keys,
 * and how the system, short id, slug and Markdown labels are read from it. Tests walk tables in
 * which a null pointer means "absent", as input or as result, and parsed() turns the input text
 * into the optional JSON the functions take. The label tests pass raw documents, so trimming and
 * type checks have to happen on the label path too.
 */
#include "native_receiver/core/device_info.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace kestrova::native_receiver {
namespace {

using nlohmann::json;

// A null pointer gives an empty optional, while the text "null" gives an optional that holds JSON
// null, so the tables can test both. Malformed table text throws from json::parse and fails the
// test.
std::optional<json> parsed(const char* text) {
    if (text == nullptr) return std::nullopt;
    return json::parse(text);
}

// The count is in units, not bytes: 170 times "é" is 340 bytes, which is what lets the cutting
// test tell a character limit from a byte limit.
std::string repeated(std::string_view unit, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += unit;
    return out;
}

// When no usable text is left the result is absent, not an empty object. Comparing dump() output
// pins the key order together with the values.
TEST(NormalizedDeviceInfo, KeepsOnlyNonBlankTextsOfTheNineKeys) {
    const struct {
        const char* input;     // nullptr: absent
        const char* expected;  // compact JSON, nullptr: absent
    } cases[] = {
        {nullptr, nullptr},
        {"null", nullptr},
        {R"(["model", "iPhone"])", nullptr},
        {R"("iPhone")", nullptr},
        {"42", nullptr},
        {"{}", nullptr},
        {R"({"model": 16, "system_name": true, "display_name": {"a": "b"},
             "device_kind": ["phone"], "localized_model": "  \t\n ", "system_version": null})",
         nullptr},
        {R"({"unknown": "x", "model": "  iPhone  "})", R"({"model":"iPhone"})"},
        // Unicode white space (no-break space, ideographic space, paragraph separator) is trimmed.
        {"{\"display_name\": \"\\u00a0\\u3000Kim\\u2029\"}", R"({"display_name":"Kim"})"},
        // Keys come out in byte order whatever the input order; all nine are known.
        {R"({"vendor_identifier": "v", "user_assigned_name": "u", "system_version": "17",
             "system_name": "iOS", "model_identifier": "iPhone16,2", "model": "m",
             "localized_model": "l", "device_kind": "phone", "display_name": "d", "zz": "x"})",
         R"({"device_kind":"phone","display_name":"d","localized_model":"l","model":"m",)"
         R"("model_identifier":"iPhone16,2","system_name":"iOS","system_version":"17",)"
         R"("user_assigned_name":"u","vendor_identifier":"v"})"},
    };
    for (const auto& c : cases) {
        const auto result = normalized_device_info(parsed(c.input));
        if (c.expected == nullptr) {
            // The message is built only when the expectation fails, that is when result holds a
            // value, so the dereference in it has something to dump.
            EXPECT_FALSE(result.has_value()) << (c.input ? c.input : "(absent)") << " → " << result->dump();
        } else {
            ASSERT_TRUE(result.has_value()) << c.input;
            EXPECT_EQ(result->dump(), c.expected) << c.input;
        }
    }
}

// Trimming comes before the cut: 200 letters between blanks lose the blanks first and then 40
// letters. In the last case 159 letters and " d" make 161 characters, so the cut falls right after
// the blank and leaves it at the end.
TEST(NormalizedDeviceInfo, CutsValuesAt160CharactersNotBytes) {
    const struct {
        std::string value;
        std::string expected;
    } cases[] = {
        {"  " + repeated("a", 200) + "  ", repeated("a", 160)},
        {repeated("b", 160), repeated("b", 160)},
        {repeated("é", 170), repeated("é", 160)},         // two bytes each
        {repeated("😀", 161), repeated("😀", 160)},       // four bytes each
        {repeated("a", 159) + "é" + "tail", repeated("a", 159) + "é"},
        // The cut text is not trimmed again.
        {repeated("c", 159) + " d", repeated("c", 159) + " "},
    };
    for (const auto& c : cases) {
        // The inner braces form a key and value pair, so this builds an object with one member,
        // not an array.
        const auto result = normalized_device_info(json{{"display_name", c.value}});
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->at("display_name").get<std::string>(), c.expected) << c.value;
    }
}

// The version is optional and joins the name after one space. A blank or non-text version counts
// as missing, but a version without a name gives no label.
TEST(DeviceInfoLabels, SystemLabelNeedsTheSystemName) {
    const struct {
        const char* info;
        std::optional<std::string> expected;
    } cases[] = {
        {nullptr, std::nullopt},
        {R"({"system_version": "17.5"})", std::nullopt},
        {R"({"system_name": " iOS ", "system_version": " 17.5 "})", "iOS 17.5"},
        {R"({"system_name": "iPadOS", "system_version": " "})", "iPadOS"},
        {R"({"system_name": "iOS", "system_version": 17})", "iOS"},
        {R"("iOS 17")", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(device_system_label(parsed(c.info)), c.expected) << (c.info ? c.info : "(absent)");
    }
}

// Hex digits are gathered until there are eight, other characters are skipped, and the result is
// upper-cased: "--ab-cd-ef-01-23" gives ABCDEF01. Fewer than eight digits give nothing rather than
// a shorter id.
TEST(DeviceInfoLabels, ShortIdentifierTakesTheFirstEightHexDigits) {
    const struct {
        const char* uuid;
        std::optional<std::string> expected;
    } cases[] = {
        {"0a1b2c3d-4e5f-6789-abcd-ef0123456789", "0A1B2C3D"},
        {"--ab-cd-ef-01-23-zz-99", "ABCDEF01"},
        {"1234567", std::nullopt},
        {"g1h2i3j4k5l6m7-xyz", std::nullopt},  // seven digits among other letters
        {"12345678", "12345678"},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(short_identifier_from_uuid(c.uuid), c.expected) << c.uuid;

    EXPECT_EQ(device_short_identifier(json{{"vendor_identifier", "  deadbeef-0000  "}}), "DEADBEEF");
    // The number is refused for its type: the same eight digits as text are accepted in the table
    // above.
    EXPECT_EQ(device_short_identifier(json{{"vendor_identifier", 12345678}}), std::nullopt);
    EXPECT_EQ(device_short_identifier(std::nullopt), std::nullopt);
}

// The fields are tried as model_identifier, localized_model, model. The trimmed value is looked up
// in a table of known identifiers, and failing that stripped of punctuation and blanks, so
// "iPhone14,5" becomes iPhone145. With no usable field the name is searched for iPad or iPhone in
// any case, and iOSDevice is the last resort.
TEST(DeviceInfoLabels, ModelSlugPrefersTheIdentifierAndFallsBackToTheName) {
    const struct {
        const char* info;
        const char* name;
        const char* expected;
    } cases[] = {
        {R"({"model_identifier": "iPhone16,2", "localized_model": "iPhone", "model": "x"})", "", "iPhone15ProMax"},
        {R"({"model_identifier": "  iPhone16,1\n"})", "", "iPhone15Pro"},
        {R"({"model_identifier": "iPhone14,5"})", "", "iPhone145"},
        {R"({"model_identifier": "iphone16,2"})", "", "iphone162"},  // the table is case-sensitive
        {R"({"model": "iPad11,1"})", "", "iPadMini5"},
        {R"({"localized_model": "iPad11,2", "model": "iPhone"})", "", "iPadMini5"},
        {R"j({"localized_model": "iPhone (Plus)"})j", "", "iPhonePlus"},
        // The first field that counts is used even when filtering empties it.
        {R"({"model_identifier": ",.-!", "model": "iPhone"})", "Kim's iPhone", "iOSDevice"},
        {R"({"model_identifier": 7, "system_name": "iOS"})", "KIM'S IPAD and iPhone", "iPad"},
        {nullptr, "kim's iphone", "iPhone"},
        {nullptr, "Kitchen tablet", "iOSDevice"},
        {R"(["iPhone16,2"])", "", "iOSDevice"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(device_model_slug(parsed(c.info), c.name), c.expected) << (c.info ? c.info : "(absent)");
    }
}

// The order differs from the slug's: the identifier comes last here, and it is shown as sent,
// comma included, without the table lookup.
TEST(DeviceInfoLabels, MarkdownLabelPrefersTheLocalizedModel) {
    const struct {
        const char* info;
        const char* expected;
    } cases[] = {
        {R"({"model_identifier": "iPhone16,2", "localized_model": " iPhone ", "model": "Phone"})", "iPhone"},
        {R"({"model_identifier": "iPhone16,2", "localized_model": "", "model": "Phone"})", "Phone"},
        {R"({"model_identifier": "iPhone16,2"})", "iPhone16,2"},
        {R"({"system_name": "iOS"})", "Unknown"},
        {nullptr, "Unknown"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(device_model_markdown_label(parsed(c.info)), c.expected) << (c.info ? c.info : "(absent)");
    }
}

// Entries are compared exactly after trimming and new ones go to the end, so the list keeps the
// order of first appearance.
TEST(PushUniqueText, AppendsTrimmedTextsNotYetListed) {
    std::vector<std::string> names{"Kim's iPhone"};
    push_unique_text(names, "  Kim's iPhone\t");  // same after trimming
    push_unique_text(names, " \u3000 ");          // blank
    push_unique_text(names, "");
    push_unique_text(names, "kim's iphone");      // differs in case only
    push_unique_text(names, " Work phone ");
    push_unique_text(names, "Work phone");
    EXPECT_EQ(names, (std::vector<std::string>{"Kim's iPhone", "kim's iphone", "Work phone"}));
}

}  // namespace
}  // namespace kestrova::native_receiver
