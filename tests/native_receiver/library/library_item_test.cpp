// The library item built from one resource: its members, where the device comes from, the
// presence text and the storage pattern.

#include <cmath>
#include <limits>

#include "common/json_writer.hpp"
#include "native_receiver/library/library_browse_fixtures.hpp"
#include "native_receiver/library/library_item.hpp"

namespace kestrova::native_receiver::testing::browse {
namespace {

using library::library_resource_payload;
using nlohmann::json;

class LibraryItem : public BrowseTest {
protected:
    json item(const NativeResource& r, bool removed = false, std::string_view row_device_id = "",
              std::string_view row_device_name = "", bool desktop = false) {
        // The guard is a temporary that lasts until the full expression ends, so the payload is
        // built under the lock and returned after it is complete. A caller must not hold the lock
        // already.
        return library_resource_payload(*locked(), r, removed, row_device_id, row_device_name, desktop);
    }
};

// started_at and bytes_per_second are set on the record but missing from the expected value, and
// comparing whole objects makes a surplus member fail as well as a missing one.
TEST_F(LibraryItem, CarriesTheRecordWithoutTransferBookkeeping) {
    NativeResource r = stored("r1", "2024-05-01T08:00:00Z", "2025-01-05T00:00:00Z", 4096);
    r.album_titles = {"Holiday", "Sea"};
    r.favorite = true;
    r.captured_year = "2024";
    r.captured_month = "05";
    r.location_latitude = 47.5;
    // JSON has no NaN, so this coordinate has to arrive as null already in the value, not just in
    // the dumped text.
    r.location_longitude = std::numeric_limits<double>::quiet_NaN();
    r.storage_date_source = "captured_at";
    r.started_at = "2025-01-04T00:00:00Z";
    r.bytes_per_second = 12.5;

    const json value = item(r, false, "phone-1", "Alice's iPhone");
    // Nested braces follow the library's rule: a list of pairs that start with a string becomes an
    // object, as for device_info, while a plain list of strings such as the album titles becomes
    // an array.
    const json expected = {
        {"album_titles", {"Holiday", "Sea"}},
        {"asset_id", "asset-r1"},
        {"captured_at", "2024-05-01T08:00:00Z"},
        {"captured_month", "05"},
        {"captured_year", "2024"},
        {"device_id", "phone-1"},
        {"device_info", {{"model", "iPhone15,2"}}},
        {"device_name", "Alice's iPhone"},
        {"device_presence", "present"},
        {"error", nullptr},
        {"favorite", true},
        {"filename", "IMG_r1.HEIC"},
        {"final_path", "/space/2024/01/IMG_r1.HEIC"},
        {"hidden", false},
        {"location_latitude", 47.5},
        {"location_longitude", nullptr},
        {"media_type", "image/heic"},
        {"received_bytes", 4096},
        {"resource_id", "r1"},
        {"resource_type", "photo"},
        {"sha256", std::string(64, 'a')},
        {"size", 4096},
        {"status", "verified"},
        {"storage_date_source", "captured_at"},
        {"storage_layout", "backup_space_root_by_media_date"},
        {"storage_path_pattern", "YYYY/MM"},
        {"storage_relative_path", "2024/01/IMG_r1.HEIC"},
        {"updated_at", "2025-01-05T00:00:00Z"},
        {"upload_created_at", "2025-03-01T10:00:00Z"},
        {"upload_id", "upload-1"}};
    EXPECT_EQ(value, expected) << value.dump(2);
    EXPECT_EQ(value.size(), 30u);
}

// A client can count on the same 30 members for a bare record: a missing optional becomes null
// instead of being left out, and missing album titles become an empty array.
TEST_F(LibraryItem, OptionalFieldsWithoutValueAreNullMembers) {
    NativeResource r = resource("bare");
    const json value = item(r);
    EXPECT_EQ(value.size(), 30u);
    for (const char* key : {"captured_at", "captured_month", "captured_year", "error", "final_path",
                            "location_latitude", "location_longitude", "storage_date_source",
                            "storage_relative_path"}) {
        // This must stop the test, because reading an absent key from a const JSON object is
        // undefined behaviour.
        ASSERT_TRUE(value.contains(key)) << key;
        EXPECT_TRUE(value[key].is_null()) << key;
    }
    EXPECT_EQ(value["album_titles"], json::array());
}

TEST_F(LibraryItem, DeviceComesFromTheRowThenTheUploadThenNothing) {
    const NativeResource mine = resource("mine");
    EXPECT_EQ(item(mine, false, "row-device", "Row Name")["device_id"], "row-device");
    EXPECT_EQ(item(mine, false, "row-device", "Row Name")["device_name"], "Row Name");
    // With empty row values the device is taken from upload-1, which belongs to phone-1.
    EXPECT_EQ(item(mine)["device_id"], "phone-1");
    EXPECT_EQ(item(mine)["device_name"], "Alice's iPhone");

    // Its upload record is gone.
    const NativeResource orphan = resource("orphan", "upload-gone");
    // Without an upload the row values pass through unchanged, so an empty row gives empty
    // strings. The creation time is also an empty string, while the device information is null.
    for (const auto& [row_id, row_name] : {std::pair{"", ""}, std::pair{"phone-9", "Old Phone"}}) {
        const json value = item(orphan, false, row_id, row_name);
        EXPECT_EQ(value["device_id"], row_id);
        EXPECT_EQ(value["device_name"], row_name);
        EXPECT_TRUE(value["device_info"].is_null());
        EXPECT_EQ(value["upload_created_at"], "");
    }
    // An upload without device information.
    EXPECT_TRUE(item(resource("bob", "upload-2"))["device_info"].is_null());
}

// For the desktop, the import upload id outweighs the removed flag and gives unknown both times. A
// phone asking about the same resource sees present or removed, as it does for sent media.
TEST_F(LibraryItem, PresenceOfImportedMediaIsUnknownOnlyToTheDesktop) {
    const NativeResource imported = resource("found", std::string(LEGACY_IMPORT_UPLOAD_ID));
    const NativeResource sent = resource("sent");
    struct Case {
        const NativeResource* r;
        bool removed;
        bool desktop;
        std::string_view presence;
    };
    // Seven of the eight combinations are listed; sent media that is neither removed nor viewed by
    // the desktop is covered by the first test, which expects present.
    for (const Case& c : {Case{&imported, false, true, "unknown"}, Case{&imported, true, true, "unknown"},
                          Case{&imported, false, false, "present"}, Case{&imported, true, false, "removed"},
                          Case{&sent, false, true, "present"}, Case{&sent, true, true, "removed"},
                          Case{&sent, true, false, "removed"}}) {
        EXPECT_EQ(item(*c.r, c.removed, "", "", c.desktop)["device_presence"], c.presence)
            << c.r->resource_id << " removed=" << c.removed << " desktop=" << c.desktop;
    }
}

TEST_F(LibraryItem, StoragePatternFollowsTheNormalizedArchiveRule) {
    const NativeResource r = resource("r");
    // Surrounding spaces and letter case do not matter, so " FLAT " acts as flat and gives a
    // single dot. An empty or unknown rule falls back to year and month.
    for (const auto& [rule, pattern] : {std::pair{" FLAT ", "."}, std::pair{"flat", "."}, std::pair{"yyyy", "YYYY"},
                                        std::pair{"YYYY", "YYYY"}, std::pair{"yyyy-mm", "YYYY/MM"},
                                        std::pair{"", "YYYY/MM"}, std::pair{"monthly", "YYYY/MM"}}) {
        // The lock is released at the end of this statement, which lets item() take it again on
        // the next line.
        locked()->archive_rule = rule;
        EXPECT_EQ(item(r)["storage_path_pattern"], pattern) << '"' << rule << '"';
    }
}

// The answer writes items as text; it must be what the pretty dump of the item value shows,
// byte for byte, wherever the item sits.
TEST_F(LibraryItem, WrittenItemIsThePrettyDumpOfItsValue) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr double inf = std::numeric_limits<double>::infinity();
    // Covers the characters JSON must escape, the slash and DEL, and UTF-8 sequences of two, three
    // and four bytes. The zero byte is appended as a char because building a string from a literal
    // stops at the first zero.
    const std::string odd = std::string("q\"b\\s/\b\f\n\r\t\x01\x1f\x7f Z\xc3\xbcrich \xe6\x9d\xb1 \xf0\x9f\x98\x80") + '\0' + "end";
    // Each run breaks UTF-8 differently: a byte that is never valid, a cut three-byte sequence, an
    // encoded surrogate, an overlong slash, a code point above U+10FFFF, and a four-byte sequence
    // cut off by the end of the text.
    const std::string invalid = "a\xff b\xe2\x82 c\xed\xa0\x80 d\xc0\xaf e\xf4\x90\x80\x80 f\xf0\x9f\x98";

