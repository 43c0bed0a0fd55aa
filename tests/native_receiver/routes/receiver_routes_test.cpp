// The receiver's whole route table as the running receiver wires it: which method and path
// forms reach a route, what the head check and the body limit say of each, and that every
// other form answers 404.

#include "native_receiver/routes/receiver_routes.hpp"

#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "native_receiver/server/http_reader.hpp"
#include "native_receiver/store/receiver_paths.hpp"
#include "support/scratch_folder.hpp"

namespace kestrova::native_receiver {
namespace {

namespace fs = std::filesystem;

// Loads a core on an empty scratch folder with no phone paired, so a request that reaches a route
// demanding a token is answered with 401. That is how the tests tell a matched route from an
// unmatched one, which answers 404.
class ReceiverRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        auto loaded = NativeReceiverCore::load_with_archive_rule(
            "https://127.0.0.1:8765", scratch.path(), receiver_metadata_folder(scratch.path()) / "tmp", "Desk",
            "Space", std::nullopt, "yyyy-mm");
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs with an empty
        // core.
        ASSERT_TRUE(loaded) << loaded.error();
        core = share_core(std::move(*loaded));
    }

    // "status" or "status error" of the answer to a request without token or body.
    std::string answer(const std::string& method, const std::string& target) {
        // Headers and body are both empty, so the answer shows which demand a route checks first:
        // 401 when the token comes first, 400 for invalid JSON when the body does.
        const HttpResponse response = route_request_from_source(HttpRequest{method, target, {}, {}}, core,
                                                                "192.0.2.7:52114", table);
        // Returns before the body is unpacked, since std::get throws when the body is not held as
        // bytes. Refusals are expected to hold bytes.
        if (response.status == 200) return "200";
        const auto& bytes = std::get<HttpResponseBody::Bytes>(response.body.value).data;
        // The last argument turns parse exceptions off: text that is not JSON gives a discarded
        // value, which is no object, and the error text then stays empty.
        const auto body = nlohmann::json::parse(bytes, nullptr, false);
        const std::string error = body.is_object() && body.contains("error") ? body["error"].get<std::string>() : "";
        return fmt::format("{} {}", response.status, error);
    }
    // "-" when a body may follow the head, else the refusal's status.
    std::string head(const std::string& method, const std::string& target) {
        // Reports the status alone. The wording of a refusal is covered by answer(), which sends
        // the same request through the router.
        const auto checked = check_request_head(table, HttpRequest{method, target, {}, {}}, true, core);
        return checked ? "-" : std::to_string(checked.error().status);
    }

    // Members are destroyed in reverse order, so the table and this fixture's hold on the core go
    // before the scratch folder the core was loaded from.
    kestrova::testing::ScratchFolder scratch;
    SharedCore core;
    RouteTable table = receiver_route_table();
};

// HEAD and PATCH have no row in the table, which shows that HEAD is not served by a GET route. The
// lower-case "get" shows that methods are matched by exact case.
const std::vector<std::string> METHODS = {"GET", "POST", "PUT", "DELETE", "HEAD", "PATCH", "get"};

// Every route in the order the router tries them, and forms of their paths that are no route.
const std::vector<std::string> TARGETS = {
    "/api/v1/uploads/u/resources/r/finish",
    "/api/v1/uploads/u/resources/r/audit",
    "/api/v1/library/audit",
    "/api/v1/uploads/u/resources/r/chunk",
    "/api/v1/restore-events/e/resources/r/download",
    "/api/v1/devices/phone-1",
    "/api/v1/pair",
    "/api/v1/manifest",
    "/api/v1/cleanup-events",
    "/api/v1/backup-spaces/create",
    "/api/v1/backup-directories/list",
    "/api/v1/backup-directories/create",
    "/api/v1/library/discovery/refresh",
    "/api/v1/library/discovery/cancel",
    "/health",
    "/api/v1/pairing",
    "/api/v1/devices",
    "/api/v1/library/summary",
    "/api/v1/library/resources",
    "/api/v1/library/resources/r/preview",
    "/api/v1/restore-events/e/manifest",
    "/api/v1/uploads/u/status",
    // Segment patterns ignore leading and trailing slashes; exact paths do not.
    "/api/v1/uploads/u/status/",
    "//api/v1/uploads//status",
    "/api/v1/pair/",
    "/health/",
    "/api/v1/devices/",
    "/api/v1/uploads/u/resources/r/chunk/",
    "/api/v1/./backup-directories/list",
    "/api/v1/uploads/u/resources/r/CHUNK",
    "/api/v1/uploads/u/resources/r/chunk/extra",
    "/x/chunk",
    "/",
    "/nowhere",
    ":99999",
};

