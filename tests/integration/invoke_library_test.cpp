// The library view's commands driven through `kestrova-invoke`, as the front end sends them,
// against the receiver it runs for a backup space, after a phone paired over TLS uploaded a
// JPEG, a HEIC, a PNG turned by its EXIF orientation, an MP4 recorded upright and a MOV: the
// listing with its filters and cursor, the summary and the status cache it writes, discovery,
// the audits, devices and cleanup events; thumbnails of every file, cached, and a damaged
// file's reason; the video preview source through the harness's window; the probe and the
// revocation of a space's phone with its receiver running, served by another program, and
// stopped.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "integration/invoke_spaces_fixture.hpp"
#include "integration/phone_media.hpp"
#include "integration/serve_process.hpp"
#include "support/text_files.hpp"

KESTROVA_HEVC_ENCODER_KEEPS_ITS_BUFFER()

namespace kestrova::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view PHONE = "phone-a-7f3a9c2e";
constexpr std::string_view SPACE = "space-a";

std::vector<std::string> ids_of(const json& page) {
    std::vector<std::string> ids;
    for (const json& entry : page["resources"]) ids.push_back(entry["resource_id"]);
    return ids;
}

std::set<std::string> device_ids(const json& answer) {
    std::set<std::string> ids;
    for (const json& device : answer["devices"]) ids.insert(device["client_device_id"]);
    return ids;
}

// Every entry of the folder with its modification time.
std::vector<std::pair<std::string, fs::file_time_type>> stamped_entries(const fs::path& folder) {
    std::vector<std::pair<std::string, fs::file_time_type>> entries;
    for (const auto& entry : fs::directory_iterator(folder)) {
        entries.emplace_back(entry.path().filename().string(), entry.last_write_time());
    }
    std::sort(entries.begin(), entries.end());
    return entries;
}

class InvokeLibrary : public InvokeSpacesTest {
protected:
    void SetUp() override {
        ASSERT_EQ(ok("save_desktop_settings", {{"settings", settings("yyyy-mm")}})["backup_spaces"].size(), 2u);
        const json started = ok("ensure_backup_space_receiver", {{"spaceId", SPACE}});
        ASSERT_TRUE(started.contains("port")) << started.dump();
        url = started["receiver_url"];
        ASSERT_EQ(ok("authorize_backup_space_desktop", {{"spaceId", SPACE}})["base_url"], url);
        phone = pair_phone(SPACE, started["port"].get<std::uint16_t>(), PHONE);
        upload_id = upload_phone_media(phone, PHONE, scratch / "phone");
        ASSERT_FALSE(upload_id.empty());
    }

    // The command's answer with the receiver's address among its arguments.
    json at_receiver(std::string_view command, json args = json::object()) {
        args["baseUrl"] = url;
        return invoke.call(command, args);
    }
    json ok_at_receiver(std::string_view command, json args = json::object()) {
        args["baseUrl"] = url;
        return ok(command, args);
    }
    json error(std::string_view text) const { return json{{"error", text}}; }

    json entry_of(std::string_view resource_id) {
        const json page = ok_at_receiver("receiver_library_resources", {{"limit", 200}});
        for (const json& entry : page["resources"]) {
            if (entry["resource_id"] == resource_id) return entry;
        }
        ADD_FAILURE() << "no listing entry for " << resource_id;
        return nullptr;
    }
    fs::path final_path_of(std::string_view resource_id) { return entry_of(resource_id)["final_path"].get<std::string>(); }

    std::string url;
    Phone phone;
    std::string upload_id;
};

