/*
 * Checks how a resource record is read from JSON text and written back in compact, pretty and
 * untyped form. The tests start from two fixture texts, one with just the required keys and one
 * with all thirty, and make variants by swapping one piece of a fixture for another. Expected
 * texts are either spelled out in full or derived by parsing the compact text with nlohmann, so
 * key order, number spelling and error wording are fixed here. The tests share no mutable state
 * and can run in any order.
 */
#include "native_receiver/records/resource.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace kestrova::native_receiver {
namespace {

// The twelve required keys only.
constexpr std::string_view minimal =
    R"({"resource_id":"r1","upload_id":"upload-1","asset_id":"asset-1","resource_type":"photo",)"
    R"("filename":"IMG_0001.HEIC","media_type":"image/heic","size":2048,"sha256":"ab12",)"
    R"("received_bytes":0,"status":"pending","temp_path":"/b/.kestrova/tmp/upload-1/r1",)"
    R"("updated_at":"2024-05-01T09:30:00Z"})";

// Every key, in declaration order, as the record's writer gives it.
constexpr std::string_view complete =
    R"({"resource_id":"r1","upload_id":"upload-1","asset_id":"asset-1","resource_type":"photo",)"
    R"("filename":"IMG_0001.HEIC","media_type":"image/heic","size":18446744073709551615,"sha256":"ab12",)"
    R"("captured_at":"2024-04-30T18:00:00Z","location_latitude":48.8566,"location_longitude":-2.5e-05,)"
    R"("album_titles":["Paris","Caf\u00e9 \"Nord\""],"favorite":true,"hidden":false,)"
    R"("captured_year":"2024","captured_month":"04","received_bytes":2048,"status":"verified",)"
    R"("temp_path":"","final_path":"/b/2024/04/IMG_0001.HEIC","storage_relative_path":"2024/04/IMG_0001.HEIC",)"
    R"("storage_date_source":"captured_at","error":null,"started_at":"2024-05-01T09:29:00Z",)"
    R"("last_saved_received_bytes":2048,"last_saved_at_unix":1714555800,)"
    R"("speed_sample_received_bytes":1024,"speed_sample_at_unix_ms":1714555800123,)"
    R"("bytes_per_second":1536.25,"updated_at":"2024-05-01T09:30:00Z"})";

// Replaces the first match of `from` and leaves later ones alone. The function returns a string,
// so gtest's ASSERT macros, which need a void function, cannot be used; a missing piece is
// recorded as a failure and the unchanged text goes back to the caller.
std::string with(std::string_view base, std::string_view from, std::string_view to) {
    std::string text(base);
    const auto at = text.find(from);
    if (at == std::string::npos) ADD_FAILURE() << "fixture lacks " << from;
    else text.replace(at, from.size(), to);
    return text;
}

// Gives a success a text of its own, so that an unexpected success shows as a plain string
// mismatch and error() is asked only of a failed result.
std::string error_of(const Result<NativeResource>& result) {
    return result ? std::string("(no error)") : result.error();
}

TEST(NativeResourceJson, RequiredKeysOnlyReadWithDefaultsAndWriteAllThirtyKeys) {
    const auto resource = read_native_resource(minimal);
    ASSERT_TRUE(resource) << resource.error();
    // These ten optionals are the keys that the written text further down shows as null. The eight
    // remaining keys that may be missing have plain defaults and are checked after them.
    EXPECT_FALSE(resource->captured_at || resource->location_latitude || resource->location_longitude ||
                 resource->captured_year || resource->captured_month || resource->final_path ||
                 resource->storage_relative_path || resource->storage_date_source || resource->error ||
                 resource->started_at);
    EXPECT_TRUE(resource->album_titles.empty());
    EXPECT_FALSE(resource->favorite || resource->hidden);
    // One nonzero counter among the four is enough to make the sum nonzero.
    EXPECT_EQ(resource->last_saved_received_bytes + resource->last_saved_at_unix +
                  resource->speed_sample_received_bytes + resource->speed_sample_at_unix_ms,
              0u);
    EXPECT_EQ(resource->bytes_per_second, 0.0);
    // Writing leaves no key out: 12 required, 10 null and 8 with an empty, false or zero value
    // make the 30. The defaults stand at their declared places between the required keys, and the
    // speed is written as 0.0, not 0, so it stays a floating-point number.
    EXPECT_EQ(write_json(*resource),
              R"({"resource_id":"r1","upload_id":"upload-1","asset_id":"asset-1","resource_type":"photo",)"
              R"("filename":"IMG_0001.HEIC","media_type":"image/heic","size":2048,"sha256":"ab12",)"
              R"("captured_at":null,"location_latitude":null,"location_longitude":null,"album_titles":[],)"
              R"("favorite":false,"hidden":false,"captured_year":null,"captured_month":null,)"
              R"("received_bytes":0,"status":"pending","temp_path":"/b/.kestrova/tmp/upload-1/r1",)"
              R"("final_path":null,"storage_relative_path":null,"storage_date_source":null,"error":null,)"
              R"("started_at":null,"last_saved_received_bytes":0,"last_saved_at_unix":0,)"
              R"("speed_sample_received_bytes":0,"speed_sample_at_unix_ms":0,"bytes_per_second":0.0,)"
              R"("updated_at":"2024-05-01T09:30:00Z"})");
}

