// The library item built from one resource: its members, where the device comes from, the
// presence text and the storage pattern.

#include <cmath>
#include <limits>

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
        return library_resource_payload(*locked(), r, removed, row_device_id, row_device_name, desktop);
    }
};

TEST_F(LibraryItem, CarriesTheRecordWithoutTransferBookkeeping) {
    NativeResource r = stored("r1", "2024-05-01T08:00:00Z", "2025-01-05T00:00:00Z", 4096);
    r.album_titles = {"Holiday", "Sea"};
    r.favorite = true;
    r.captured_year = "2024";
    r.captured_month = "05";
    r.location_latitude = 47.5;
    r.location_longitude = std::numeric_limits<double>::quiet_NaN();
    r.storage_date_source = "captured_at";
    r.started_at = "2025-01-04T00:00:00Z";
    r.bytes_per_second = 12.5;

    const json value = item(r, false, "phone-1", "Alice's iPhone");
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

TEST_F(LibraryItem, OptionalFieldsWithoutValueAreNullMembers) {
    NativeResource r = resource("bare");
    const json value = item(r);
    EXPECT_EQ(value.size(), 30u);
    for (const char* key : {"captured_at", "captured_month", "captured_year", "error", "final_path",
                            "location_latitude", "location_longitude", "storage_date_source",
                            "storage_relative_path"}) {
        ASSERT_TRUE(value.contains(key)) << key;
        EXPECT_TRUE(value[key].is_null()) << key;
    }
    EXPECT_EQ(value["album_titles"], json::array());
}

TEST_F(LibraryItem, DeviceComesFromTheRowThenTheUploadThenNothing) {
    const NativeResource mine = resource("mine");
    EXPECT_EQ(item(mine, false, "row-device", "Row Name")["device_id"], "row-device");
    EXPECT_EQ(item(mine, false, "row-device", "Row Name")["device_name"], "Row Name");
    EXPECT_EQ(item(mine)["device_id"], "phone-1");
    EXPECT_EQ(item(mine)["device_name"], "Alice's iPhone");

    // Its upload record is gone.
    const NativeResource orphan = resource("orphan", "upload-gone");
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

TEST_F(LibraryItem, PresenceOfImportedMediaIsUnknownOnlyToTheDesktop) {
    const NativeResource imported = resource("found", std::string(LEGACY_IMPORT_UPLOAD_ID));
    const NativeResource sent = resource("sent");
    struct Case {
        const NativeResource* r;
        bool removed;
        bool desktop;
        std::string_view presence;
    };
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
    for (const auto& [rule, pattern] : {std::pair{" FLAT ", "."}, std::pair{"flat", "."}, std::pair{"yyyy", "YYYY"},
                                        std::pair{"YYYY", "YYYY"}, std::pair{"yyyy-mm", "YYYY/MM"},
                                        std::pair{"", "YYYY/MM"}, std::pair{"monthly", "YYYY/MM"}}) {
        locked()->archive_rule = rule;
        EXPECT_EQ(item(r)["storage_path_pattern"], pattern) << '"' << rule << '"';
    }
}

}  // namespace
}  // namespace kestrova::native_receiver::testing::browse
