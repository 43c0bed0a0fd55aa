// The paths and bodies the library commands build from the front end's arguments, and what
// reaches the wire: a scripted HTTP server stands in for the receiver's loopback address.

#include "desktop/receivers/library_query.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/library/library_commands.hpp"
#include "common/text.hpp"
#include "desktop/receivers/receiver_session.hpp"
#include "desktop/status/desktop_status.hpp"
#include "settings/desktop_settings.hpp"
#include "support/loopback_http_server.hpp"
#include "support/scratch_folder.hpp"
#include "support/scratch_home.hpp"

namespace kestrova::desktop {
namespace {

using testing::http_reply;
using testing::LoopbackHttpServer;

// Turns a result into its error text, or into an empty string on success. A test that expects a
// refusal therefore also fails when the call unexpectedly succeeds, because the empty string never
// equals the expected message.
template <class T>
std::string error_of(const Result<T>& result) {
    return result ? std::string() : result.error();
}

// Folds both outcomes into one string so that a single column of the table can hold either. The
// two can't be confused: an accepted path starts with a slash, a refusal with "error: ".
std::string path_of(const LibraryResourceQuery& query) {
    auto path = library_resources_path(query);
    return path ? *path : "error: " + path.error();
}

// Stops right after "limit=", so each expected tail in the table begins with the page size itself,
// such as "50&offset=0&sort=date".
constexpr std::string_view BASE = "/api/v1/library/resources?limit=";

// Covers the defaults, the clamping of the page size, the order of the parameters, trimming,
// encoding and the length limits of the resource listing path.
TEST(LibraryQuery, ListingPathsAndTheirRefusals) {
    // The letter é takes two bytes in UTF-8, so this text is 200 letters but 400 bytes. Its
    // acceptance below, next to the refusal of 201 plain letters, shows that the search limit
    // counts letters and not bytes.
    const std::string e_acute_200 = [] {
        std::string text;
        for (int i = 0; i < 200; ++i) text += "\xC3\xA9";
        return text;
    }();
    // Fields a row doesn't name keep their defaults, so each row shows the effect of just the
    // fields it sets. The limit is clamped rather than refused: 0 becomes 1 and 1000 becomes 200.
    // Sort differs from the other filters: left out it still appears as "date", and "all" is
    // refused instead of meaning no filter.
    const struct {
        const char* name;
        LibraryResourceQuery query;
        std::string path;  // after BASE, or "error: …"
    } cases[] = {
        {"defaults", {}, "50&offset=0&sort=date"},
        {"limit 0", {.filters = {.limit = 0}}, "1&offset=0&sort=date"},
        {"limit 1000", {.filters = {.limit = 1000, .offset = 7}}, "200&offset=7&sort=date"},
        {"every filter, in order",
         {.filters = {.status = "verified", .device_presence = "removed", .resource_kind = "video", .sort = "size",
          .device_id = "phone-1", .query = "beach", .limit = 10}, .cursor = "abc"},
         "10&offset=0&status=verified&device_presence=removed&kind=video&sort=size&device_id=phone-1&query=beach"
         "&cursor=abc"},
        {"all and blanks are no filter",
         {.filters = {.status = "all", .device_presence = " ", .resource_kind = "all", .device_id = "all",
                      .query = " \t"},
          .cursor = "all"},
         "50&offset=0&sort=date"},
        {"trimmed", {.filters = {.resource_kind = " photo ", .sort = " received "}},
         "50&offset=0&kind=photo&sort=received"},
        {"search percent-encoded byte by byte", {.filters = {.query = " caf\xC3\xA9 au lait "}},
         "50&offset=0&sort=date&query=caf%C3%A9%20au%20lait"},
        {"200 two-byte letters", {.filters = {.query = e_acute_200}}, ""},
        {"status with a full stop", {.filters = {.status = "veri.fied"}},
         "error: resource status contains unsupported characters"},
        {"status with an inner blank", {.filters = {.status = "veri fied"}},
         "error: resource status contains unsupported characters"},
        {"presence", {.filters = {.device_presence = "gone"}},
         "error: device presence filter must be present, removed, or computer_only"},
        {"kind in capitals", {.filters = {.resource_kind = "Photo"}},
         "error: resource kind filter must be photo or video"},
        {"sort all", {.filters = {.sort = "all"}}, "error: resource sort must be date, size, or received"},
        {"device of 201", {.filters = {.device_id = std::string(201, 'd')}}, "error: device filter is too long"},
        {"search of 201", {.filters = {.query = std::string(201, 'q')}}, "error: resource search is too long"},
        {"cursor of 1025", {.cursor = std::string(1025, 'c')}, "error: resource cursor is too long"},
        {"first refusal wins", {.filters = {.status = "a.b", .resource_kind = "x"}},
         "error: resource status contains unsupported characters"},
    };
    // The form of the expected text picks the check: empty means any accepted path, "error: "
    // means an exact refusal, and anything else is the exact tail after BASE.
    for (const auto& c : cases) {
        const std::string path = path_of(c.query);
        if (c.path.empty()) {
            // Checking the start is enough to prove acceptance, since a refusal would begin with
            // "error: ". The full text would be long: each é is written as %C3%A9, so 200 of them
            // give 1200 characters.
            EXPECT_TRUE(path.starts_with(BASE)) << c.name << ": " << path;
        } else if (c.path.starts_with("error: ")) {
            // A refusal is compared whole and without BASE, because no path is built once a filter
            // is refused.
            EXPECT_EQ(path, c.path) << c.name;
        } else {
            EXPECT_EQ(path, std::string(BASE) + c.path) << c.name;
        }
    }
    // The longest accepted search, one letter below the refused 201 in the table. Together the two
    // rows pin the limit at exactly 200.
    EXPECT_EQ(path_of({.filters = {.query = std::string(200, 'q')}}),
              std::string(BASE) + "50&offset=0&sort=date&query=" + std::string(200, 'q'));
    // The same boundary for the cursor: 1024 characters pass whole, 1025 are refused above.
    EXPECT_EQ(path_of({.cursor = std::string(1024, 'c')}), std::string(BASE) + "50&offset=0&sort=date&cursor=" +
                                                              std::string(1024, 'c'));
}

// The query string written from the filters alone: the page first, then each filter as its rule
// has it, under its query key.
TEST(LibraryQuery, FilterSetsGiveTheirQueryStrings) {
    // These rows hold the query string alone, with no path before it and no cursor after it. A
    // limit of 500 comes out as 200, " verified " loses its blanks, and the blank inside "phone 1"
    // is kept and written as %20.
    const struct {
        const char* name;
        LibraryListingFilters filters;
        std::string query;  // or "error: …"
    } cases[] = {
        {"none", {}, "limit=50&offset=0&sort=date"},
        {"every filter",
         {.status = " verified ", .device_presence = "computer_only", .resource_kind = "photo", .sort = "received",
          .device_id = "phone 1", .query = "IMG_0001", .limit = 500, .offset = 3},
         "limit=200&offset=3&status=verified&device_presence=computer_only&kind=photo&sort=received"
         "&device_id=phone%201&query=IMG_0001"},
        {"all is no filter but no sort either", {.status = "all", .device_presence = "all", .sort = "all"},
         "error: resource sort must be date, size, or received"},
        {"the first refusal in the filters' order", {.resource_kind = "audio", .device_id = std::string(201, 'd')},
         "error: resource kind filter must be photo or video"},
        {"a bounded text", {.query = std::string(201, 'q')}, "error: resource search is too long"},
    };
    for (const auto& c : cases) {
        const auto query = library_listing_query(c.filters);
        // The refusal gets the same "error: " prefix as in the table, so one comparison covers
        // both outcomes.
        EXPECT_EQ(query ? *query : "error: " + query.error(), c.query) << c.name;
    }
}

// Checks the builders that take loose optional arguments instead of a filter set: path segments,
// cleanup event paths and audit bodies.
TEST(LibraryQuery, SegmentsCleanupPathsAndAuditBodies) {
    // Outer blanks are trimmed, while letter case, dash, dot and underscore pass through
    // unchanged.
    EXPECT_EQ(safe_url_segment(" r-1.HEIC_2 "), "r-1.HEIC_2");
    // A segment is refused rather than encoded, unlike a query value. That includes "a%2F": the
    // percent sign isn't accepted, so an already encoded slash can't slip through as part of a
    // segment. Blank text is refused just like empty text.
    for (const char* bad : {"", "   ", "a/b", "a b", "a%2F", "caf\xC3\xA9", "a?b"}) {
        EXPECT_EQ(error_of(safe_url_segment(bad)), "URL path segment contains unsupported characters") << bad;
    }

    // With no arguments the page is 50 entries from offset 0, and the device parameter is left out
    // altogether.
    EXPECT_EQ(cleanup_events_path(std::nullopt, std::nullopt, std::nullopt), "/api/v1/cleanup-events?limit=50&offset=0");
    // A limit of 0 is raised to 1, and the device is trimmed before it is encoded, so only the
    // inner blank becomes %20.
    EXPECT_EQ(cleanup_events_path(" phone 1 ", 0, 3), "/api/v1/cleanup-events?limit=1&offset=3&device_id=phone%201");
    // Here "all" means no device filter, as in the resource listing, and 500 is cut to 200.
    EXPECT_EQ(cleanup_events_path("all", 500, std::nullopt), "/api/v1/cleanup-events?limit=200&offset=0");
    // The refusal has the same wording and the same 200 limit as the device filter of the listing.
    EXPECT_EQ(error_of(cleanup_events_path(std::string(201, 'd'), std::nullopt, std::nullopt)),
              "device filter is too long");

    // The comparison is on the serialized text, so it also pins that an absent audit id is sent as
    // null instead of being left out, and that cancel defaults to false.
    EXPECT_EQ(library_audit_body(std::nullopt, std::nullopt, std::nullopt, std::nullopt).dump(),
              R"({"audit_id":null,"cancel":false,"limit":50,"offset":0})");
    // The audit id keeps its outer blanks, unlike the device and the filters above, which are
    // trimmed. The limit is still raised from 0 to 1.
    EXPECT_EQ(library_audit_body(0, 9, " audit-1 ", true).dump(),
              R"({"audit_id":" audit-1 ","cancel":true,"limit":1,"offset":9})");
    // The upper clamp of the body's limit: 900 becomes 200.
    EXPECT_EQ(library_audit_body(900, std::nullopt, std::nullopt, false)["limit"], 200);
}

// A session held for the scripted server's address.
class LibraryWireTest : public ::testing::Test {
protected:
    // Fills the session directly, so the commands find a token for this address without a running
    // receiver. The lock is released when this helper returns, before the caller sends its first
    // request.
    void hold_session_for(const std::string& base_url) {
        auto held = session.lock();
        // A fatal assertion leaves only this helper. The test that called it carries on, and its
        // later checks fail for want of a session.
        ASSERT_TRUE(held);
        (*held)->base_url = base_url;
        (*held)->token = "desk-token";
    }