    // The size is the largest unsigned 64-bit value, which would come out as -1 if it were written
    // as a signed number.
    NativeResource full = stored("full", "2024-05-01T08:00:00Z", "2025-01-05T00:00:00Z", 18446744073709551615u);
    full.album_titles = {"Holiday", odd, invalid, ""};
    full.favorite = true;
    full.hidden = true;
    full.captured_year = "2024";
    full.captured_month = "05";
    // Negative zero must keep its sign, and 1e21 is large enough to need an exponent, so both test
    // number formatting that a plain conversion could get wrong.
    full.location_latitude = -0.0;
    full.location_longitude = 1e21;
    full.storage_date_source = "captured_at";
    full.error = odd;
    NativeResource texts = stored(odd, invalid, odd);
    texts.filename = invalid;
    texts.asset_id = odd;
    texts.sha256 = "";
    texts.location_latitude = 47.123456789012345;
    texts.location_longitude = 1e-7;
    NativeResource bare = resource("bare", "upload-odd");
    NativeResource imported = resource("found", std::string(LEGACY_IMPORT_UPLOAD_ID));
    std::vector<NativeResource> resources{full, texts, bare, imported};
    // The non-finite values must be written as null; the finite ones include the smallest
    // subnormal and the largest double. Ids continue from the four resources above, so they run
    // from c4 to c9.
    for (const double coordinate : {nan, inf, -inf, 123456789.125, 5e-324, 1.7976931348623157e308}) {
        NativeResource r = resource(fmt::format("c{}", resources.size()));
        r.location_latitude = coordinate;
        r.location_longitude = -coordinate;
        resources.push_back(r);
    }