TEST(NativeResourceJson, RoundTripsByteForByteInBothLayouts) {
    const auto resource = read_native_resource(complete);
    ASSERT_TRUE(resource) << resource.error();
    EXPECT_EQ(resource->album_titles[1], "Caf\xc3\xa9 \"Nord\"");
    // 18446744073709551615 is 2^64 - 1. A detour through a double would round it, so this also
    // shows that the size is read as an integer.
    EXPECT_EQ(resource->size, std::numeric_limits<std::uint64_t>::max());
    // Non-ASCII is written raw, not escaped.
    const std::string compact = with(complete, "Caf\\u00e9", "Caf\xc3\xa9");
    // Apart from that one escape the output equals the input, so -2.5e-05, 1536.25 and the escaped
    // quotes keep their spelling.
    EXPECT_EQ(write_json(*resource), compact);
    // A second write gives the same text, so writing leaves nothing behind that changes the next
    // result.
    EXPECT_EQ(write_json(*resource), write_json(*resource));

    const std::string pretty = write_json_pretty(*resource);
    // ordered_json keeps keys in the order they were parsed, which makes its two-space dump a
    // reference for the pretty layout that does not depend on the record's own writer.
    EXPECT_EQ(pretty, nlohmann::ordered_json::parse(compact).dump(2));
    const auto again = read_native_resource(pretty);
    ASSERT_TRUE(again) << again.error();
    // Comparing the records as well as the texts catches a field that is read but not written.
    EXPECT_EQ(*again, *resource);
    EXPECT_EQ(write_json_pretty(*again), pretty);

    // The untyped form: same keys and values, keys in byte order.
    const nlohmann::json value = json_value(*resource);
    // nlohmann::json sorts its keys, so both sides are in byte order and the dumps can be compared
    // as text.
    EXPECT_EQ(value.dump(), nlohmann::json::parse(compact).dump());
    // The largest u64 does not fit a signed integer, so the value has to be stored as unsigned.
    EXPECT_TRUE(value["size"].is_number_unsigned());
    EXPECT_TRUE(value["error"].is_null());
}

TEST(NativeResourceJson, ReadFaults) {
    // Columns count from 1. A missing key is reported at the closing brace: the minimal text has
    // 286 characters, and without the 19 of `"status":"pending",` the brace stands at 267. A
    // repeated key is reported at its own opening quote (208), a wrong value at its first
    // character (149 for the size), a short array at its closing bracket and trailing text at its
    // first character (287).
    const struct { std::string text; std::string error; } cases[] = {
        {with(minimal, R"("status":"pending",)", ""), "missing field `status` at line 1 column 267"},
        {with(minimal, R"("temp_path":"/b/.kestrova/tmp/upload-1/r1",)", ""),
         "missing field `temp_path` at line 1 column 243"},
        {with(minimal, R"("status":"pending")", R"("status":"pending","status":"failed")"),
         "duplicate field `status` at line 1 column 208"},
        {with(minimal, R"("size":2048)", R"("size":18446744073709551616)"),
         "invalid value: integer `18446744073709551616`, expected u64 at line 1 column 149"},
        {with(minimal, R"("size":2048)", R"("size":-1)"),
         "invalid value: integer `-1`, expected u64 at line 1 column 149"},
        {with(minimal, R"("received_bytes":0)", R"("received_bytes":0.5)"),
         "invalid type: floating point `0.5`, expected u64 at line 1 column 187"},
        {with(minimal, R"("size":2048)", R"("size":"2048")"),
         R"(invalid type: string "2048", expected u64 at line 1 column 149)"},
        {with(minimal, R"("status":"pending")", R"("status":null)"),
         "invalid type: null, expected a string at line 1 column 198"},
        {with(minimal, R"("status":"pending")", R"("status":"pending","album_titles":null)"),
         "invalid type: null, expected a sequence at line 1 column 223"},
        {with(minimal, R"("status":"pending")", R"("status":"pending","favorite":null)"),
         "invalid type: null, expected a boolean at line 1 column 219"},
        {with(minimal, R"("status":"pending")", R"("status":"pending","bytes_per_second":null)"),
         "invalid type: null, expected f64 at line 1 column 227"},
        {with(minimal, R"("status":"pending")", R"("status":"pending","location_latitude":"48")"),
         R"(invalid type: string "48", expected f64 at line 1 column 228)"},
        {"\"r1\"", R"(invalid type: string "r1", expected struct NativeResource at line 1 column 1)"},
        {R"(["r1","upload-1"])", "invalid length 2, expected struct NativeResource with 30 elements at line 1 column 17"},
        {std::string(minimal) + ",", "trailing characters at line 1 column 287"},
    };
    for (const auto& c : cases) {
        // The whole message is compared, so a change of wording or column fails. The input is
        // printed with the failure because the cases have no names.
        EXPECT_EQ(error_of(read_native_resource(c.text)), c.error) << c.text;
    }
}

