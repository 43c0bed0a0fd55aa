// The library, device, cleanup and audit commands against a space receiver running in this
// process, after a phone paired over TLS uploaded five media files; the probe; and the status
// cache the summary writes.

#include "desktop/library/library_commands.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/library/library_fixture.hpp"
#include "desktop/receivers/receiver_probe.hpp"
#include "desktop/status/desktop_status.hpp"

namespace kestrova::desktop {
namespace {

namespace fs = std::filesystem;
using testing::error_of;
using testing::LibraryTest;

// Keeps the order of the page, so comparing the result checks sorting as well as content.
std::vector<std::string> ids_of(const nlohmann::json& page) {
    std::vector<std::string> ids;
    for (const auto& entry : page["resources"]) ids.push_back(entry["resource_id"]);
    return ids;
}

class LibraryCommandsTest : public LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        // A fatal failure in the base SetUp only returns from that function, so it is checked here
        // before uploading to a receiver that may not be running.
        if (!HasFatalFailure()) upload_media();
    }
};

TEST_F(LibraryCommandsTest, ListingFiltersAndCursorPages) {
    const nlohmann::json all = listing();
    EXPECT_EQ(all["total"], 5);
    EXPECT_EQ(all["limit"], 50);
    // Newest capture first.
    EXPECT_EQ(ids_of(all), (std::vector<std::string>{"r-mov", "r-mp4", "r-png", "r-heic", "r-jpeg"}));

    const struct {
        const char* name;
        LibraryListingFilters filters;
        // Expected in listing order, newest capture first, and not just as a set.
        std::vector<std::string> ids;
    } cases[] = {
        {"photos", {.resource_kind = "photo"}, {"r-png", "r-heic", "r-jpeg"}},
        {"videos, blanks trimmed", {.resource_kind = " video "}, {"r-mov", "r-mp4"}},
        {"verified", {.status = "verified"}, {"r-mov", "r-mp4", "r-png", "r-heic", "r-jpeg"}},
        {"failed", {.status = "failed"}, {}},
        {"all statuses", {.status = "all"}, {"r-mov", "r-mp4", "r-png", "r-heic", "r-jpeg"}},
        {"present on the phone", {.device_presence = "present"}, {"r-mov", "r-mp4", "r-png", "r-heic", "r-jpeg"}},
        {"removed from the phone", {.device_presence = "removed"}, {}},
        {"only on this computer", {.device_presence = "computer_only"}, {}},
        {"the phone's", {.device_id = "phone-1"}, {"r-mov", "r-mp4", "r-png", "r-heic", "r-jpeg"}},
        {"another device's", {.device_id = "phone-2"}, {}},
        {"search", {.query = " img_0004 "}, {"r-mp4"}},
    };
    for (const auto& c : cases) {
        const nlohmann::json page = listing({.filters = c.filters});
        EXPECT_EQ(ids_of(page), c.ids) << c.name;
        // The total counts what the filter matched, not the whole library. A filter that matches
        // nothing gives an empty page and a total of 0, not an error.
        EXPECT_EQ(page["total"], c.ids.size()) << c.name;
    }

    // The uploads finished within moments of each other: received order is only checked whole.
    std::vector<std::string> received = ids_of(listing({.filters = {.sort = "received"}}));
    // Sorted by id, which leaves only the check that no item is missing or doubled.
    std::sort(received.begin(), received.end());
    EXPECT_EQ(received, (std::vector<std::string>{"r-heic", "r-jpeg", "r-mov", "r-mp4", "r-png"}));
    const nlohmann::json by_size = listing({.filters = {.sort = "size"}});
    // Stops here on a short page, because the loop below indexes five entries.
    ASSERT_EQ(by_size["resources"].size(), 5u);
    for (std::size_t i = 1; i < 5; ++i) {
        // Neighbours may be equal: the order is largest first, but sizes need not differ.
        EXPECT_GE(by_size["resources"][i - 1]["size"], by_size["resources"][i]["size"]) << i;
    }

    // Cursor pages of two: each begins after the last item seen; the page after the last is empty.
    std::vector<std::string> seen;
    std::optional<std::string> cursor;
    // Five items at two a page give pages of 2, 2, 1 and 0. The third is short but still has a
    // cursor, so the end is recognised only by the empty fourth page.
    for (int page_number = 0; page_number < 4; ++page_number) {
        const nlohmann::json page = listing(LibraryResourceQuery{.filters = {.limit = 2}, .cursor = cursor});
        // The total stays at five on each page and does not shrink to what remains.
        EXPECT_EQ(page["total"], 5);
        for (const auto& id : ids_of(page)) seen.push_back(id);
        if (page_number < 3) {
            ASSERT_TRUE(page["next_cursor"].is_string()) << page_number;
            cursor = page["next_cursor"].get<std::string>();
        } else {
            EXPECT_TRUE(page["resources"].empty());
            EXPECT_TRUE(page["next_cursor"].is_null());
        }
    }
    // Equality with the unpaged listing shows that no item was skipped or repeated at a page
    // border.
    EXPECT_EQ(seen, ids_of(all));

    // Refused before anything is sent, and a cursor the receiver cannot read.
    EXPECT_EQ(error_of(receiver_library_resources(base_url, {.filters = {.resource_kind = "Photo"}}, session)),
              "resource kind filter must be photo or video");
    // The cursor is passed on as it is and fails at the receiver, so only the HTTP status comes
    // back. The kind filter above is checked locally and is case-sensitive.
    EXPECT_EQ(error_of(receiver_library_resources(base_url, {.cursor = "not-a-cursor"}, session)),
              "receiver request failed: HTTP status 500");
}

