/*
 * Exercises typed JSON reading and writing through a few sample records. Each record type has a
 * json_record overload that lists its fields, and that one list drives the object form, the array
 * form, the writers and the error texts. Reading yields either a value or a message ending in line
 * and column, which the tests compare in full, so wording and positions are part of the contract.
 * Written text is checked against nlohmann's output for the same value, and most records are also
 * read back.
 */
#include "common/json_reader.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include <fmt/format.h>

#include "common/json_record.hpp"

namespace kestrova {
namespace {

// A small nested record, used both as a map value and as an optional child of Sample.
struct Inner {
    std::string name;
    std::uint64_t count = 0;
    bool operator==(const Inner&) const = default;
};

// The empty tag argument carries just the type, so a record can be described without an object of
// it. A key marked defaulted may be missing: {"name":"j"} is a complete Inner, while {} is refused
// for want of `name`.
constexpr auto json_record(std::type_identity<Inner>) {
    using json::field;
    return json::record<Inner>("Inner", field("name", &Inner::name),
                               field("count", &Inner::count, json::Presence::defaulted));
}

// Covers the kinds of field the reader handles: text, numbers, optionals, a list, a map, untyped
// JSON and a nested record. It has no equality operator, so tests compare Samples by their written
// text.
struct Sample {
    std::string id;
    std::uint64_t size = 0;
    std::optional<std::string> note;
    std::optional<std::string> seen;
    std::vector<std::string> tags;
    bool flag = false;
    double speed = 0.0;
    std::optional<double> latitude;
    std::map<std::string, Inner> inner;
    std::optional<nlohmann::json> extra;
    std::optional<Inner> child;
};

constexpr auto json_record(std::type_identity<Sample>) {
    using T = Sample;
    using json::field;
    using enum json::Presence;
    // The order here is the order of writing and of positions in the array form, so moving a line
    // changes both. `id` and `size` are required everywhere. `seen` may be missing as a key but
    // not as a position, which makes four elements the shortest valid array. An empty `child` is
    // left out when written, whereas an empty `note` or `seen` is written as null.
    return json::record<T>("Sample",
                           field("id", &T::id),
                           field("size", &T::size),
                           field("note", &T::note, defaulted),
                           field("seen", &T::seen, defaulted_in_object),
                           field("tags", &T::tags, defaulted),
                           field("flag", &T::flag, defaulted),
                           field("speed", &T::speed, defaulted),
                           field("latitude", &T::latitude, defaulted),
                           field("inner", &T::inner, defaulted),
                           field("extra", &T::extra, defaulted),
                           field("child", &T::child, defaulted, json::Absent::omit));
}

// A strict record: a key that is not listed is an error here, where Sample skips it.
struct Body {
    std::string path;
    std::string name;
};

constexpr auto json_record(std::type_identity<Body>) {
    using json::field;
    return json::record<Body>("Body", field("path", &Body::path), field("name", &Body::name))
        .refuse_unknown_fields();
}

// Records that take the fields of their bases: Counts whole, and Totals in two runs with the
// record's own fields between them.
struct Counts {
    std::uint64_t files = 0;
    std::optional<std::string> latest;
    bool operator==(const Counts&) const = default;
};

constexpr auto json_record(std::type_identity<Counts>) {
    using json::field;
    return json::record<Counts>("Counts", field("files", &Counts::files),
                                field("latest", &Counts::latest, json::Presence::defaulted, json::Absent::omit));
}

// Inherits its counters, and the description below flattens them, so they appear beside `bytes`
// and not in a nested object.
struct Totals : Counts {
    std::uint64_t bytes = 0;
    bool operator==(const Totals&) const = default;
};

constexpr auto json_record(std::type_identity<Totals>) {
    using json::field;
    return json::record<Totals>("Totals", json::flatten<Counts>(), field("bytes", &Totals::bytes));
}

struct Space : Totals {
    std::string name;
    std::optional<std::uint64_t> free_bytes;
    bool operator==(const Space&) const = default;
};

constexpr auto json_record(std::type_identity<Space>) {
    using T = Space;
    using json::field;
    // Both bounds include the field they name. Totals lists files, latest, bytes; until("files")
    // takes the first, from("latest") the other two, which gives name, files, free_bytes, latest,
    // bytes. The two runs must cover the base without overlap, or a field would be lost or listed
    // twice.
    return json::record<T>("Space", field("name", &T::name), json::flatten<Totals>().until("files"),
                           field("free_bytes", &T::free_bytes), json::flatten<Totals>().from("latest"))
        .refuse_unknown_fields();
}

// Gives a success a text of its own, so a read that should have failed shows up as a plain
// mismatch instead of touching the error of a result that has none.
std::string error_of(const auto& result) {
    return result ? std::string("(no error)") : result.error();
}

TEST(JsonReader, SyntaxErrorsCarryTheirPosition) {
    const struct { std::string text; std::string error; } cases[] = {
        {"", "unexpected end of input at line 1 column 1"},
        {"   ", "unexpected end of input at line 1 column 4"},
        {"{", "unexpected end of input at line 1 column 2"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"01", "invalid number at line 1 column 2"},
        {"1.", "unexpected end of input at line 1 column 3"},
        {"1.e5", "invalid number at line 1 column 3"},
        {"-", "unexpected end of input at line 1 column 2"},
        {"+1", "expected value at line 1 column 1"},
        {"NaN", "expected value at line 1 column 1"},
        {"tru", "unexpected end of input at line 1 column 4"},
        {"{\n  \"a\": tru\n}", "invalid literal at line 2 column 11"},
        {"\"a\\x\"", "invalid escape at line 1 column 3"},
        {"\"\\ud800\"", "invalid unicode escape at line 1 column 2"},
        {"\"\\udc00\"", "invalid unicode escape at line 1 column 2"},
        {"\"\\u12g4\"", "invalid unicode escape at line 1 column 2"},
        {"\"a\tb\"", "control character in string at line 1 column 3"},
        {"\"\xff\"", "invalid UTF-8 in string at line 1 column 2"},
        {"\"\xed\xa0\x80\"", "invalid UTF-8 in string at line 1 column 2"},  // encoded surrogate
        {"\"\xc3\"", "invalid UTF-8 in string at line 1 column 2"},          // cut sequence
        {"\"abc", "unexpected end of input at line 1 column 5"},
        {"\xef\xbb\xbf{}", "expected value at line 1 column 1"},  // no byte order mark
        {"[1]x", "trailing characters at line 1 column 4"},
        {"1 2", "trailing characters at line 1 column 3"},
        {"{}\n\n  {}", "trailing characters at line 3 column 3"},
        {"1e400", "number out of range at line 1 column 1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of(json::read<nlohmann::json>(c.text)), c.error) << c.text;
    }
    // Unknown keys are skipped, but their values must still be valid JSON.
    EXPECT_EQ(error_of(json::read<Sample>(R"({"id":"a","size":1,"x":[1,}])")),
              "expected value at line 1 column 27");
    EXPECT_TRUE(json::read<nlohmann::json>(" \t\r\n[1] \n").has_value());
}

// Integers keep their kind as long as they fit: 18446744073709551615 stays unsigned, and one more
// becomes a float. A value too small for a double, 1e-400, becomes 0.0, unlike 1e400, which is
// refused. The escaped surrogate pair joins into one four-byte UTF-8 character.
TEST(JsonReader, UntypedValuesKeepNumbersAndTakeTheLaterOfRepeatedKeys) {
    const auto value = json::read<nlohmann::json>(
        R"({"a":1,"b":-2,"c":1.5,"d":18446744073709551615,"e":18446744073709551616,)"
        R"("f":"\u00e9\ud83d\udcf7\n\/","g":[true,false,null,{}],"a":3,"h":1e-400})");
    ASSERT_TRUE(value) << value.error();
    EXPECT_EQ((*value)["a"], 3u);
    EXPECT_TRUE((*value)["a"].is_number_unsigned());
    EXPECT_TRUE((*value)["b"].is_number_integer());
    EXPECT_TRUE((*value)["c"].is_number_float());
    EXPECT_EQ((*value)["d"].get<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max());
    EXPECT_TRUE((*value)["e"].is_number_float());
    EXPECT_EQ((*value)["f"], "\xc3\xa9\xf0\x9f\x93\xb7\n/");
    EXPECT_EQ((*value)["h"], 0.0);
    EXPECT_EQ(value->dump(),
              R"({"a":3,"b":-2,"c":1.5,"d":18446744073709551615,"e":1.8446744073709552e+19,)"
              R"("f":"é📷\n/","g":[true,false,null,{}],"h":0.0})");
}

TEST(JsonReader, NestingStopsAtTheLimit) {
    const auto nested = [](std::size_t depth) {
        return std::string(depth, '[') + std::string(depth, ']');
    };
    // Exactly 128 levels are accepted. The error points at the bracket that opens level 129, so
    // the reader stops there without looking at the rest.
    EXPECT_TRUE(json::read<nlohmann::json>(nested(128)));
    EXPECT_EQ(error_of(json::read<nlohmann::json>(nested(129))),
              "recursion limit exceeded at line 1 column 129");
    // The record itself is a level: a skipped value may nest 127 deeper.
    const auto inside = [&](std::size_t depth) {
        // The text before the nested value is 23 characters long, so its 128th bracket, level 129
        // once the record is counted, stands at column 23 + 128 = 151.
        return R"({"id":"a","size":1,"x":)" + nested(depth) + "}";
    };
    EXPECT_TRUE(json::read<Sample>(inside(127)));
    EXPECT_EQ(error_of(json::read<Sample>(inside(128))),
              "recursion limit exceeded at line 1 column 151");
    // Far deeper input is refused just the same, without exhausting the stack.
    EXPECT_EQ(error_of(json::read<nlohmann::json>(std::string(1'000'000, '['))),
              "recursion limit exceeded at line 1 column 129");
    EXPECT_EQ(error_of(json::read<nlohmann::json>(nested(3), {.max_depth = 2})),
              "recursion limit exceeded at line 1 column 3");
}

TEST(JsonReader, SizeLimit) {
    // The limit is inclusive: five bytes pass a limit of 5 and fail a limit of 4. The message
    // gives sizes and no position.
    EXPECT_EQ(error_of(json::read<nlohmann::json>("[1,2]", {.max_bytes = 4})),
              "JSON text of 5 bytes exceeds the limit of 4 bytes");
    EXPECT_TRUE(json::read<nlohmann::json>("[1,2]", {.max_bytes = 5}));
}

TEST(JsonReader, RecordErrors) {
    // The position tells which check failed. A wrong type points at the start of the value, a
    // repeated key at its second opening quote, and a missing field at the closing brace, because
    // absence is known only there. Length errors point at the closing bracket and give the full
    // count: twelve values for eleven fields report 12, not the place where the surplus began.
    // Numbers are quoted as they were written, so -1.5e3 is not normalised.
    const struct { std::string text; std::string error; } cases[] = {
        {R"({"size":1})", "missing field `id` at line 1 column 10"},
        {R"({"id":"a","size":1,"id":"b"})", "duplicate field `id` at line 1 column 20"},
        {R"({"id":5,"size":1})", "invalid type: integer `5`, expected a string at line 1 column 7"},
        {R"({"id":null,"size":1})", "invalid type: null, expected a string at line 1 column 7"},
        {R"({"id":"a","size":1,"tags":null})", "invalid type: null, expected a sequence at line 1 column 27"},
        {R"({"id":"a","size":1,"tags":[1]})", "invalid type: integer `1`, expected a string at line 1 column 28"},
        {R"({"id":"a","size":1,"flag":"y\"es"})",
         R"(invalid type: string "y\"es", expected a boolean at line 1 column 27)"},
        {R"({"id":"a","size":1,"flag":1})", "invalid type: integer `1`, expected a boolean at line 1 column 27"},
        {R"({"id":"a","size":1,"speed":"fast"})", R"(invalid type: string "fast", expected f64 at line 1 column 28)"},
        {R"({"id":"a","size":1,"inner":[]})", "invalid type: sequence, expected a map at line 1 column 28"},
        {R"({"id":"a","size":1,"inner":{"k":5}})",
         "invalid type: integer `5`, expected struct Inner at line 1 column 33"},
        {R"({"id":"a","size":1,"inner":{"k":{}}})", "missing field `name` at line 1 column 34"},
        {R"({"id":"a","size":1,"child":{"name":true}})",
         "invalid type: boolean `true`, expected a string at line 1 column 36"},
        {"5", "invalid type: integer `5`, expected struct Sample at line 1 column 1"},
        {"-1.5e3", "invalid type: floating point `-1.5e3`, expected struct Sample at line 1 column 1"},
        {"\"x\"", R"(invalid type: string "x", expected struct Sample at line 1 column 1)"},
        {"null", "invalid type: null, expected struct Sample at line 1 column 1"},
        {"false", "invalid type: boolean `false`, expected struct Sample at line 1 column 1"},
        // The array form: values in declaration order.
        {"[]", "invalid length 0, expected struct Sample with 11 elements at line 1 column 2"},
        {R"(["a"])", "invalid length 1, expected struct Sample with 11 elements at line 1 column 5"},
        // `seen` may be missing as a key, but its position is required.
        {R"(["a",1,null])", "invalid length 3, expected struct Sample with 11 elements at line 1 column 12"},
        {R"(["a",1,null,null,[],false,0,null,{},null,null,"extra"])",
         "invalid length 12, expected struct Sample with 11 elements at line 1 column 54"},
        {R"(["a","1"])", R"(invalid type: string "1", expected u64 at line 1 column 6)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of(json::read<Sample>(c.text)), c.error) << c.text;
    }
}

// Keys are looked up first where the key before them suggests (the next as declared or
// ascending); any order, repeats and unknown keys between them must read as a plain search does.
TEST(JsonReader, KeysInAnyOrderFindTheirFields) {
    // Every field gets a value, including `child`, which would otherwise be omitted and drop out
    // of the orders tried below.
    Sample sample;
    sample.id = "a";
    sample.size = 7;
    sample.note = "n";
    sample.seen = "s";
    sample.tags = {"t"};
    sample.flag = true;
    sample.speed = 2.5;
    sample.latitude = 1.25;
    sample.inner["k"] = {"v", 3};
    sample.extra = nlohmann::json::parse(R"({"b":[1],"a":"x"})");
    sample.child = Inner{"c", 9};
    const std::string expected = json::write(sample);

    std::vector<std::pair<std::string, std::string>> members;  // key and value text, declared order
    // An ordered parse keeps the declared order of the keys, so the text can be cut into members
    // and put together again in another order.
    const auto written = nlohmann::ordered_json::parse(expected);
    for (const auto& [key, value] : written.items()) {
        members.emplace_back(key, value.dump());
    }
    const auto text_of = [](const std::vector<std::pair<std::string, std::string>>& in) {
        std::string text = "{";
        // A size above 1 means something follows the opening brace, so a comma is due.
        for (const auto& [key, value] : in) text += (text.size() > 1 ? ",\"" : "\"") + key + "\":" + value;
        return text + "}";
    };
    std::vector<std::vector<std::pair<std::string, std::string>>> orders{members};
    auto ascending = members;
    std::sort(ascending.begin(), ascending.end());
    orders.push_back(ascending);
    orders.emplace_back(members.rbegin(), members.rend());
    // The fixed seed repeats the same shuffles on each run, so a failure can be reproduced. With
    // the declared, ascending and reversed orders this makes 33 in all.
    std::mt19937 random(5);
    for (int i = 0; i < 30; ++i) {
        auto shuffled = members;
        std::shuffle(shuffled.begin(), shuffled.end(), random);
        orders.push_back(shuffled);
    }
    for (const auto& order : orders) {
        const std::string text = text_of(order);
        // Writing uses the declared order whatever order was read, so equal text means that each
        // value reached its own field.
        EXPECT_EQ(json::write(*json::read<Sample>(text)), expected) << text;

        auto with_unknown = order;
        // Puts an unknown member before every second original one. The added i / 2 makes up for
        // those already inserted: i = 0, 2, 4 go to places 0, 3, 6. The key `zz` thus occurs
        // several times, which is allowed because skipped keys are not checked for repeats.
        for (std::size_t i = 0; i <= order.size(); i += 2) with_unknown.insert(with_unknown.begin() + i + i / 2, {"zz", "[0]"});
        EXPECT_EQ(json::write(*json::read<Sample>(text_of(with_unknown))), expected) << text_of(with_unknown);

        for (std::size_t k = 0; k < order.size(); ++k) {
            // The repeat is placed right after the original and then at the very end, so it is
            // tried both where the next key is expected and far from it.
            for (const std::size_t at : {k + 1, order.size()}) {
                auto repeated = order;
                repeated.insert(repeated.begin() + static_cast<std::ptrdiff_t>(at), order[k]);
                const std::string bad = text_of(repeated);
                // The second search starts one past the first match and so finds the repeat. This
                // works because no nested key in the sample shares a name with a field of Sample.
                // Offsets start at 0 and columns at 1, hence the + 1 below.
                const std::size_t offset = bad.find("\"" + order[k].first + "\":", bad.find("\"" + order[k].first + "\":") + 1);
                EXPECT_EQ(error_of(json::read<Sample>(bad)),
                          fmt::format("duplicate field `{}` at line 1 column {}", order[k].first, offset + 1))
                    << bad;
            }
        }
    }
}

// Strings are scanned a word at a time up to the first byte that needs a look: that byte is
// found wherever it falls in a word.
TEST(JsonReader, StringFaultsAreFoundAtEveryPlaceInAWord) {
    // Runs of 0 to 19 letters put the interesting byte at every offset of an eight-byte word, and
    // also into later words.
    for (std::size_t k = 0; k < 20; ++k) {
        const std::string run(k, 'a');
        EXPECT_EQ(*json::read<std::string>("\"" + run + "\""), run);
        EXPECT_EQ(*json::read<std::string>("\"" + run + "\\n" + run + "\""), run + "\n" + run);
        EXPECT_EQ(*json::read<std::string>("\"" + run + "\xc3\xa9" + run + "\x7f\""), run + "\xc3\xa9" + run + "\x7f");
        // The opening quote is column 1 and the run fills columns 2 to k + 1, so the faulty byte
        // is at k + 2; with k = 3 that is column 5. A string that simply stops ends at the same
        // column.
        const std::string column = std::to_string(k + 2);
        EXPECT_EQ(error_of(json::read<std::string>("\"" + run + "\x1f" + run + "\"")),
                  "control character in string at line 1 column " + column);
        EXPECT_EQ(error_of(json::read<std::string>("\"" + run + "\xff" + run + "\"")),
                  "invalid UTF-8 in string at line 1 column " + column);
        EXPECT_EQ(error_of(json::read<std::string>("\"" + run)),
                  "unexpected end of input at line 1 column " + std::to_string(k + 2));
    }
}

TEST(JsonReader, UnsignedAndSignedBounds) {
    // An empty error means the text must be accepted. An integer outside the range is an invalid
    // value, while any number with a fraction or exponent is an invalid type, even 1.0 and 1e3,
    // which are whole.
    const struct { std::string text; std::string error; } cases[] = {
        {"18446744073709551615", ""},
        {"0", ""},
        {"18446744073709551616", "invalid value: integer `18446744073709551616`, expected u64 at line 1 column 1"},
        {"-1", "invalid value: integer `-1`, expected u64 at line 1 column 1"},
        {"1.5", "invalid type: floating point `1.5`, expected u64 at line 1 column 1"},
        {"1e3", "invalid type: floating point `1e3`, expected u64 at line 1 column 1"},
        {"1.0", "invalid type: floating point `1.0`, expected u64 at line 1 column 1"},
    };
    for (const auto& c : cases) {
        const auto value = json::read<std::uint64_t>(c.text);
        EXPECT_EQ(value ? std::string() : value.error(), c.error) << c.text;
    }
    EXPECT_EQ(*json::read<std::uint64_t>("18446744073709551615"), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(error_of(json::read<std::uint8_t>("256")), "invalid value: integer `256`, expected u8 at line 1 column 1");
    EXPECT_EQ(error_of(json::read<std::uint32_t>("4294967296")),
              "invalid value: integer `4294967296`, expected u32 at line 1 column 1");
    // The most negative i64 has no positive counterpart, so a reader that parsed the digits first
    // and negated them afterwards could overflow here. The same digits without the sign are one
    // above the maximum and are refused.
    EXPECT_EQ(*json::read<std::int64_t>("-9223372036854775808"), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(error_of(json::read<std::int64_t>("9223372036854775808")),
              "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 1");
}

// A double also accepts integer text, even beyond u64. Too large is an error, since 1000e306 is
// 1e309, but too small rounds to zero.
TEST(JsonReader, FloatsTakeAnyNumber) {
    EXPECT_EQ(*json::read<double>("1"), 1.0);
    EXPECT_EQ(*json::read<double>("18446744073709551616"), 18446744073709551616.0);
    EXPECT_EQ(*json::read<double>("-2.5E-3"), -0.0025);
    EXPECT_EQ(*json::read<double>("5e-324"), 5e-324);
    const double tiny = *json::read<double>("-1e-400");
    EXPECT_EQ(tiny, 0.0);
    // Comparing with 0.0 cannot tell the two zeros apart, so the sign needs its own check.
    EXPECT_TRUE(std::signbit(tiny));
    EXPECT_EQ(error_of(json::read<double>("-1e400")), "number out of range at line 1 column 1");
    EXPECT_EQ(error_of(json::read<double>("1000e306")), "number out of range at line 1 column 1");
}

TEST(JsonReader, RecordsReadWithDefaultsNullsAndSkippedKeys) {
    // The unknown key comes first and holds nested values, so skipping must end exactly at the
    // comma before `size`. Null and absence both leave an optional empty.
    const auto sample = json::read<Sample>(
        R"({"zzz":{"deep":[1,{"x":null}]},"size":2,"note":null,"latitude":null,"id":"a"})");
    ASSERT_TRUE(sample) << sample.error();
    EXPECT_EQ(sample->id, "a");
    EXPECT_EQ(sample->size, 2u);
    EXPECT_FALSE(sample->note);
    EXPECT_FALSE(sample->latitude);
    EXPECT_TRUE(sample->tags.empty());
    EXPECT_FALSE(sample->child);

    // A map keeps the later of two entries under one key.
    const auto repeated = json::read<Sample>(
        R"({"id":"a","size":1,"inner":{"k":{"name":"first"},"j":{"name":"j"},"k":{"name":"second","count":7}}})");
    ASSERT_TRUE(repeated) << repeated.error();
    EXPECT_EQ(repeated->inner.size(), 2u);
    EXPECT_EQ(repeated->inner.at("k"), (Inner{"second", 7}));

    // The array form: trailing defaulted positions may be missing.
    const auto array = json::read<Sample>(R"(["a",1,"n",null,["t"]])");
    ASSERT_TRUE(array) << array.error();
    EXPECT_EQ(array->note, "n");
    EXPECT_EQ(array->tags, std::vector<std::string>{"t"});
}

TEST(JsonReader, UnknownFieldsRefusedWhereDeclared) {
    // The position is that of the unknown key, not its value, and the message lists the accepted
    // names in declared order.
    EXPECT_EQ(error_of(json::read<Body>(R"({"path":"/a","name":"b","mode":1})")),
              "unknown field `mode`, expected `path` or `name` at line 1 column 25");
    EXPECT_TRUE(json::read<Body>(R"({"path":"/a","name":"b"})"));
}

TEST(JsonReader, WritesInDeclarationOrderInBothLayouts) {
    Sample sample;
    sample.id = "a\"\\\x01\n\xc3\xa9";
    sample.size = std::numeric_limits<std::uint64_t>::max();
    sample.tags = {"x", "y"};
    sample.speed = 0.1;
    sample.latitude = -33.5;
    sample.inner["b"] = {"bee", 2};
    sample.inner["a"] = {"ay", 1};
    sample.extra = nlohmann::json::parse(R"({"z":[1,-2,2.5,{}],"a":[]})");

    const std::string compact = json::write(sample);
    EXPECT_EQ(compact,
              R"({"id":"a\"\\\u0001\n)" "\xc3\xa9" R"(","size":18446744073709551615,"note":null,"seen":null,)"
              R"("tags":["x","y"],"flag":false,"speed":0.1,"latitude":-33.5,)"
              R"("inner":{"a":{"name":"ay","count":1},"b":{"name":"bee","count":2}},)"
              R"("extra":{"a":[],"z":[1,-2,2.5,{}]}})");
    // Both layouts are those nlohmann gives for the same ordered value.
    const auto ordered = nlohmann::ordered_json::parse(compact);
    EXPECT_EQ(ordered.dump(), compact);
    EXPECT_EQ(json::write_pretty(sample), ordered.dump(2));

    // The untyped value lists keys in byte order, and written text reads back equal.
    EXPECT_EQ(json::to_value(sample).dump(), nlohmann::json::parse(compact).dump());
    const auto back = json::read<Sample>(compact);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(json::write(*back), compact);

    sample.child = Inner{"c", 0};
    // A zero `count` is still written: defaulted concerns reading, and omission has to be asked
    // for separately with Absent::omit.
    EXPECT_NE(json::write(sample).find(R"("child":{"name":"c","count":0})"), std::string::npos);
    EXPECT_TRUE(json::to_value(sample).contains("child"));
}

// The ascending form is the untyped value's dump, written straight from the record: nested
// records, maps (keys that are not UTF-8 by their written form), omitted and non-finite values.
TEST(JsonReader, AscendingKeysGiveTheUntypedValuesText) {
    Sample sample;
    sample.id = "a\"\xff";
    sample.speed = std::numeric_limits<double>::infinity();
    sample.latitude = 1e300 * 10;
    sample.tags = {"b", "a"};
    sample.inner["b"] = {"bee", 2};
    sample.inner["\xff"] = {"odd", 3};
    sample.inner["a"] = {"ay", 1};
    sample.extra = nlohmann::json::parse(R"({"z":[1,-2,2.5,{}],"a":[0.1]})");
    for (const bool with_child : {false, true}) {
        SCOPED_TRACE(with_child);
        if (with_child) sample.child = Inner{"c", 9};
        // By default nlohmann's dump throws on invalid UTF-8, so this also requires that to_value
        // has already repaired the odd bytes in `id` and in the map key.
        EXPECT_EQ(json::write_ascending(sample), json::to_value(sample).dump());
    }
    // Relies on the last round of the loop having set `child`. Sorting reaches into nested records
    // too, so `count` comes before `name` here although Inner declares them the other way round.
    EXPECT_TRUE(json::write_ascending(sample).starts_with(R"({"child":{"count":9,"name":"c"},"extra":)"));
}

TEST(JsonReader, NonFiniteFloatsAreWrittenSoTheyReadBack) {
    Sample sample;
    sample.id = "a";
    sample.speed = std::numeric_limits<double>::quiet_NaN();
    sample.latitude = std::numeric_limits<double>::infinity();
    const std::string text = json::write(sample);
    // JSON has no text for NaN or infinity. A plain double falls back to 0.0, and an optional one
    // to null. The text is readable again, but the original values are gone: `latitude` comes back
    // empty.
    EXPECT_NE(text.find(R"("speed":0.0,"latitude":null)"), std::string::npos) << text;
    EXPECT_EQ(json::to_value(sample)["speed"], 0.0);
    EXPECT_TRUE(json::to_value(sample)["latitude"].is_null());
    EXPECT_TRUE(json::read<Sample>(text));
}

TEST(JsonReader, InvalidUtf8TextsAreRepairedButPathsRefused) {
    // The bad byte becomes U+FFFD, the replacement character. That is acceptable for text, but a
    // path altered in this way would name a different file, so paths report an error instead.
    EXPECT_EQ(json::write(std::string("a\xff")), "\"a\xef\xbf\xbd\"");
    EXPECT_EQ(json::to_value(std::string("a\xff")).dump(), "\"a\xef\xbf\xbd\"");

    // Writing a path can fail, so the call returns a result that has to be checked, where writing
    // a string gives the text directly.
    const auto bad = json::write(std::filesystem::path("/photos/\xff"));
    EXPECT_EQ(error_of(bad), "path contains invalid UTF-8 characters");
    EXPECT_EQ(error_of(json::to_value(std::filesystem::path("/photos/\xff"))),
              "path contains invalid UTF-8 characters");
    EXPECT_EQ(*json::write(std::filesystem::path("/photos/\xc3\xa9")), "\"/photos/\xc3\xa9\"");
    EXPECT_EQ(*json::read<std::filesystem::path>(R"("/a\u00e9")"), std::filesystem::path("/a\xc3\xa9"));
}

TEST(JsonReader, FixedLengthArrays) {
    using Bytes = std::array<std::uint8_t, 4>;
    EXPECT_EQ(*json::read<Bytes>("[1,2,3,255]"), (Bytes{1, 2, 3, 255}));
    // As with records, a wrong length is reported at the closing bracket, with all elements
    // counted, even those past the fourth. A bad element is reported at its own start, here column
    // 8.
    EXPECT_EQ(error_of(json::read<Bytes>("[1,2,3]")),
              "invalid length 3, expected an array of length 4 at line 1 column 7");
    EXPECT_EQ(error_of(json::read<Bytes>("[1,2,3,4,5]")),
              "invalid length 5, expected an array of length 4 at line 1 column 11");
    EXPECT_EQ(error_of(json::read<Bytes>("[1,2,3,256]")),
              "invalid value: integer `256`, expected u8 at line 1 column 8");
    EXPECT_EQ(json::write(Bytes{0, 1, 2, 3}), "[0,1,2,3]");
}

TEST(JsonReader, FlattenedBasesAreFieldsAtTheRecordsOwnLevel) {
    Space space;
    space.name = "Photos";
    space.files = 3;
    space.bytes = 300;
    space.free_bytes = 9;
    const std::string text = json::write(space);
    EXPECT_EQ(text, R"({"name":"Photos","files":3,"free_bytes":9,"bytes":300})");  // `latest` is omitted
    space.latest = "2025-01-01";
    EXPECT_EQ(json::write(space), R"({"name":"Photos","files":3,"free_bytes":9,"latest":"2025-01-01","bytes":300})");
    EXPECT_EQ(json::write_pretty(space), nlohmann::ordered_json::parse(json::write(space)).dump(2));
    EXPECT_EQ(json::to_value(space), nlohmann::json::parse(json::write(space)));

    // Read back in any key order and in the array form; a base's required key is required.
    const auto back = json::read<Space>(R"({"bytes":300,"latest":"2025-01-01","files":3,"name":"Photos","free_bytes":9})");
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, space);
    // Positions follow the combined list, not the inheritance order: name, files, free_bytes,
    // latest, bytes.
    const auto array = json::read<Space>(R"(["Photos",3,9,"2025-01-01",300])");
    ASSERT_TRUE(array) << array.error();
    EXPECT_EQ(*array, space);
    EXPECT_EQ(error_of(json::read<Space>(R"({"name":"a","free_bytes":null,"bytes":1})")),
              "missing field `files` at line 1 column 40");
    // `free_bytes` and `bytes` are missing as well, but the repeated key is reported first because
    // missing fields are looked for at the closing brace.
    EXPECT_EQ(error_of(json::read<Space>(R"({"name":"a","files":1,"files":2})")),
              "duplicate field `files` at line 1 column 23");
    // The flattened names are listed like the record's own. With more than two the wording changes
    // to "expected one of", unlike the "or" used for Body.
    EXPECT_EQ(error_of(json::read<Space>(R"({"name":"a","count":1})")),
              "unknown field `count`, expected one of `name`, `files`, `free_bytes`, `latest`, `bytes` at line 1 "
              "column 13");
    EXPECT_EQ(error_of(json::read<Space>("[]")), "invalid length 0, expected struct Space with 5 elements at line 1 column 2");
}

}  // namespace
}  // namespace kestrova
