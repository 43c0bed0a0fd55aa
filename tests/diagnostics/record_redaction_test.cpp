// Rows of the receiver's answers rebuilt for a shareable bundle: every key of a row's table,
// nothing else, each value masked, replaced or copied by its rule.

#include "diagnostics/record_redaction.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kestrova::diagnostics {
namespace {

using nlohmann::json;

// Rebuilds device and resource rows from sample answers and compares them with what may be shared.
// The samples mix private values, members outside the tables and values of the wrong type. Fixed
// key counts catch both a member that slips through and one that goes missing, since a value that
// is absent or unusable becomes null while its key stays. The last test takes the helpers for
// paths, file names and text members on their own.
constexpr std::size_t DEVICE_KEYS = 11;
constexpr std::size_t RESOURCE_KEYS = 19;

TEST(RecordRedaction, DeviceRowsKeepOnlyTheirKeysWithEveryValueByItsRule) {
    // Three rows: a full one with two members that must vanish, token_hash and serial, one with
    // values of the wrong type, and a bare number in place of a row.
    const json answer = {{"devices",
                          {{{"client_device_id", "0123456789abcdef-phone"},
                            {"client_device_name", "Alice's iPhone"},
                            {"token_hash", "deadbeef"},
                            {"device_info",
                             {{"display_name", ""},
                              {"user_assigned_name", "Alice"},
                              {"model", "iPhone"},
                              {"system_name", "iOS"},
                              {"system_version", "18.1"},
                              {"vendor_identifier", "ABCDEFGH-1234"},
                              {"storage_capacity_bytes", 128},
                              {"storage_available_bytes", 64},
                              {"serial", "SECRET"}}},
                            {"paired_at", "2024-05-01T10:00:00Z"},
                            {"last_seen_at", nullptr},
                            {"upload_count", 3},
                            {"verified_bytes", 1234},
                            {"storage_layout", {{"nested", {1, 2}}}}},
                           {{"client_device_id", 7}, {"client_device_name", "   "}, {"device_info", "a string"}},
                           42}}};
    const json rows = redact_devices(answer);
    // Rows are not filtered: even the number 42 gives a row, with null under every key.
    ASSERT_EQ(rows.size(), 3u);
    for (const json& row : rows) EXPECT_EQ(row.size(), DEVICE_KEYS) << row.dump();

    const json& first = rows[0];
    // A long identifier keeps its first and last four characters, enough to match rows with each
    // other without giving the whole value away.
    EXPECT_EQ(first["client_device_id"], "0123...hone");
    EXPECT_EQ(first["client_device_name"], "redacted device name");
    EXPECT_FALSE(first.contains("token_hash"));
    EXPECT_EQ(first["paired_at"], "2024-05-01T10:00:00Z");
    EXPECT_TRUE(first["last_seen_at"].is_null());
    EXPECT_TRUE(first["resource_count"].is_null()) << "absent members are null";
    EXPECT_EQ(first["storage_layout"], json({{"nested", {1, 2}}})) << "copied whole";
    const json& info = first["device_info"];
    // The nested object has a key table of its own, counted apart from DEVICE_KEYS although both
    // come to 11. Here serial is dropped and missing members such as model_identifier are added as
    // null.
    EXPECT_EQ(info.size(), 11u);
    // Differs from client_device_name, where a blank string becomes null, as the second row shows.
    EXPECT_EQ(info["display_name"], "redacted device name") << "any string, the empty one too";
    EXPECT_EQ(info["user_assigned_name"], "redacted device name");
    EXPECT_EQ(info["vendor_identifier"], "ABCD...1234");
    EXPECT_EQ(info["model"], "iPhone");
    EXPECT_EQ(info["system_version"], "18.1");
    EXPECT_EQ(info["storage_capacity_bytes"], 128);
    EXPECT_TRUE(info["model_identifier"].is_null());
    EXPECT_FALSE(info.contains("serial"));

    EXPECT_TRUE(rows[1]["client_device_id"].is_null()) << "an identifier that is not a string";
    EXPECT_TRUE(rows[1]["client_device_name"].is_null()) << "a blank name";
    EXPECT_TRUE(rows[1]["device_info"].is_null()) << "a device info that is not an object";
    for (const auto& [key, value] : rows[2].items()) EXPECT_TRUE(value.is_null()) << key;

    // A missing list, a null, an object in its place, an empty list and an answer that is only a
    // string all give an empty array, so callers can loop over the result in each case.
    for (const json& empty : {json::object(), json({{"devices", nullptr}}), json({{"devices", json::object()}}),
                              json({{"devices", json::array()}}), json("devices")}) {
        EXPECT_EQ(redact_devices(empty), json::array()) << empty.dump();
    }
}

TEST(RecordRedaction, ResourceRowsMaskNamesPathsAndErrors) {
    // At 36 characters this is long enough to be masked by its ends, unlike the two identifiers
    // that follow it in the row.
    const std::string id(36, 'r');
    const json answer = {{"resources",
                          {{{"resource_id", id},
                            {"upload_id", "up-1"},
                            {"asset_id", ""},
                            {"filename", "IMG_0001.HEIC"},
                            {"final_path", "/home/alice/Kestrova Library/2024/05/IMG_0001.HEIC"},
                            {"error", "disk /home/alice is full"},
                            {"device_name", "Alice's iPhone"},
                            {"device_info", nullptr},
                            {"size", 2048},
                            {"status", "verified"},
                            {"sha256", std::string(64, 'a')},
                            {"location_latitude", 52.5},
                            {"album_titles", {"Holiday"}},
                            {"storage_relative_path", "2024/05/IMG_0001.HEIC"},
                            {"device_presence", "present"}},
                           {{"resource_id", 5}, {"filename", "README"}, {"final_path", "/home/alice/2024.05"},
                            {"error", "   "}, {"device_name", ""}},
                           {{"filename", 12}, {"final_path", "/home/alice/photos/"}}}}};
    const json rows = redact_resources(answer);
    ASSERT_EQ(rows.size(), 3u);
    for (const json& row : rows) EXPECT_EQ(row.size(), RESOURCE_KEYS) << row.dump();

    const json& first = rows[0];
    EXPECT_EQ(first["resource_id"], "rrrr...rrrr");
    // Four characters would be shown in full by the first and last four, so only the length is
    // given. An empty identifier gets a word of its own.
    EXPECT_EQ(first["upload_id"], "id:4");
    EXPECT_EQ(first["asset_id"], "empty");
    EXPECT_EQ(first["filename"], "redacted.HEIC") << "the extension as written";
    EXPECT_EQ(first["final_path"], "redacted path.HEIC");
    // The message is replaced whole, because free text can carry a path, as this one does.
    EXPECT_EQ(first["error"], "redacted error message");
    EXPECT_EQ(first["device_name"], "redacted device name");
    EXPECT_TRUE(first["device_info"].is_null());
    EXPECT_EQ(first["size"], 2048);
    EXPECT_EQ(first["status"], "verified");
    // The whole output is searched, so a private value is found in whichever field it turns up.
    // The search heeds case: "alice" catches the home folder, while the name "Alice's iPhone" is
    // covered by the check of device_name above.
    const std::string text = rows.dump();
    for (const char* gone : {"sha256", "location_latitude", "album_titles", "storage_relative_path", "device_presence",
                             "alice", "Holiday"}) {
        EXPECT_EQ(text.find(gone), std::string::npos) << gone;
    }

    EXPECT_TRUE(rows[1]["resource_id"].is_null());
    EXPECT_EQ(rows[1]["filename"], "redacted filename");
    // The rule looks only at the text after the last dot of the last path part and does not ask
    // whether it is a file, so "2024.05" gives ".05".
    EXPECT_EQ(rows[1]["final_path"], "redacted path.05") << "a folder with a dot in its name";
    EXPECT_TRUE(rows[1]["error"].is_null());
    EXPECT_TRUE(rows[1]["device_name"].is_null());
    EXPECT_TRUE(rows[2]["filename"].is_null());
    // Nothing follows the final slash, so there is no name to take an extension from.
    EXPECT_EQ(rows[2]["final_path"], "redacted path");
    EXPECT_EQ(redact_resources(json({{"resources", 3}})), json::array());
}

TEST(RecordRedaction, PathsFileNamesAndTextMembers) {
    // A dot at the start of the name begins no extension, and one with nothing or only a space
    // after it adds none. Otherwise the rest is kept at any length, spaces included.
    const std::vector<std::pair<std::string, std::string>> paths = {
        {"/a/IMG_1.heic", "redacted path.heic"},   {"/a/b/", "redacted path"},
        {"/a/.hidden", "redacted path"},           {"/a/name.", "redacted path"},
        {"/a/name. ", "redacted path"},            {"/a/clip.Very Long Extension", "redacted path.Very Long Extension"},
        {"..", "redacted path"},                   {"", "redacted path"},
    };
    for (const auto& [path, expected] : paths) EXPECT_EQ(redact_path(path), expected) << path;
    const json name = "photo.JPG";
    EXPECT_EQ(redact_filename(&name), "redacted.JPG");
    // A null pointer stands for a member that is not there and gives no value, not the placeholder
    // text.
    EXPECT_EQ(redact_filename(nullptr), std::nullopt);

    // Text is trimmed at both ends, and what is blank after that counts as absent, just like a
    // number or a null.
    const json value = {{"padded", "  text \n"}, {"blank", "  "}, {"number", 3}, {"null", nullptr}};
    EXPECT_EQ(json_string(value, "padded"), "text");
    for (const char* member : {"blank", "number", "null", "missing"}) EXPECT_EQ(json_string(value, member), std::nullopt);
    // The value is itself a string equal to the member's name; only an object can have members, so
    // the result is empty.
    EXPECT_EQ(json_string(json("padded"), "padded"), std::nullopt);
}

}  // namespace
}  // namespace kestrova::diagnostics