TEST_F(LibraryCommandsTest, SummaryRemembersTheRootAndWritesTheStatusCache) {
    auto summary = receiver_library_summary(base_url, session);
    ASSERT_TRUE(summary) << summary.error();
    EXPECT_EQ((*summary)["verified_resources"], 5);
    // One, although receiver_devices lists two with this fixture: the desktop's own entry,
    // desktop-ui, is not counted.
    EXPECT_EQ((*summary)["device_count"], 1);
    EXPECT_EQ((*summary)["media_counts"], nlohmann::json({{"other", 0}, {"photo", 3}, {"video", 2}}));

    // The summary call has written this file as a side effect; nothing else in the test has done
    // so yet.
    const auto cache = read_desktop_status_cache();
    ASSERT_TRUE(cache);
    EXPECT_EQ(cache->desktop_name, "Kestrova Desktop");
    EXPECT_EQ(cache->backup_root, (*summary)["backup_root"].get<std::string>());
    EXPECT_EQ(cache->receiver_state, "Pair in Settings");
    EXPECT_EQ(cache->receiver_url, base_url);
    EXPECT_EQ(cache->verified_resources, 5u);
    // The cached figures are compared with the same summary and not with fixed numbers, so the
    // sizes of the uploaded files can change.
    EXPECT_EQ(cache->verified_bytes, (*summary)["verified_bytes"].get<std::uint64_t>());
    EXPECT_EQ(cache->paired_devices, 1u);
    EXPECT_EQ(cache->last_upload_at, (*summary)["latest_upload_at"].get<std::string>());

    // A name the cache already holds stays.
    ASSERT_TRUE(write_desktop_status_cache(DesktopStatus{.desktop_name = "Studio"}));
    ASSERT_TRUE(receiver_library_summary(base_url, session));
    // The second summary rewrites the cache but takes over the stored name, not the default seen
    // above.
    EXPECT_EQ(read_desktop_status_cache()->desktop_name, "Studio");

    // The summary arrived, but the cache cannot be written: the command fails with the writer's text.
    fs::remove(status_cache_file_path());
    // A folder in the file's place makes the write fail for any user, where removed write
    // permission would not stop root. The number 21 is the Linux value of EISDIR.
    fs::create_directory(status_cache_file_path());
    EXPECT_EQ(error_of(receiver_library_summary(base_url, session)),
              "unable to write desktop status cache: Is a directory (os error 21)");
}

