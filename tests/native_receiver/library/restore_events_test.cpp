// Restore from a cleanup event: the manifest of the event's stored files, the download of one
// of them, and how both refuse events, resources and files that are not the phone's or no
// longer the verified ones.

#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include "native_receiver/library/served_file_fixtures.hpp"

namespace kestrova::native_receiver {
namespace {

using namespace testing;
using nlohmann::json;
namespace fs = std::filesystem;

class Restore : public ServedFileTest {
protected:
    // Event "event-1" of phone-1 for the asset "asset-1" covering the listed resources.
    NativeCleanupEvent& add_event(std::vector<std::string> resource_ids, std::string device_id = "phone-1",
                                  std::string event_id = "event-1") {
        NativeCleanupEvent event;
        event.cleanup_event_id = std::move(event_id);
        event.upload_id = "upload-1";
        event.asset_id = "asset-1";
        event.device_id = std::move(device_id);
        event.device_name = "Alice's iPhone";
        event.resource_ids = std::move(resource_ids);
        event.resource_count = 99;  // what the phone claimed; the manifest counts for itself
        event.total_bytes = 12345;
        event.captured_at = "2024-05-01T10:00:00Z";
        event.location_latitude = 48.5;
        event.location_longitude = std::numeric_limits<double>::quiet_NaN();
        event.album_titles = {"Holidays", "Zoo"};
        event.favorite = true;
        auto held = locked();
        held->cleanup_events.push_back(std::move(event));
        return held->cleanup_events.back();
    }
    // A verified file of the asset "asset-1".
    NativeResource& add_asset_file(std::string_view id, std::string_view upload_id, std::string_view bytes,
                                   std::string_view filename, std::string_view media_type = "image/heic") {
        NativeResource& resource = add_verified(id, upload_id, bytes, filename, media_type);
        resource.asset_id = "asset-1";
        return resource;
    }
};

TEST_F(Restore, ManifestListsTheEventsFilesInOrderWithSumsOfItsOwn) {
    add_asset_file("r-b", "upload-1", bytes_of(300), "IMG_0002.HEIC");
    add_asset_file("r-a", "upload-1", bytes_of(40), "Live Photo", "video/quicktime");
    add_event({"r-b", "r-a"});

    const Sent sent = get("/api/v1/restore-events/event-1/manifest");
    ASSERT_EQ(sent.status, 200) << sent.body;
    const auto entry = [](const char* id, const char* extension, const char* filename, const char* media_type,
                          std::uint64_t size) {
        return json{{"download_path", fmt::format("/api/v1/restore-events/event-1/resources/{}/download", id)},
                    {"extension", extension},
                    {"filename", filename},
                    {"media_type", media_type},
                    {"resource_id", id},
                    {"resource_type", "photo"},
                    {"sha256", fmt::format("sha-{}", id)},
                    {"size", size},
                    {"upload_id", "upload-1"}};
    };
    const json expected = {
        {"album_titles", {"Holidays", "Zoo"}},
        {"asset_id", "asset-1"},
        {"captured_at", "2024-05-01T10:00:00Z"},
        {"cleanup_event_id", "event-1"},
        {"device_id", "phone-1"},
        {"favorite", true},
        {"hidden", false},
        {"location_latitude", 48.5},
        {"location_longitude", nullptr},
        {"resource_count", 2},
        {"resources",
         {entry("r-b", "heic", "IMG_0002.HEIC", "image/heic", 300),
          entry("r-a", "unknown", "Live Photo", "video/quicktime", 40)}},
        {"total_bytes", 340},
    };
    EXPECT_EQ(sent.json(), expected);
    EXPECT_EQ(sent.header("Content-Type"), "application/json; charset=utf-8");
}

TEST_F(Restore, ManifestRefusesWholeWhenOneEntryFails) {
    struct Case {
        const char* name;
        std::function<void(NativeResource& second)> change;
        int status;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"no longer verified", [](NativeResource& r) { r.status = "failed"; }, 403, "restore resource is not verified"},
        {"other asset", [](NativeResource& r) { r.asset_id = "asset-2"; }, 404, "restore resource not found"},
        {"gone from the records", [this](NativeResource& r) { locked()->resources.erase(r.resource_id); }, 404,
         "restore resource not found"},
        {"another device's upload", [](NativeResource& r) { r.upload_id = "upload-2"; }, 404,
         "restore resource upload not found"},
        {"upload gone", [](NativeResource& r) { r.upload_id = "upload-9"; }, 404, "restore resource upload not found"},
        {"file missing", [](NativeResource& r) { fs::remove(*r.final_path); }, 404,
         "restore resource file is unavailable"},
        {"file resized", [](NativeResource& r) { fs::resize_file(*r.final_path, 3); }, 403,
         "restore resource size no longer matches the verified backup"},
    };
    add_event({"r-1", "r-2"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        add_asset_file("r-1", "upload-1", bytes_of(10), "a.jpg", "image/jpeg");
        c.change(add_asset_file("r-2", "upload-1", bytes_of(20), "b.jpg", "image/jpeg"));
        const Sent sent = get("/api/v1/restore-events/event-1/manifest");
        EXPECT_EQ(sent.status, c.status);
        EXPECT_EQ(sent.json(), (json{{"error", c.error}}));
        std::error_code ec;
        fs::remove_all(root() / "2024", ec);
    }
}

TEST_F(Restore, EventsOfAnotherPhoneAreNotFound) {
    add_asset_file("r-1", "upload-2", bytes_of(10), "a.jpg");
    add_event({"r-1"}, "phone-2");
    const Sent mine = get("/api/v1/restore-events/event-1/manifest");
    EXPECT_EQ(mine.status, 404);
    EXPECT_EQ(mine.error(), "restore event not found");
    EXPECT_EQ(get("/api/v1/restore-events/event-1/resources/r-1/download").error(),
              "restore event resource not found");
    EXPECT_EQ(get("/api/v1/restore-events/event-1/manifest", OTHER_PHONE_TOKEN).status, 200);
    EXPECT_EQ(get("/api/v1/restore-events/event-1/manifest", std::nullopt).status, 401);
}

TEST_F(Restore, DownloadSendsTheVerifiedFile) {
    const std::string bytes = bytes_of(2'500'000);  // more than one 1 MiB block of the copy
    add_asset_file("r-1", "upload-1", bytes, "IMG_0001.HEIC", " image/HEIC ");
    add_event({"r-1"});
    const Sent sent = get("/api/v1/restore-events/event-1/resources/r-1/download");
    ASSERT_EQ(sent.status, 200);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"Content-Type", "image/heic"},          {"Content-Length", "2500000"},
        {"Cache-Control", "no-store"},           {"Connection", "keep-alive"},
        {"Content-Disposition", "attachment"},   {"X-Content-Type-Options", "nosniff"},
    };
    EXPECT_EQ(sent.headers, expected);
    EXPECT_TRUE(sent.body == bytes);
}