TEST_F(InvokeLibrary, ListingSummaryDiscoveryAuditsDevicesAndCleanupEvents) {
    const std::vector<std::string> newest_first = {"r-mov", "r-mp4", "r-png", "r-heic", "r-jpeg"};
    const json all = ok_at_receiver("receiver_library_resources");
    EXPECT_EQ(all["total"], 5);
    EXPECT_EQ(all["limit"], 50);
    EXPECT_EQ(ids_of(all), newest_first);
    const struct {
        json args;
        std::vector<std::string> ids;
    } cases[] = {
        {{{"resourceKind", "photo"}}, {"r-png", "r-heic", "r-jpeg"}},
        {{{"resourceKind", " video "}, {"status", "verified"}}, {"r-mov", "r-mp4"}},
        {{{"status", "failed"}}, {}},
        {{{"devicePresence", "removed"}}, {}},
        {{{"deviceId", PHONE}, {"devicePresence", "all"}}, newest_first},
        {{{"deviceId", "phone-b"}}, {}},
        {{{"query", " img_0003 "}, {"sort", "size"}}, {"r-png"}},
    };
    for (const auto& c : cases) EXPECT_EQ(ids_of(ok_at_receiver("receiver_library_resources", c.args)), c.ids) << c.args;
    EXPECT_EQ(at_receiver("receiver_library_resources", {{"resourceKind", "Photo"}}),
              error("resource kind filter must be photo or video"));
    EXPECT_EQ(at_receiver("receiver_library_resources", {{"sort", "all"}}),
              error("resource sort must be date, size, or received"));

    // Pages of two by the cursor; the page after the last is empty.
    std::vector<std::string> paged;
    json cursor = nullptr;
    for (int page_number = 0; page_number < 4; ++page_number) {
        const json page = ok_at_receiver("receiver_library_resources", {{"limit", 2}, {"cursor", cursor}});
        for (const std::string& id : ids_of(page)) paged.push_back(id);
        cursor = page["next_cursor"];
        EXPECT_EQ(cursor.is_null(), page_number == 3) << page.dump();
    }
    EXPECT_EQ(paged, newest_first);

    // The summary as the receiver answers it, and the status cache written from it.
    const json summary = ok_at_receiver("receiver_library_summary");
    EXPECT_EQ(summary["verified_resources"], 5);
    EXPECT_EQ(summary["device_count"], 1);
    EXPECT_EQ(summary["media_counts"], (json{{"other", 0}, {"photo", 3}, {"video", 2}}));
    const json cache = json::parse(
        read_text_file(scratch / "home" / "Pictures" / "Kestrova Library" / "settings" / "desktop-status-cache.json"));
    EXPECT_EQ(cache["receiver_url"], url);
    EXPECT_EQ(cache["backup_root"], summary["backup_root"]);
    EXPECT_EQ(cache["verified_resources"], 5);
    EXPECT_EQ(cache["verified_bytes"], summary["verified_bytes"]);
    EXPECT_EQ(cache["paired_devices"], 1);
    EXPECT_EQ(cache["last_upload_at"], summary["latest_upload_at"]);
    EXPECT_FALSE(cache.contains("pairing_code"));

    const json refreshed = ok_at_receiver("receiver_library_discovery_refresh");
    EXPECT_EQ(refreshed["requested"], true);
    EXPECT_TRUE(refreshed["media_discovery"].is_object());
    const json cancelled = ok_at_receiver("receiver_library_discovery_cancel");
    EXPECT_TRUE(cancelled["cancel_requested"].is_boolean()) << cancelled.dump();

    // The HEIC's stored file altered in place, its size kept: its audit fails, the JPEG's passes.
    {
        std::fstream file(final_path_of("r-heic"), std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(-1, std::ios::end);
        file.put('\x5a');
    }
    EXPECT_EQ(ok_at_receiver("receiver_resource_audit", {{"uploadId", upload_id}, {"resourceId", " r-jpeg "}})
                  ["cleanup_safe"],
              true);
    const json altered = ok_at_receiver("receiver_resource_audit", {{"uploadId", upload_id}, {"resourceId", "r-heic"}});
    EXPECT_EQ(altered["cleanup_safe"], false);
    EXPECT_EQ(altered["error"], "resource audit failed");
    EXPECT_EQ(at_receiver("receiver_resource_audit", {{"uploadId", "up/load"}, {"resourceId", "r-heic"}}),
              error("URL path segment contains unsupported characters"));

    // The library audit in pages of two; a session of its own cancelled.
    json audit_id = nullptr;
    std::set<std::string> failed;
    for (int offset : {0, 2, 4}) {
        const json page = ok_at_receiver("receiver_library_audit", {{"limit", 2}, {"offset", offset}, {"auditId", audit_id}});
        audit_id = page["audit_id"];
        EXPECT_EQ(page["total"], 5);
        EXPECT_EQ(page["has_more"], offset < 4);
        for (const json& failure : page["failures"]) failed.insert(failure["resource_id"]);
    }
    EXPECT_EQ(failed, std::set<std::string>{"r-heic"});
    const json opened = ok_at_receiver("receiver_library_audit", {{"limit", 1}});
    EXPECT_EQ(ok_at_receiver("receiver_library_audit", {{"auditId", opened["audit_id"]}, {"cancel", true}}),
              (json{{"audit_id", opened["audit_id"]}, {"cancelled", true}}));

    EXPECT_EQ(device_ids(ok_at_receiver("receiver_devices")), (std::set<std::string>{"desktop-ui", std::string(PHONE)}));
    const json events = ok_at_receiver("receiver_cleanup_events", {{"deviceId", PHONE}, {"limit", 10}});
    EXPECT_EQ(events["events"], json::array()) << events.dump();
    EXPECT_EQ(events["total"], 0);
    EXPECT_EQ(at_receiver("receiver_cleanup_events", {{"deviceId", std::string(201, 'd')}}),
              error("device filter is too long"));

    // Only the session's receiver is reachable with its token.
    EXPECT_EQ(invoke.call("receiver_devices", {{"baseUrl", "https://127.0.0.1:1"}}),
              error("desktop UI is authorized with a different receiver URL"));
}

TEST_F(InvokeLibrary, ThumbnailsOfEveryFileAreUprightJpegsCachedAndADamagedFileHasAReason) {
    std::vector<std::string> cached_urls;
    for (const PhoneMedia& item : phone_media()) {
        const json entry = entry_of(item.resource_id);
        const json answer = ok("receiver_resource_thumbnail", {{"resourceId", item.resource_id},
                                                                {"finalPath", entry["final_path"]},
                                                                {"mediaType", entry["media_type"]}});
        EXPECT_EQ(answer["resource_id"], item.resource_id);
        EXPECT_EQ(answer["reason"], nullptr) << answer.dump().substr(0, 300);
        ASSERT_TRUE(answer["data_url"].is_string()) << item.resource_id;
        const media::Picture picture = media::read_jpeg_data_url(answer["data_url"].get<std::string>());
        EXPECT_TRUE(picture.jpeg) << item.resource_id;
        EXPECT_EQ(std::max(picture.width, picture.height), 320) << item.resource_id;
        EXPECT_EQ(picture.height > picture.width, item.upright_is_tall) << item.resource_id;
        EXPECT_TRUE(media::reddish(item.upright_is_tall ? picture.at_top : picture.at_left)) << item.resource_id;
        cached_urls.push_back(answer["data_url"]);
    }
    // An opened photo is larger, never enlarged past its own size.
    const json expanded = ok("receiver_resource_thumbnail",
                             {{"resourceId", "r-jpeg"}, {"finalPath", final_path_of("r-jpeg")}, {"expanded", true}});
    const media::Picture large = media::read_jpeg_data_url(expanded.value("data_url", ""));
    EXPECT_EQ(std::max(large.width, large.height), MEDIA_WIDTH);

    // Asked again, every answer comes from the cache: the same bytes, no file made or rewritten.
    const fs::path cache = alpha / ".kestrova-cache" / "thumbnails";
    const auto before = stamped_entries(cache);
    EXPECT_EQ(before.size(), 5u + 1u + 1u) << "one per file, the opened photo, the prune's marker";
    for (std::size_t i = 0; i < phone_media().size(); ++i) {
        const PhoneMedia& item = phone_media()[i];
        EXPECT_EQ(ok("receiver_resource_thumbnail", {{"resourceId", item.resource_id},
                                                     {"finalPath", final_path_of(item.resource_id)},
                                                     {"mediaType", item.media_type}})["data_url"],
                  cached_urls[i])
            << item.resource_id;
    }
    EXPECT_EQ(stamped_entries(cache), before);

    // Damaged files: a reason, no thumbnail, and the command does not fail.
    std::ofstream(final_path_of("r-jpeg"), std::ios::binary | std::ios::trunc) << "\xFF\xD8\xFF\xE0 cut short";
    std::ofstream(final_path_of("r-mp4"), std::ios::binary | std::ios::trunc)
        << std::string_view("\0\0\0\x18" "ftypmp42 no more", 20);
    const json photo = ok("receiver_resource_thumbnail", {{"resourceId", "r-jpeg"}, {"finalPath", final_path_of("r-jpeg")}});
    EXPECT_EQ(photo["data_url"], nullptr);
    EXPECT_TRUE(photo["reason"].is_string() && photo["reason"].get<std::string>().starts_with("unable to "))
        << photo.dump();
    EXPECT_EQ(ok("receiver_resource_thumbnail",
                 {{"resourceId", "r-mp4"}, {"finalPath", final_path_of("r-mp4")}, {"mediaType", "video/mp4"}}),
              (json{{"resource_id", "r-mp4"}, {"data_url", nullptr},
                    {"reason", "Linux could not decode this media thumbnail"}}));

    // A path outside every backup root is refused, not answered.
    std::ofstream(scratch / "outside.jpg") << "x";
    EXPECT_EQ(invoke.call("receiver_resource_thumbnail",
                          {{"resourceId", "r-x"}, {"finalPath", (scratch / "outside.jpg").string()}}),
              error("resource is outside the known Kestrova backup library"));
}

TEST_F(InvokeLibrary, OnlyAVerifiedVideoIsAdmittedToTheWindow) {
    const fs::path mp4 = fs::canonical(final_path_of("r-mp4"));
    const fs::path mov = fs::canonical(final_path_of("r-mov"));
    EXPECT_EQ(ok_at_receiver("receiver_video_preview_source", {{"resourceId", "r-mp4"}}), "file://" + mp4.string());
    EXPECT_EQ(ok_at_receiver("receiver_video_preview_source", {{"resourceId", " r-mov "}}), "file://" + mov.string());

    // A video the phone announced but never sent is not verified; a photo is no video.
    const std::string bytes = media_bytes(1000, 7);
    json pending = media_entry("r-pending", bytes, "IMG_0009.MOV");
    pending["media_type"] = "video/quicktime";
    pending["resource_type"] = "video";
    ASSERT_EQ(phone.manifest(media_manifest(json::array({pending}), PHONE)).status, 200);
    for (const char* id : {"r-pending", "r-jpeg", "r-mp"}) {
        EXPECT_EQ(at_receiver("receiver_video_preview_source", {{"resourceId", id}}),
                  error("verified video is unavailable"))
            << id;
    }
    std::ofstream(mp4, std::ios::app) << "x";
    EXPECT_EQ(at_receiver("receiver_video_preview_source", {{"resourceId", "r-mp4"}}),
              error("video no longer matches the verified backup size"));

    // The window admitted the two verified videos and nothing else.
    EXPECT_EQ(read_text_file(admitted_videos), json(mp4.string()).dump() + "\n" + json(mov.string()).dump() + "\n");
}

TEST_F(InvokeLibrary, ProbeAndRevocationWithTheReceiverRunningServedElsewhereAndStopped) {
    EXPECT_EQ(ok("receiver_probe", {{"baseUrl", url + "/"}}),
              (json{{"receiver_url", url}, {"status", "ok"}, {"service", "kestrova-native-receiver"}}));

    // Running here: the receiver drops the phone at once.
    EXPECT_EQ(ok("revoke_backup_space_device", {{"spaceId", SPACE}, {"clientDeviceId", " " + std::string(PHONE)}}),
              (json{{"space_id", SPACE}, {"client_device_id", PHONE}, {"revoked", true}}));
    EXPECT_EQ(phone.call("GET", "/api/v1/devices").status, 401);
    EXPECT_EQ(ok("revoke_backup_space_device", {{"spaceId", SPACE}, {"clientDeviceId", PHONE}})["revoked"], false);
    EXPECT_EQ(device_ids(ok_at_receiver("receiver_devices")), std::set<std::string>{"desktop-ui"});

    // One device revoked through the receiver's own route.
    const json started = ok("ensure_backup_space_receiver", {{"spaceId", SPACE}});
    Phone second = pair_phone(SPACE, started["port"].get<std::uint16_t>(), "phone-c");
    EXPECT_EQ(ok_at_receiver("receiver_revoke_device", {{"clientDeviceId", "phone-c"}}),
              (json{{"client_device_id", "phone-c"}, {"revoked", true}}));
    EXPECT_EQ(second.call("GET", "/api/v1/devices").status, 401);
    EXPECT_EQ(at_receiver("receiver_revoke_device", {{"clientDeviceId", ""}}),
              error("URL path segment contains unsupported characters"));

    // Beta served by another program: its probe through the loopback control address answers,
    // its self-signed https address is not trusted, and its folder is not edited beneath it.
    ServeProcess served(beta, scratch / "serve-data", scratch / "serve.err");
    ASSERT_TRUE(served.started());
    Phone beta_phone(served.port());
    ASSERT_TRUE(beta_phone.pair(served.ready["pairing_code"].get<std::string>(), "phone-b"));
    const std::string control = served.ready["control_url"];
    EXPECT_EQ(ok("receiver_probe", {{"baseUrl", control}}),
              (json{{"receiver_url", control}, {"status", "ok"}, {"service", "kestrova-native-receiver"}}));
    const json untrusted = invoke.call("receiver_probe", {{"baseUrl", served.ready["receiver_url"]}});
    EXPECT_TRUE(untrusted.value("error", "").starts_with("receiver request failed: ")) << untrusted.dump();
    EXPECT_EQ(invoke.call("revoke_backup_space_device", {{"spaceId", "space-b"}, {"clientDeviceId", "phone-b"}}),
              error("another receiver is already using this backup folder"));

    // Stopped: the stored index is edited, and the phone's token is refused at the next start.
    ASSERT_EQ(served.stop(), 0);
    EXPECT_EQ(ok("revoke_backup_space_device", {{"spaceId", "space-b"}, {"clientDeviceId", "phone-b"}}),
              (json{{"space_id", "space-b"}, {"client_device_id", "phone-b"}, {"revoked", true}}));
    ServeProcess again(beta, scratch / "serve-data", scratch / "serve.err");
    ASSERT_TRUE(again.started());
    beta_phone.port = again.port();
    EXPECT_EQ(beta_phone.call("GET", "/api/v1/devices").status, 401);
    EXPECT_EQ(again.stop(), 0);
    EXPECT_EQ(invoke.finish(), 0);
}

}  // namespace
}  // namespace kestrova::testing