    NativeUpload described = upload("upload-odd");
    // Arbitrary JSON from an upload has to be written faithfully too, including an invalid key,
    // empty containers and both integer limits. The lowest one is spelled as a subtraction because
    // its positive counterpart does not fit a signed 64-bit literal.
    described.device_info = json{{"model", odd},
                                 {invalid, invalid},
                                 {"numbers", {-9223372036854775807 - 1, 18446744073709551615u, 1.5, -0.0, 1e300, 0}},
                                 {"nested", {{"empty_object", json::object()}, {"empty_array", json::array()}}},
                                 {"flags", {true, false, nullptr}}};
    described.created_at = invalid;
    described.device_id = odd;
    described.device_name = invalid;
    NativeUpload scalar_info = upload("upload-odd");
    scalar_info.device_info = json("just a text");
    NativeUpload array_info = upload("upload-odd");
    array_info.device_info = json::array({json::object(), 2.5});
    // The null entry stands for a resource whose upload record is gone; the other three give
    // device information as an object, a plain text and an array.
    std::vector<const NativeUpload*> uploads{nullptr, &described, &scalar_info, &array_info};

    struct Row {
        bool removed;
        std::string_view device_id;
        std::string_view device_name;
        bool desktop;
    };
    const std::vector<Row> rows{{false, "", "", false}, {true, "phone-1", odd, true}, {false, invalid, "", true}};
    // Two patterns, ten resources, four uploads and three rows make 240 combinations. The upload
    // is passed in directly, so it need not match the resource's own upload id, and neither the
    // core nor its lock is involved.
    for (const std::string_view pattern : {std::string_view("YYYY/MM"), std::string_view(invalid)}) {
        for (const NativeResource& r : resources) {
            for (const NativeUpload* u : uploads) {
                for (const Row& row : rows) {
                    const json value = library::library_item_payload(r, u, pattern, row.removed, row.device_id,
                                                                     row.device_name, row.desktop);
                    kestrova::json::Writer alone(kestrova::json::Style::pretty);
                    library::write_library_item(alone, r, u, pattern, row.removed, row.device_id, row.device_name,
                                                row.desktop);
                    // The replace handler is needed because the default one throws on invalid
                    // UTF-8; the writer must put the same replacement characters in the same
                    // places.
                    EXPECT_EQ(alone.take(), value.dump(2, ' ', false, json::error_handler_t::replace));

                    kestrova::json::Writer nested(kestrova::json::Style::pretty);
                    nested.begin_object();
                    nested.key("resources");
                    nested.begin_array();
                    // Two items inside an array inside an object check the comma between them and
                    // the deeper indentation: members start at six spaces here, against two for an
                    // item written alone.
                    for (int i = 0; i < 2; ++i) {
                        library::write_library_item(nested, r, u, pattern, row.removed, row.device_id,
                                                    row.device_name, row.desktop);
                    }
                    nested.end_array();
                    nested.end_object();
                    const json answer{{"resources", {value, value}}};
                    // A mismatch here ends the test at the first failing combination, after the
                    // check above has had its chance to report the same item on its own.
                    ASSERT_EQ(nested.take(), answer.dump(2, ' ', false, json::error_handler_t::replace))
                        << r.resource_id << " upload " << (u != nullptr) << " removed " << row.removed;
                }
            }
        }
    }
}

}  // namespace
}  // namespace kestrova::native_receiver::testing::browse
