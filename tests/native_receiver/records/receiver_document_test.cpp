/*
 * Checks the JSON form of the whole receiver document: what may be left out, what is written back,
 * and which message and position a malformed text gives. One full sample, already in the writer's
 * own form, is read, written compactly, indented and as a JSON value, and read again, so any lost
 * field or changed order shows as a text difference. Smaller texts then cover defaults, repeated
 * keys, the array form of records and the faults. The last test alters the full sample so that a
 * failure deep inside a device must surface from the document's writers.
 */
#include "native_receiver/records/receiver_document.hpp"

#include <gtest/gtest.h>

namespace kestrova::native_receiver {
namespace {

// Works for any result type that tests as a bool and has error(). A result that succeeded yields a
// placeholder, so a fault test that meets no fault fails with readable text instead of asking a
// good result for its error.
std::string error_of(const auto& result) {
    return result ? std::string("(no error)") : result.error();
}

// What a default document writes: all six keys are present even when there is nothing in them. It
// also serves as the valid start of the trailing characters case below.
constexpr std::string_view empty_document =
    R"({"receiver_id":"","devices":{},"token_hashes":{},"uploads":{},"resources":{},"cleanup_events":[]})";

// A document as its writer gives it: keys in table order, map entries in key order.
const std::string full_document =
    R"({"receiver_id":"receiver-0123456789abcdef0123456789abcdef",)"
    R"("devices":{)"
    R"("desktop-ui":{"client_device_id":"desktop-ui","client_device_name":"Kestrova Desktop",)"
    R"("device_info":null,"device_folder_name":null,"previous_device_names":[],)"
    R"("paired_at":"2024-05-01T09:00:00Z","last_seen_at":null},)"
    R"("phone-1":{"client_device_id":"phone-1","client_device_name":"Ann's iPhone",)"
    R"("device_info":{"model":"iPhone15,2","system_version":"17.4"},"device_folder_name":"Ann",)"
    R"("previous_device_names":["iPhone","Ann's old iPhone"],"paired_at":"2024-05-01T09:30:00Z",)"
    R"("last_seen_at":"2024-05-02T10:00:00Z",)"
    R"("directory_grant":{"root":"/media/ann/Photos/Kestrova/Trips",)"
    R"("identity":{"device":2049,"inode":77,"created_seconds":1714555800,"created_nanos":5},)"
    R"("creations":{"req-1":{"parent":[],"name":"Rome","staging":".kestrova-provision-ab",)"
    R"("identity":{"device":2049,"inode":78,"created_seconds":1714555900,"created_nanos":6},)"
    R"("parent_identity":{"device":2049,"inode":77,"created_seconds":1714555800,"created_nanos":5}}}}}},)"
    R"("token_hashes":{"0f1e":"phone-1","aa55":"desktop-ui"},)"
    R"("uploads":{"legacy-import":{"upload_id":"legacy-import","device_id":"legacy-import",)"
    R"("device_name":"Existing Backup Files","device_info":null,"device_folder_name":null,)"
    R"("created_at":"2024-04-01T00:00:00Z"},)"
    R"("upload-1":{"upload_id":"upload-1","device_id":"phone-1","device_name":"Ann's iPhone",)"
    R"("device_info":[1,2.5,"x"],"device_folder_name":null,"created_at":"2024-05-02T09:59:00Z"}},)"
    R"("resources":{"r1":{"resource_id":"r1","upload_id":"upload-1","asset_id":"asset-1",)"
    R"("resource_type":"photo","filename":"IMG_0001.HEIC","media_type":"image/heic","size":2048,)"
    R"("sha256":"ab12","captured_at":null,"location_latitude":null,"location_longitude":null,)"
    R"("album_titles":[],"favorite":false,"hidden":false,"captured_year":null,"captured_month":null,)"
    R"("received_bytes":1024,"status":"uploading","temp_path":"/b/.kestrova/tmp/upload-1/r1",)"
    R"("final_path":null,"storage_relative_path":null,"storage_date_source":null,"error":null,)"
    R"("started_at":"2024-05-02T10:00:00Z","last_saved_received_bytes":1024,"last_saved_at_unix":1714644000,)"
    R"("speed_sample_received_bytes":1024,"speed_sample_at_unix_ms":1714644000000,)"
    R"("bytes_per_second":512.5,"updated_at":"2024-05-02T10:00:00Z"}},)"
    R"("cleanup_events":[{"cleanup_event_id":"cleanup-1","upload_id":"upload-1","asset_id":"asset-0",)"
    R"("device_id":"phone-1","device_name":"Ann's iPhone","resource_ids":["r0"],"resource_count":1,)"
    R"("total_bytes":10,"media_types":["image/jpeg"],)"
    R"("resource_summaries":[{"extension":"JPG","media_type":"image/jpeg","resource_type":"photo","size":10}],)"
    R"("captured_at":null,"location_latitude":1.5,"location_longitude":null,"album_titles":["Rome"],)"
    R"("favorite":true,"hidden":false,"audited_at":"","deleted_at":"2024-05-02T08:00:00Z",)"
    R"("reported_at":"2024-05-02T08:00:05Z"}]})";

TEST(NativeReceiverPersistJson, EmptyObjectIsAnEmptyDocument) {
    const auto document = read_native_receiver_persist("{}");
    ASSERT_TRUE(document) << document.error();
    // Equality with a default-constructed document shows that each missing key leaves its field at
    // the default.
    EXPECT_EQ(*document, NativeReceiverPersist{});
    EXPECT_EQ(*write_json(*document), empty_document);
    EXPECT_EQ(*write_json_pretty(*document),
              "{\n  \"receiver_id\": \"\",\n  \"devices\": {},\n  \"token_hashes\": {},\n"
              "  \"uploads\": {},\n  \"resources\": {},\n  \"cleanup_events\": []\n}");
    // Every position of the document's array form is optional.
    EXPECT_EQ(read_native_receiver_persist(R"(["receiver-1"])")->receiver_id, "receiver-1");
}

TEST(NativeReceiverPersistJson, RoundTripsByteForByte) {
    const auto document = read_native_receiver_persist(full_document);
    ASSERT_TRUE(document) << document.error();
    EXPECT_EQ(document->devices.size(), 2u);
    EXPECT_EQ(document->devices.at("phone-1").directory_grant->creations.at("req-1").name, "Rome");
    // Byte equality works because the sample follows the writer's conventions: desktop-ui has no
    // directory_grant key at all, while its other absent values are spelled out as null.
    EXPECT_EQ(*write_json(*document), full_document);

    const auto pretty = write_json_pretty(*document);
    ASSERT_TRUE(pretty);
    // The reference is parsed as ordered_json because plain json would sort the keys and the
    // indented text would then differ in order.
    EXPECT_EQ(*pretty, nlohmann::ordered_json::parse(full_document).dump(2));
    const auto again = read_native_receiver_persist(*pretty);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, *document);
    // Writing compactly after a pass through the indented form must give the first text again, so
    // indentation carries no meaning.
    EXPECT_EQ(*write_json(*again), full_document);