TEST(NativeResourceJson, NullAndMissingOptionalsAndUnknownKeys) {
    const auto explicit_null = read_native_resource(with(minimal, R"("status":"pending")",
                                                         R"("status":"pending","final_path":null)"));
    const auto missing = read_native_resource(minimal);
    ASSERT_TRUE(explicit_null && missing);
    // An explicit null and an absent key give equal records, so nothing downstream can tell them
    // apart.
    EXPECT_EQ(*explicit_null, *missing);

    const auto unknown = read_native_resource(
        with(minimal, R"("status":"pending")", R"("status":"pending","Status":"x","legacy":{"a":[1]})"));
    ASSERT_TRUE(unknown) << unknown.error();
    // Keys are matched by exact case: "Status" is an unknown key, not a second "status", which
    // would have been refused as a duplicate. The nested "legacy" value is skipped whole.
    EXPECT_EQ(unknown->status, "pending");
    // Unknown keys are dropped on reading and do not come back when the record is written.
    EXPECT_EQ(write_json(*unknown), write_json(*missing));

    // An integer speed is a number like any other.
    const auto integral_speed = read_native_resource(
        with(minimal, R"("status":"pending")", R"("status":"pending","bytes_per_second":5)"));
    ASSERT_TRUE(integral_speed) << integral_speed.error();
    EXPECT_EQ(integral_speed->bytes_per_second, 5.0);
}

// JSON has no infinity or NaN, so the writer must replace them by something the reader takes. An
// optional float becomes null, but the speed must become 0.0, because the reader refuses null for
// it.
TEST(NativeResourceJson, NonFiniteFloatsStillReadBack) {
    NativeResource resource = *read_native_resource(minimal);
    resource.bytes_per_second = std::numeric_limits<double>::infinity();
    resource.location_latitude = std::numeric_limits<double>::quiet_NaN();
    const std::string text = write_json(resource);
    EXPECT_NE(text.find(R"("location_latitude":null,)"), std::string::npos);
    EXPECT_NE(text.find(R"("bytes_per_second":0.0,)"), std::string::npos);
    const auto back = read_native_resource(text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->bytes_per_second, 0.0);
    EXPECT_FALSE(back->location_latitude);
    // The untyped form applies the same replacement as the text writer.
    EXPECT_EQ(json_value(resource)["bytes_per_second"], 0.0);
}

TEST(NativeResourceJson, TransferRowCopiesItsNineFields) {
    const auto resource = read_native_resource(complete);
    ASSERT_TRUE(resource);
    const NativeReceiverTransferResource row = transfer_resource_payload(*resource);
    // The row has its own key order, with the status and the received bytes ahead of the size, so
    // it is not simply a cut from the full record's text.
    EXPECT_EQ(write_json(row),
              R"({"resource_id":"r1","upload_id":"upload-1","filename":"IMG_0001.HEIC",)"
              R"("media_type":"image/heic","status":"verified","received_bytes":2048,)"
              R"("size":18446744073709551615,"bytes_per_second":1536.25,"updated_at":"2024-05-01T09:30:00Z"})");
    // The pretty and untyped forms are derived from the compact text that was just checked, so
    // they need no expected texts of their own.
    EXPECT_EQ(write_json_pretty(row), nlohmann::ordered_json::parse(write_json(row)).dump(2));
    EXPECT_EQ(json_value(row).dump(), nlohmann::json::parse(write_json(row)).dump());
}

}  // namespace
}  // namespace kestrova::native_receiver