TEST_F(Restore, DownloadStreamsTheRecordedSizeAfterTheCheck) {
    const std::string bytes = bytes_of(1000);
    NativeResource& resource = add_asset_file("r-1", "upload-1", bytes, "a.jpg", "image/jpeg");
    add_event({"r-1"});
    const std::string target = "/api/v1/restore-events/event-1/resources/r-1/download";

    // Grown after the check: only the verified bytes go out.
    const HttpResponse grown = respond(target);
    std::ofstream(*resource.final_path, std::ios::app) << "appended";
    const Sent longer = send(grown);
    EXPECT_FALSE(longer.write_error);
    EXPECT_EQ(longer.body, bytes);

    // Shrunk after the check: the transfer fails instead of ending short as if complete.
    fs::resize_file(*resource.final_path, 1000);
    const HttpResponse shrunk = respond(target);
    fs::resize_file(*resource.final_path, 10);
    const Sent shorter = send(shrunk);
    EXPECT_EQ(shorter.write_error, "restore file changed while streaming");
    EXPECT_EQ(shorter.body, bytes.substr(0, 10));
}

// Both routes check the file under the core mutex and send it after the mutex is released.
// Whatever takes the file's path in between, a link to another file above all, what goes out
// is the file that was checked.
TEST_F(Restore, PreviewAndDownloadSendTheCheckedFileWhateverTakesItsPathAfterwards) {
    const std::string original = bytes_of(1000, 'a');
    const std::string other = bytes_of(1000, 'K');
    const fs::path outside = root().parent_path() / fmt::format("{}-secret.jpg", root().filename().string());
    place_file(outside, other);
    const fs::path inside = root() / "2023" / "other.jpg";
    place_file(inside, other);
    struct Case {
        const char* swap;
        std::function<void(const fs::path&)> take_path;
    };
    const Case swaps[] = {
        {"link to a file outside the backup space",
         [&](const fs::path& file) {
             fs::remove(file);
             fs::create_symlink(outside, file);
         }},
        {"link to another file of the backup space",
         [&](const fs::path& file) {
             fs::remove(file);
             fs::create_symlink(inside, file);
         }},
        {"another file renamed over it",
         [&](const fs::path& file) {
             place_file(file.string() + ".new", other);
             fs::rename(file.string() + ".new", file);
         }},
        {"its folder replaced by a link",
         [&](const fs::path& file) {
             fs::rename(file.parent_path(), root() / "moved");
             place_file(root() / "elsewhere" / file.filename(), other);
             fs::create_directory_symlink(root() / "elsewhere", file.parent_path());
         }},
    };
    const struct {
        const char* route;
        std::string target;
    } routes[] = {
        {"preview", "/api/v1/library/resources/r-1/preview"},
        {"download", "/api/v1/restore-events/event-1/resources/r-1/download"},
    };
    add_event({"r-1"});
    for (const auto& route : routes) {
        for (const auto& swap : swaps) {
            SCOPED_TRACE(fmt::format("{}, {}", route.route, swap.swap));
            const NativeResource& resource = add_asset_file("r-1", "upload-1", original, "a.jpg", "image/jpeg");
            const HttpResponse checked = respond(route.target);
            swap.take_path(*resource.final_path);
            const Sent sent = send(checked);
            EXPECT_EQ(sent.status, 200);
            EXPECT_FALSE(sent.write_error);
            EXPECT_TRUE(sent.body == original) << sent.body.substr(0, 8);
            std::error_code ec;
            for (const char* name : {"2024", "moved", "elsewhere"}) fs::remove_all(root() / name, ec);
        }
    }
    fs::remove(outside);
}