    const auto value = json_value(*document);
    ASSERT_TRUE(value);
    // Both sides are plain json here, whose keys are sorted, so this compares content and not the
    // writer's key order.
    EXPECT_EQ(value->dump(), nlohmann::json::parse(full_document).dump());
    // An upload holds no path, and its text is passed to parse without unwrapping. Writing a
    // device gives a result that has to be unwrapped, since its grant's root can fail to convert.
    EXPECT_EQ(json_value(document->uploads.at("upload-1")),
              nlohmann::json::parse(write_json(document->uploads.at("upload-1"))));
}

TEST(NativeReceiverPersistJson, DeviceDefaultsAndWrittenForm) {
    // The keys are in another order than the written one, nickname is unknown, and directory_grant
    // is an explicit null. The unknown key is dropped, and the null grant reads as absent.
    const auto document = read_native_receiver_persist(
        R"({"devices":{"phone-1":{"paired_at":"2024-05-01T09:30:00Z","client_device_name":"Ann's iPhone",)"
        R"("client_device_id":"phone-1","directory_grant":null,"nickname":"unknown key"}}})");
    ASSERT_TRUE(document) << document.error();
    const NativeDevice& device = document->devices.at("phone-1");
    EXPECT_TRUE(device.previous_device_names.empty());
    EXPECT_FALSE(device.last_seen_at || device.device_info || device.device_folder_name || device.directory_grant);
    // Absent values are written as null, except directory_grant, whose key is left out altogether.
    EXPECT_EQ(*write_json(device),
              R"({"client_device_id":"phone-1","client_device_name":"Ann's iPhone","device_info":null,)"
              R"("device_folder_name":null,"previous_device_names":[],"paired_at":"2024-05-01T09:30:00Z",)"
              R"("last_seen_at":null})");
}

TEST(NativeReceiverPersistJson, DeviceInfoOfAnyShapeIsKept) {
    // device_info has no fixed shape, so a number, an array, a string and a bool must each come
    // back with the same text.
    for (const std::string info : {"42", R"([1,"a",{"b":null}])", R"("text")", "-7.25", "false"}) {
        const auto device = read_native_device(
            R"({"client_device_id":"p","client_device_name":"n","paired_at":"t","device_info":)" + info + "}");
        ASSERT_TRUE(device) << device.error();
        // The trailing comma makes the match cover the whole value: without it, 42 would also be
        // found at the start of 420 or 42.5.
        EXPECT_NE(write_json(*device)->find(R"("device_info":)" + info + ","), std::string::npos) << info;
    }
}

TEST(NativeReceiverPersistJson, RepeatedDeviceKeyKeepsTheLaterRecord) {
    // A repeated key in a map replaces the earlier entry, unlike a repeated field of a record,
    // which ReadFaults expects to be refused as a duplicate.
    const auto document = read_native_receiver_persist(
        R"({"devices":{"p":{"client_device_id":"p","client_device_name":"first","paired_at":"t"},)"
        R"("p":{"client_device_id":"p","client_device_name":"second","paired_at":"t"}},)"
        R"("token_hashes":{"h":"first","h":"second"}})");
    ASSERT_TRUE(document) << document.error();
    ASSERT_EQ(document->devices.size(), 1u);
    EXPECT_EQ(document->devices.at("p").client_device_name, "second");
    EXPECT_EQ(document->token_hashes.at("h"), "second");
}

TEST(NativeReceiverPersistJson, ReadFaults) {
    // This prefix is 16 characters long, so the device value that follows starts at column 17,
    // which is where the case with the bare string "phone" is reported.
    const std::string device_prefix = R"({"devices":{"p":)";
    // A wrong type is reported at the value's first character, a missing field or short array at
    // the closing bracket. In the first case the device object opens at column 17 and closes at
    // 65, the expected column.
    const struct { std::string text; std::string error; } cases[] = {
        {device_prefix + R"({"client_device_id":"p","client_device_name":"n"}}})",
         "missing field `paired_at` at line 1 column 65"},
        {device_prefix + R"({"client_device_id":"p","client_device_name":"n","paired_at":"t","paired_at":"u"}}})",
         "duplicate field `paired_at` at line 1 column 82"},
        {R"({"uploads":{"u":{"upload_id":"u","device_id":"d","device_name":"n"}}})",
         "missing field `created_at` at line 1 column 67"},
        {R"({"resources":{"r":{"resource_id":"r"}}})", "missing field `upload_id` at line 1 column 37"},
        {R"({"cleanup_events":[{}]})", "missing field `cleanup_event_id` at line 1 column 21"},
        {device_prefix + R"({"client_device_id":"p","client_device_name":5}}})",
         "invalid type: integer `5`, expected a string at line 1 column 62"},
        {device_prefix + R"({"client_device_id":"p","client_device_name":"n","paired_at":"t",)"
                         R"("previous_device_names":null}}})",
         "invalid type: null, expected a sequence at line 1 column 106"},
        {device_prefix + R"("phone"}})", R"(invalid type: string "phone", expected struct NativeDevice at line 1 column 17)"},
        {R"({"uploads":{"u":7}})", "invalid type: integer `7`, expected struct NativeUpload at line 1 column 17"},
        {R"({"devices":null})", "invalid type: null, expected a map at line 1 column 12"},
        {R"({"token_hashes":{"h":1}})", "invalid type: integer `1`, expected a string at line 1 column 22"},
        {R"({"cleanup_events":{}})", "invalid type: map, expected a sequence at line 1 column 19"},
        {"5", "invalid type: integer `5`, expected struct NativeReceiverPersist at line 1 column 1"},
        // The array forms: required positions, and last_seen_at's position too.
        {device_prefix + R"(["p","n"]}})",
         "invalid length 2, expected struct NativeDevice with 8 elements at line 1 column 25"},
        {device_prefix + R"(["p","n",null,null,[],"t"]}})",
         "invalid length 6, expected struct NativeDevice with 8 elements at line 1 column 42"},
        {R"({"uploads":{"u":["u","d","n",null,null]}})",
         "invalid length 5, expected struct NativeUpload with 6 elements at line 1 column 39"},
        {std::string(empty_document) + " x", "trailing characters at line 1 column 99"},
        {"{}\n{}", "trailing characters at line 2 column 1"},
    };
    for (const auto& c : cases) {
        // The whole message is compared, position included, so a change in wording or in where the
        // reader stops counts as a failure.
        EXPECT_EQ(error_of(read_native_receiver_persist(c.text)), c.error) << c.text;
    }
}

TEST(NativeReceiverPersistJson, ArrayFormsWithTheirRequiredPositions) {
    // The device gives seven of its eight positions, leaving off the grant, and the upload gives
    // all six. In the object form last_seen_at may be missing, but an array must reach its
    // position, if just with null: six elements are refused above.
    const auto document = read_native_receiver_persist(
        R"({"devices":{"p":["p","n",null,null,[],"t",null]},"uploads":{"u":["u","d","n",null,null,"c"]}})");
    ASSERT_TRUE(document) << document.error();
    EXPECT_EQ(document->devices.at("p").paired_at, "t");
    EXPECT_FALSE(document->devices.at("p").last_seen_at);
    // created_at is the upload's sixth and last position, which is why the five-element array
    // above is refused.
    EXPECT_EQ(document->uploads.at("u").created_at, "c");
}

TEST(NativeReceiverPersistJson, GrantRootThatIsNotUtf8FailsTheWrite) {
    // A private copy is changed here, since full_document is shared by the tests and must stay as
    // it is.
    auto document = *read_native_receiver_persist(full_document);
    // One byte that is not UTF-8, in one device's grant, has to fail the write of the whole
    // document: the error passes up through the device, and no partial text is returned.
    document.devices.at("phone-1").directory_grant->root = "/media/ann/\xff";
    EXPECT_EQ(error_of(write_json(document)), "path contains invalid UTF-8 characters");
    EXPECT_EQ(error_of(write_json_pretty(document)), "path contains invalid UTF-8 characters");
    EXPECT_EQ(error_of(json_value(document)), "path contains invalid UTF-8 characters");
    // The device written alone fails with the same message, so the document adds no context of its
    // own to the error.
    EXPECT_EQ(error_of(write_json(document.devices.at("phone-1"))), "path contains invalid UTF-8 characters");
}

}  // namespace
}  // namespace kestrova::native_receiver