TEST_F(LibraryCommandsTest, DiscoveryRefreshAndCancel) {
    auto refreshed = receiver_library_discovery_refresh(base_url, session);
    ASSERT_TRUE(refreshed) << refreshed.error();
    EXPECT_EQ((*refreshed)["requested"], true);
    EXPECT_TRUE((*refreshed)["media_discovery"].contains("running"));

    auto cancelled = receiver_library_discovery_cancel(base_url, session);
    ASSERT_TRUE(cancelled) << cancelled.error();
    // Whether a discovery is still running at this moment depends on timing, so only the type is
    // fixed, and the next line checks that the answer's two fields agree.
    EXPECT_TRUE((*cancelled)["cancel_requested"].is_boolean());
    EXPECT_EQ((*cancelled)["cancel_requested"], (*cancelled)["media_discovery"]["cancellation_requested"]);
}

TEST_F(LibraryCommandsTest, ResourceAndLibraryAuditsWithPagesAndCancel) {
    // The padded resource id is trimmed before it is used.
    auto intact = receiver_resource_audit(base_url, upload_id, " r-jpeg ", session);
    ASSERT_TRUE(intact) << intact.error();
    EXPECT_EQ((*intact)["cleanup_safe"], true);

    // The HEIC's stored file altered in place, its size kept.
    const fs::path heic = entry_of("r-heic")["final_path"].get<std::string>();
    {
        // Opening for both reading and writing keeps the existing content, where writing alone
        // would truncate it. The enclosing braces close the stream, so the changed byte is in the
        // file before the audit reads it.
        std::fstream file(heic, std::ios::in | std::ios::out | std::ios::binary);
        // Moves to the last byte, which put then overwrites, so the length stays the same and a
        // size check alone would not notice.
        file.seekp(-1, std::ios::end);
        file.put('\x5a');
    }
    auto altered = receiver_resource_audit(base_url, upload_id, "r-heic", session);
    // Damage is a finding and not a failed call: the request succeeds, and the answer carries
    // cleanup_safe false with its own error text.
    ASSERT_TRUE(altered) << altered.error();
    EXPECT_EQ((*altered)["cleanup_safe"], false);
    EXPECT_EQ((*altered)["error"], "resource audit failed");
    EXPECT_EQ(error_of(receiver_resource_audit(base_url, "up/load", "r-heic", session)),
              "URL path segment contains unsupported characters");

    // Pages of two: 0, 2, 4; the last one ends the session.
    std::string audit_id;
    std::set<std::string> failed;
    for (std::uint32_t offset : {0u, 2u, 4u}) {
        // The first request has no id and so opens an audit session; later pages name the session
        // they continue.
        const std::optional<std::string> id = offset == 0 ? std::nullopt : std::optional<std::string>(audit_id);
        auto page = receiver_library_audit(base_url, 2, offset, id, std::nullopt, session);
        ASSERT_TRUE(page) << page.error();
        audit_id = (*page)["audit_id"];
        EXPECT_EQ((*page)["total"], 5);
        // The next offsets are 2, 4 and 5: the last is capped at the total, since 4 + 2 would pass
        // the end.
        EXPECT_EQ((*page)["next_offset"], std::min(offset + 2, 5u));
        EXPECT_EQ((*page)["has_more"], offset < 4);
        // Failures are reported page by page, so they are gathered over the whole run before being
        // compared.
        for (const auto& failure : (*page)["failures"]) failed.insert(failure["resource_id"]);
    }
    EXPECT_EQ(failed, std::set<std::string>{"r-heic"});
    // The page that reported no more items ended the session, so its id is unknown now.
    EXPECT_EQ(error_of(receiver_library_audit(base_url, 2, 4, audit_id, std::nullopt, session)),
              "receiver request failed: HTTP status 404");

    // A cancelled session is gone; cancelling it again finds nothing.
    auto opened = receiver_library_audit(base_url, 1, std::nullopt, std::nullopt, std::nullopt, session);
    ASSERT_TRUE(opened) << opened.error();
    const std::string open_id = (*opened)["audit_id"];
    // Cancelling needs only the session id and the flag; limit and offset are left out.
    auto cancel = receiver_library_audit(base_url, std::nullopt, std::nullopt, open_id, true, session);
    ASSERT_TRUE(cancel) << cancel.error();
    EXPECT_EQ(*cancel, nlohmann::json({{"audit_id", open_id}, {"cancelled", true}}));
    // A repeated cancel is still a success, with cancelled false, whereas asking the same session
    // for a page gives 404.
    EXPECT_EQ((*receiver_library_audit(base_url, std::nullopt, std::nullopt, open_id, true, session))["cancelled"],
              false);
    EXPECT_EQ(error_of(receiver_library_audit(base_url, 1, 1, open_id, std::nullopt, session)),
              "receiver request failed: HTTP status 404");
}