TEST_F(Restore, DownloadRefusals) {
    add_asset_file("r-1", "upload-1", bytes_of(10), "a.jpg", "image/jpeg");
    add_asset_file("r-unlisted", "upload-1", bytes_of(10), "b.jpg", "image/jpeg");
    add_asset_file("r-theirs", "upload-2", bytes_of(10), "c.jpg", "image/jpeg");
    NativeResource& stale = add_asset_file("r-stale", "upload-1", bytes_of(10), "d.jpg", "image/jpeg");
    stale.status = "verifying";
    NativeResource& other_asset = add_asset_file("r-other", "upload-1", bytes_of(10), "e.jpg", "image/jpeg");
    other_asset.asset_id = "asset-2";
    add_event({"r-1", "r-theirs", "r-stale", "r-other", "r-none"});
    const struct {
        const char* resource;
        int status;
        const char* error;
    } cases[] = {
        {"r-unlisted", 404, "restore event resource not found"},
        {"r-none", 404, "restore resource not found"},
        {"r-other", 404, "restore resource not found"},
        {"r-theirs", 403, "upload does not belong to paired device"},
        {"r-stale", 403, "restore resource is not verified"},
    };
    for (const auto& c : cases) {
        const Sent sent = get(fmt::format("/api/v1/restore-events/event-1/resources/{}/download", c.resource));
        EXPECT_EQ(sent.status, c.status) << c.resource;
        EXPECT_EQ(sent.json(), (json{{"error", c.error}})) << c.resource;
    }
    EXPECT_EQ(get("/api/v1/restore-events/event-9/resources/r-1/download").error(),
              "restore event resource not found");
    EXPECT_EQ(get("/api/v1/restore-events/event-1/resources/r-1/download").status, 200);
    EXPECT_EQ(get("/api/v1/restore-events/event-1/resources/r-1/download", std::nullopt).status, 401);
}

TEST(RestoreContentType, ByTrimmedLowerCaseMediaType) {
    const struct {
        const char* media_type;
        const char* content_type;
    } cases[] = {
        {" image/JPG ", "image/jpeg"}, {"image/jpeg", "image/jpeg"},   {"image/dng", "image/dng"},
        {"IMAGE/HEIF", "image/heif"},  {"video/x-m4v", "video/x-m4v"}, {"image/gif", "application/octet-stream"},
        {"", "application/octet-stream"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(library::restore_content_type(c.media_type), c.content_type) << c.media_type;
    }
}

}  // namespace
}  // namespace kestrova::native_receiver