TEST_F(ReceiverRoutes, EveryMethodAndPathFormAnswersAsTheRouterMatchesIt) {
    // Every form not listed answers 404 "endpoint not found", refuses a body at its head with
    // 404 and holds a body to 4 MiB.
    const std::string unknown = "404 endpoint not found | head 404 | limit 4194304";
    // Collects just the combinations that differ from `unknown`. 35 targets with 7 methods make
    // 245 requests, of which 35 are listed below, so the other 210 are held to the 404 line
    // without being spelled out.
    std::string forms;
    for (const auto& target : TARGETS) {
        for (const auto& method : METHODS) {
            // The three parts come from three separate calls, and they need not agree. PUT
            // /x/chunk answers 404 and yet has the chunk limit of 16777216, while the real chunk
            // path with a closing slash reaches its route under the general limit of 4194304.
            const std::string seen = fmt::format("{} | head {} | limit {}", answer(method, target),
                                                 head(method, target), route_body_limit(table, method, target));
            // A route that is added, lost or matched more widely therefore shows as a single extra
            // or missing line in the comparison.
            if (seen != unknown) forms += fmt::format("{} {}: {}\n", method, target, seen);
        }
    }
    // Lines follow TARGETS first and METHODS second, which is why GET comes before POST for the
    // cleanup events; a new route's line must go at the matching place. A 401 or a JSON error
    // proves that the route was found. An empty segment matches "*", as "//api/v1/uploads//status"
    // shows, and a target that is no valid URL gives 400 whatever the method.
    EXPECT_EQ(forms,
              "POST /api/v1/uploads/u/resources/r/finish: 401 authorization token is required | head 401 | limit 4194304\n"
              "POST /api/v1/uploads/u/resources/r/audit: 401 authorization token is required | head 401 | limit 4194304\n"
              // The library audit reads its body before it looks at the token; its head does not.
              "POST /api/v1/library/audit: 400 invalid JSON: unexpected end of input at line 1 column 1 | head 401 | "
              "limit 4194304\n"
              "PUT /api/v1/uploads/u/resources/r/chunk: 401 authorization token is required | head 401 | limit 16777216\n"
              "GET /api/v1/restore-events/e/resources/r/download: 401 authorization token is required | head 401 | "
              "limit 4194304\n"
              "DELETE /api/v1/devices/phone-1: 401 authorization token is required | head 401 | limit 4194304\n"
              "POST /api/v1/pair: 400 invalid JSON: unexpected end of input at line 1 column 1 | head - | limit 4194304\n"
              "POST /api/v1/manifest: 401 authorization token is required | head 401 | limit 4194304\n"
              "GET /api/v1/cleanup-events: 401 authorization token is required | head 401 | limit 4194304\n"
              "POST /api/v1/cleanup-events: 401 authorization token is required | head 401 | limit 4194304\n"
              "POST /api/v1/backup-spaces/create: 400 invalid JSON: unexpected end of input at line 1 column 1 | "
              "head - | limit 4194304\n"
              "POST /api/v1/backup-directories/list: 401 authorization token is required | head 401 | limit 4096\n"
              "POST /api/v1/backup-directories/create: 401 authorization token is required | head 401 | limit 4096\n"
              "POST /api/v1/library/discovery/refresh: 401 authorization token is required | head 401 | limit 4194304\n"
              "POST /api/v1/library/discovery/cancel: 401 authorization token is required | head 401 | limit 4194304\n"
              "GET /health: 200 | head - | limit 4194304\n"
              "GET /api/v1/pairing: 200 | head - | limit 4194304\n"
              "GET /api/v1/devices: 401 authorization token is required | head 401 | limit 4194304\n"
              "GET /api/v1/library/summary: 401 authorization token is required | head 401 | limit 4194304\n"
              "GET /api/v1/library/resources: 401 authorization token is required | head 401 | limit 4194304\n"
              "GET /api/v1/library/resources/r/preview: 401 authorization token is required | head 401 | limit 4194304\n"
              "GET /api/v1/restore-events/e/manifest: 401 authorization token is required | head 401 | limit 4194304\n"
              "GET /api/v1/uploads/u/status: 401 authorization token is required | head 401 | limit 4194304\n"
              "GET /api/v1/uploads/u/status/: 401 authorization token is required | head 401 | limit 4194304\n"
              "GET //api/v1/uploads//status: 401 authorization token is required | head 401 | limit 4194304\n"
              "PUT /api/v1/uploads/u/resources/r/chunk/: 401 authorization token is required | head 401 | limit 4194304\n"
              "POST /api/v1/./backup-directories/list: 401 authorization token is required | head 401 | limit 4194304\n"
              "PUT /x/chunk: 404 endpoint not found | head 404 | limit 16777216\n"
              "GET :99999: 400 invalid request URL | head 400 | limit 4194304\n"
              "POST :99999: 400 invalid request URL | head 400 | limit 4194304\n"
              "PUT :99999: 400 invalid request URL | head 400 | limit 4194304\n"
              "DELETE :99999: 400 invalid request URL | head 400 | limit 4194304\n"
              "HEAD :99999: 400 invalid request URL | head 400 | limit 4194304\n"
              "PATCH :99999: 400 invalid request URL | head 400 | limit 4194304\n"
              "get :99999: 400 invalid request URL | head 400 | limit 4194304\n");
}