TEST_F(LibraryCommandsTest, DevicesCleanupEventsRevocationAndProbe) {
    // Asks the receiver again on each call, so it can be compared before and after the revocation.
    // It returns a value, so it reports failure with EXPECT and gives an empty set.
    auto device_ids = [&] {
        std::set<std::string> ids;
        auto devices = receiver_devices(base_url, session);
        EXPECT_TRUE(devices) << devices.error();
        if (devices) {
            for (const auto& device : (*devices)["devices"]) ids.insert(device["client_device_id"]);
        }
        return ids;
    };
    EXPECT_EQ(device_ids(), (std::set<std::string>{"desktop-ui", "phone-1"}));

    auto events = receiver_cleanup_events(base_url, std::string("phone-1"), 10, std::nullopt, session);
    ASSERT_TRUE(events) << events.error();
    // Only the shape is checked: no cleanup has taken place in this test.
    EXPECT_TRUE(events->is_object());

    // The trailing slash is dropped, as the receiver_url expected below shows. No session is
    // passed, so the probe works before pairing.
    auto probe = receiver_probe(base_url + "/");
    ASSERT_TRUE(probe) << probe.error();
    EXPECT_EQ(*probe, (ReceiverProbeResult{.receiver_url = base_url, .status = "ok",
                                           .service = "kestrova-native-receiver"}));
    // The text is compared whole, which fixes the order of the keys too. Doubled braces are
    // literal ones for fmt.
    EXPECT_EQ(json::write(*probe),
              fmt::format(R"({{"receiver_url":"{}","status":"ok","service":"kestrova-native-receiver"}})", base_url));
    EXPECT_EQ(error_of(receiver_probe("ftp://127.0.0.1:1")), "receiver URL must start with http:// or https://");

    auto revoked = receiver_revoke_device(base_url, " phone-1 ", session);
    ASSERT_TRUE(revoked) << revoked.error();
    EXPECT_EQ(*revoked, nlohmann::json({{"client_device_id", "phone-1"}, {"revoked", true}}));
    // The phone's credentials stop working at once, while the desktop session used for the next
    // listing stays valid.
    EXPECT_EQ(phone.call("GET", "/api/v1/devices").status, 401);
    EXPECT_EQ(device_ids(), std::set<std::string>{"desktop-ui"});

    // Another receiver's address, and no session at all.
    EXPECT_EQ(error_of(receiver_devices("https://127.0.0.1:1", session)),
              "desktop UI is authorized with a different receiver URL");
    // Comes last because it empties the session that the calls above depend on. An empty session
    // has its own text, different from that for another receiver's address.
    set_session({});
    EXPECT_EQ(error_of(receiver_library_summary(base_url, session)), "desktop UI is not authorized with the receiver");
}

}  // namespace
}  // namespace kestrova::desktop