    // GoogleTest builds a new fixture for each test, so no token or address carries over from one
    // test to the next.
    ReceiverSession session;
};

// Runs the refused calls first and the accepted ones after, against one server that records what
// it receives.
TEST_F(LibraryWireTest, RequestsCarryTheTokenAndExactTargetsAndRefusalsSendNothing) {
    LoopbackHttpServer server({http_reply(200, R"({"ok":true})")});
    hold_session_for(server.base_url());

    // Each of these four calls has one bad argument and a valid session, so the argument alone can
    // cause the refusal.
    EXPECT_EQ(error_of(receiver_library_resources(server.base_url(), {.filters = {.sort = "all"}}, session)),
              "resource sort must be date, size, or received");
    EXPECT_EQ(error_of(receiver_resource_audit(server.base_url(), "u1", "r/1", session)),
              "URL path segment contains unsupported characters");
    EXPECT_EQ(error_of(receiver_revoke_device(server.base_url(), "", session)),
              "URL path segment contains unsupported characters");
    EXPECT_EQ(error_of(receiver_cleanup_events(server.base_url(), std::string(201, 'd'), std::nullopt, std::nullopt,
                                               session)),
              "device filter is too long");
    // Has to come before the first accepted call, because the server's record covers the whole
    // test. Empty here means that the arguments were checked before anything was sent.
    EXPECT_TRUE(server.requests().empty());

    // The address has an extra slash at its end, while the session holds it without one. The first
    // recorded request must still have a single slash before "api" and carry the token.
    ASSERT_TRUE(receiver_library_resources(server.base_url() + "/", {}, session));
    ASSERT_TRUE(receiver_revoke_device(server.base_url(), "phone-1", session));
    ASSERT_TRUE(receiver_library_audit(server.base_url(), std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                       session));
    ASSERT_TRUE(receiver_library_discovery_cancel(server.base_url(), session));
    const auto requests = server.requests();
    // Fatal on purpose: the checks below index the requests 0 to 3, which would read past the end
    // if one were absent.
    ASSERT_EQ(requests.size(), 4u);
    // Matching up to the line break pins the whole request line, so an extra parameter after
    // "sort=date" would fail.
    EXPECT_TRUE(requests[0].starts_with("GET /api/v1/library/resources?limit=50&offset=0&sort=date HTTP/1.1\r\n"))
        << requests[0];
    EXPECT_NE(requests[0].find("Authorization: Bearer desk-token\r\n"), std::string::npos);
    EXPECT_TRUE(requests[1].starts_with("DELETE /api/v1/devices/phone-1 HTTP/1.1\r\n")) << requests[1];
    EXPECT_TRUE(requests[2].starts_with("POST /api/v1/library/audit HTTP/1.1\r\n")) << requests[2];
    // The absent arguments reach the wire as the same defaults that the body builder gives above.
    EXPECT_TRUE(requests[2].ends_with(R"({"audit_id":null,"cancel":false,"limit":50,"offset":0})")) << requests[2];
    // The blank line ends the headers, so this shows that the body is exactly an empty JSON
    // object.
    EXPECT_TRUE(requests[3].ends_with("\r\n\r\n{}")) << requests[3];
}

// Fetching a summary also writes the desktop status cache, so the test checks both the answer and
// what was stored.
TEST_F(LibraryWireTest, SummaryFillsTheStatusCacheFromWhatItCanTrust) {
    testing::ScratchFolder scratch;
    testing::ScratchHome home(scratch);
    // Three fields are irregular: the device count is negative, the timestamp has outer blanks,
    // and the backup root is absent. Each needs its own handling before it can be cached.
    const nlohmann::json summary = {{"verified_resources", 7}, {"verified_bytes", 9000}, {"device_count", -1},
                                    {"latest_upload_at", " 2024-05-01T10:00:00Z "}};
    LoopbackHttpServer server({http_reply(200, summary.dump())});
    hold_session_for(server.base_url());
    auto answered = receiver_library_summary(server.base_url(), session);
    ASSERT_TRUE(answered) << answered.error();
    EXPECT_EQ(*answered, summary) << "the summary itself is passed on unchanged";

    // Nothing in the test writes the cache itself, so whatever is read here was stored by the
    // summary call.
    const auto cache = read_desktop_status_cache();
    ASSERT_TRUE(cache);
    EXPECT_EQ(cache->backup_root, display_path(settings::default_backup_root())) << "no backup_root in the summary";
    EXPECT_EQ(cache->verified_resources, 7u);
    EXPECT_EQ(cache->verified_bytes, 9000u);
    EXPECT_EQ(cache->paired_devices, 0u) << "a negative count is no count";
    // Only the cached copy is trimmed; the answer compared above still has its blanks.
    EXPECT_EQ(cache->last_upload_at, "2024-05-01T10:00:00Z");
    EXPECT_EQ(cache->receiver_url, server.base_url());
}

// The two replies are used in order, one for each call below.
TEST_F(LibraryWireTest, ReceiverErrorsAndBadAnswersReachTheFrontEndOnlyAsTheirPrefixes) {
    LoopbackHttpServer server({http_reply(401, R"({"error":"authorization token is required"})"),
                               http_reply(200, "not json")});
    hold_session_for(server.base_url());
    // Compared whole, so the receiver's own error text from the 401 body must not appear in the
    // message.
    EXPECT_EQ(error_of(receiver_devices(server.base_url(), session)), "receiver request failed: HTTP status 401");
    // Only the start is fixed, because what follows the prefix depends on the parse failure.
    EXPECT_TRUE(error_of(receiver_devices(server.base_url(), session)).starts_with("receiver JSON was invalid: "));
}

}  // namespace
}  // namespace kestrova::desktop