// The chunk route reads its offset before its handler looks at the token.
TEST_F(ReceiverRoutes, TheChunkOffsetIsJudgedBeforeTheChunkHandler) {
    // No token is sent here, so a handler that ran first would have answered 401; the 400 shows
    // that the offset was judged before it.
    EXPECT_EQ(answer("PUT", "/api/v1/uploads/u/resources/r/chunk?offset=-5"), "400 invalid chunk offset");
    // %2B decodes to a plus sign, so the offset reads "+7". That passes as a number, and the
    // request goes on to the handler, which misses the token.
    EXPECT_EQ(answer("PUT", "/api/v1/uploads/u/resources/r/chunk?offset=%2B7"), "401 authorization token is required");
}

// Turns the enum into the words used in the expected rows. The switch has no default, so compilers
// that check enum switches can point out a new value; until it is named it prints "?", which
// matches no expected row.
std::string_view authentication_name(RouteAuthentication authentication) {
    switch (authentication) {
        case RouteAuthentication::none: return "none";
        case RouteAuthentication::token_if_sent: return "token if sent";
        case RouteAuthentication::valid_token_if_sent: return "valid token if sent";
        case RouteAuthentication::token: return "token";
        case RouteAuthentication::desktop: return "desktop";
    }
    return "?";
}

// Follows the same pattern as authentication_name, with "?" for a value that has no name here.
std::string_view body_name(RouteBody body) {
    switch (body) {
        case RouteBody::none: return "none";
        case RouteBody::raw: return "raw";
        case RouteBody::json: return "json";
    }
    return "?";
}

// The rows as the running receiver has them, each with a handler.
TEST(ReceiverRouteTable, HoldsEveryRouteOnceWithWhatItDemands) {
    std::string rows;
    // The table returned by the call lives until the loop ends, because the range-for binds it to
    // a reference. Rows are visited in the order they were collected.
    for (const Route& row : receiver_route_table()) {
        // A row without a handler would still print a correct line, so the handler is checked
        // apart from the text. The failure names the row.
        EXPECT_TRUE(row.handler) << row.method << " " << row.path;
        // The text shows "handler" for a locking value other than router, so a third kind of
        // locking would need a case here to be told apart.
        rows += fmt::format("{} {} | {} | {} | {} | {}\n", row.method, row.path, authentication_name(row.authentication),
                            row.locking == RouteLocking::router ? "router" : "handler", body_name(row.body),
                            row.body_limit);
    }
    // The 23 rows stand in collection order, which differs from the order in TARGETS. Moving a row
    // fails this test although it cannot change which route answers a request, as the overlap test
    // shows. The limits are 4 MiB in general, 16 MiB for a chunk and 4 KiB for the two
    // backup-directory routes.
    EXPECT_EQ(rows,
              "GET /health | token if sent | router | none | 4194304\n"
              "DELETE /api/v1/devices/* | token | router | none | 4194304\n"
              "POST /api/v1/pair | none | router | json | 4194304\n"
              "GET /api/v1/pairing | valid token if sent | router | none | 4194304\n"
              "GET /api/v1/devices | token | router | none | 4194304\n"
              "POST /api/v1/backup-spaces/create | none | router | json | 4194304\n"
              "POST /api/v1/backup-directories/list | token | router | raw | 4096\n"
              "POST /api/v1/backup-directories/create | token | router | raw | 4096\n"
              "POST /api/v1/uploads/*/resources/*/finish | token | handler | none | 4194304\n"
              "PUT /api/v1/uploads/*/resources/*/chunk | token | handler | raw | 16777216\n"
              "POST /api/v1/manifest | token | router | json | 4194304\n"
              "GET /api/v1/uploads/*/status | token | router | none | 4194304\n"
              "GET /api/v1/library/resources | token | handler | none | 4194304\n"
              "GET /api/v1/library/summary | token | router | none | 4194304\n"
              "GET /api/v1/library/resources/*/preview | token | router | none | 4194304\n"
              "GET /api/v1/restore-events/*/resources/*/download | token | router | none | 4194304\n"
              "GET /api/v1/restore-events/*/manifest | token | router | none | 4194304\n"
              "POST /api/v1/cleanup-events | token | router | json | 4194304\n"
              "GET /api/v1/cleanup-events | token | router | none | 4194304\n"
              "POST /api/v1/uploads/*/resources/*/audit | token | handler | none | 4194304\n"
              "POST /api/v1/library/audit | token | handler | raw | 4194304\n"
              "POST /api/v1/library/discovery/refresh | desktop | router | none | 4194304\n"
              "POST /api/v1/library/discovery/cancel | desktop | router | none | 4194304\n");
}

// The connection layer's lines go to the receiver log without waiting for the core mutex (a
// commit may hold it), and are skipped while it is poisoned, as they were under it.
TEST_F(ReceiverRoutes, ConnectionLinesNeverWaitForTheCoreMutex) {
    const ConnectionServices services = receiver_connection_services(core);
    const auto log = receiver_metadata_folder(scratch.path()) / "logs" / "receiver.log";
    // Opens the log anew on each call, so it sees what has been written up to then. A log that
    // does not exist yet reads as empty text and gives false.
    const auto logged = [&](std::string_view event) {
        std::ifstream in(log);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return text.find(event) != std::string::npos;
    };
    {
        // The guard is held until the inner block ends, which is after the join, so the core mutex
        // is locked for the whole time the line is being logged.
        auto held = core->lock();
        ASSERT_TRUE(held);
        // Logging must happen on a second thread, because taking the same mutex again on this one
        // would not show an ordinary wait. The join makes sure the line has been handled before
        // the log is read.
        std::thread([&] { services.log("http_request_start peer=a"); }).join();  // would hang under the lock
    }
    EXPECT_TRUE(logged("http_request_start peer=a"));
    // The mutex is poisoned but not held, so the missing line for peer=b comes from the poison
    // check and not from waiting. The mark is taken off before the log is read, so it covers just
    // the one call.
    core->poison();
    services.log("http_request_start peer=b");
    core->mutex().clear_poison();
    EXPECT_FALSE(logged("http_request_start peer=b"));
}

// Whether some request could be selected by both rows: the same method and, segment by
// segment, no two different fixed words (an exact path counts as a pattern without "*").
bool overlap(const Route& a, const Route& b) {
    if (a.method != b.method) return false;
    const auto words_a = path_segments(a.path);
    const auto words_b = path_segments(b.path);
    if (words_a.size() != words_b.size()) return false;
    for (std::size_t at = 0; at < words_a.size(); ++at) {
        // One position with two different fixed words is enough to separate the rows. The POST
        // rows ending in "finish" and "audit" agree, stars included, up to the last segment and
        // are kept apart by that word alone.
        if (words_a[at] != "*" && words_b[at] != "*" && words_a[at] != words_b[at]) return false;
    }
    return true;
}

// So the order in which the rows are collected cannot change which one answers a request.
TEST(ReceiverRouteTable, NoTwoRowsSelectTheSameRequest) {
    const RouteTable table = receiver_route_table();
    for (std::size_t i = 0; i < table.size(); ++i) {
        // Starting at i + 1 takes each pair once and leaves out a row paired with itself, which
        // would overlap. With 23 rows this makes 23 * 22 / 2 = 253 pairs.
        for (std::size_t j = i + 1; j < table.size(); ++j) {
            EXPECT_FALSE(overlap(table[i], table[j])) << table[i].method << " " << table[i].path << " and "
                                                      << table[j].path;
        }
    }
    // Shows that overlap can answer true at all. If it answered false for everything, the loop
    // above would pass without proving anything.
    const auto probe = receiver_route("GET", "/api/v1/uploads/*/status");
    ASSERT_TRUE(probe);
    EXPECT_TRUE(overlap(*probe, *probe));
}

}  // namespace
}  // namespace kestrova::native_receiver
