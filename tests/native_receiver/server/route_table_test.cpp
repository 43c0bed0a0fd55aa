/*
 * Checks how a request finds its handler and what can stop it on the way. The fixture holds a core
 * with one phone token and one desktop token, plus a table that starts with the health rows;
 * wire() adds real rows with recording handlers, and route() sends a request through the whole
 * router. Refusals are told apart by status and text, and the recorded calls show whether a
 * handler ran and with what. Other tests call the head check, the discovery check and the path
 * splitter directly. Tests that hold the core lock keep it in a small scope, because most requests
 * need it too.
 */
#include "native_receiver/server/route_table.hpp"

#include <array>
#include <chrono>
#include <functional>
#include <future>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "common/encoding.hpp"
#include "common/identifiers.hpp"
#include "common/protocol_constants.hpp"
#include "native_receiver/routes/receiver_routes.hpp"
#include "native_receiver/server/pairing_routes.hpp"
#include "native_receiver/store/receiver_paths.hpp"
#include "support/scratch_folder.hpp"

namespace kestrova::native_receiver {
namespace {

namespace fs = std::filesystem;

// The core is given only the hashes of these two; the tests send the tokens themselves as Bearer
// values.
constexpr std::string_view PHONE_TOKEN = "ks2-phonephonephonephonephonephonephonephonepho";
constexpr std::string_view DESKTOP_TOKEN = "ks2-deskdeskdeskdeskdeskdeskdeskdeskdeskdeskdes";

// One handler run: the name the handler recorded, and the values it was handed, as text.
struct Call {
    std::string route;
    std::vector<std::string> arguments;
};

using Table = RouteTable;  // the fixture below takes the name

// A loaded core with one paired phone and the desktop session, and a table of the receiver's own
// rows for /health and those a test wires with handlers that record calls.
class RouteTable : public ::testing::Test {
protected:
    void SetUp() override {
        backup_root = scratch / "space";
        // The folder has to exist before any request, because a missing backup folder is answered
        // with 503 ahead of everything else.
        fs::create_directories(backup_root);
        auto loaded = NativeReceiverCore::load_with_archive_rule(
            "https://127.0.0.1:8765", backup_root, receiver_metadata_folder(backup_root) / "tmp", "Desk", "Space",
            std::nullopt, "yyyy-mm");
        ASSERT_TRUE(loaded) << loaded.error();
        // A known fingerprint, which the discovery tests need to compute the same tag as the
        // receiver.
        loaded->tls_public_key_sha256 = std::string(64, 'a');
        NativeDevice phone;
        phone.client_device_id = "phone-1";
        phone.client_device_name = "Alice's iPhone";
        phone.paired_at = "2025-01-01T00:00:00Z";
        // The phone has a device record and a token, while the desktop session below has only a
        // token that maps to its fixed id.
        loaded->devices.emplace("phone-1", phone);
        loaded->token_hashes[token_hash(PHONE_TOKEN)] = "phone-1";
        loaded->token_hashes[token_hash(DESKTOP_TOKEN)] = std::string(DESKTOP_DEVICE_ID);
        // The core is moved behind its lock here, so setup that needs no locking has to come
        // before this line.
        core = share_core(std::move(*loaded));
    }

    // Sends one request through the router with the fixture's core and table. The source address
    // is fixed, and a handler sees it as call.source.
    HttpResponse route(std::string method, std::string target, std::map<std::string, std::string> headers = {},
                       std::string body = {}) {
        HttpRequest request{std::move(method), std::move(target), std::move(headers), std::move(body)};
        return route_request_from_source(std::move(request), core, "192.0.2.7:52114", table);
    }
    // The receiver's row of this method and path, with the given handler.
    void wire(std::string_view method, std::string_view path, RouteHandler handler) {
        // Starts from the receiver's own row, so its path pattern and its rules on authentication
        // and body stay the real ones and only the handler is replaced.
        auto row = receiver_route(method, path);
        ASSERT_TRUE(row) << method << " " << path;
        row->handler = std::move(handler);
        table.push_back(std::move(*row));
    }
    static std::map<std::string, std::string> bearer(std::string_view token) {
        return {{"authorization", "Bearer " + std::string(token)}};
    }
    static std::string body_of(const HttpResponse& response) {
        // Works only for responses held as bytes; std::get throws for another kind of body.
        return std::get<HttpResponseBody::Bytes>(response.body.value).data;
    }
    static std::string error_of(const HttpResponse& response) {
        return nlohmann::json::parse(body_of(response)).at("error").get<std::string>();
    }
    // Notes the call and gives a plain 200 to return. Handlers that answer differently call it for
    // the note alone and drop the response.
    HttpResponse record(std::string route, std::vector<std::string> arguments) {
        calls.push_back(Call{std::move(route), std::move(arguments)});
        return HttpResponse::json(200, nlohmann::json{{"handled", calls.back().route}});
    }
    // Takes the core lock itself, so it is called only while the test holds none.
    std::optional<std::string> phone_last_seen() {
        auto held = core->lock();
        return (*held)->devices.at("phone-1").last_seen_at;
    }

    kestrova::testing::ScratchFolder scratch;
    fs::path backup_root;
    SharedCore core;
    // Only the health rows are present at first; any other path is unknown until a test wires it.
    Table table = health_routes();
    std::vector<Call> calls;
};

TEST_F(RouteTable, HealthAnswersPrettySortedAndWithoutLineEnd) {
    const auto response = route("GET", "/health");
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.content_type, "application/json; charset=utf-8");
    EXPECT_EQ(body_of(response), "{\n  \"service\": \"kestrova-native-receiver\",\n  \"status\": \"ok\"\n}");

    // A token, when sent, must be valid; a valid one refreshes the phone's last-seen time.
    EXPECT_EQ(route("GET", "/health", bearer(PHONE_TOKEN)).status, 200);
    // SetUp leaves this time unset, so a value here was written by the request just made.
    EXPECT_TRUE(phone_last_seen().has_value());
    // An Authorization header that is present but empty is refused like a revoked token, whereas
    // sending none at all is accepted above.
    for (const auto& headers : {bearer("ks2-revoked"), std::map<std::string, std::string>{{"authorization", ""}}}) {
        const auto refused = route("GET", "/health", headers);
        EXPECT_EQ(refused.status, 401);
        EXPECT_EQ(body_of(refused), "{\n  \"error\": \"authorization token is required\"\n}");
    }
}

// /health while another holder keeps the core mutex (a manifest's save) answers without
// waiting, from what the core published when it was last unlocked.
TEST_F(RouteTable, HealthAnswersWhileTheCoreIsHeld) {
    (void)core->lock();  // a loaded receiver has been unlocked before its first request
    const auto health_beside = [&](std::map<std::string, std::string> headers) {
        // The request runs on a second thread because the calling one holds the mutex. The headers
        // are captured by copy, since the thread may still use them after this helper has returned
        // and its parameter is gone.
        auto answer = std::async(std::launch::async, [&, headers] { return route("GET", "/health", headers); });
        // A request that waited for the mutex would not be ready while the caller still holds it,
        // so the limit turns such a wait into a reported failure.
        EXPECT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "waited for the mutex";
        return answer;
    };
    // Gives the last-seen time only if activity was recorded as well, so one value covers both.
    // Locking the core here is also what takes in sightings that were queued while it was held.
    const auto phone_activity = [&]() -> std::optional<std::string> {
        auto held = core->lock();
        if (!(*held)->device_activity.contains("phone-1")) return std::nullopt;
        return (*held)->devices.at("phone-1").last_seen_at;
    };

    {
        auto held = core->lock();
        auto answer = health_beside({});
        auto phone = health_beside(bearer(PHONE_TOKEN));
        auto unknown = health_beside(bearer("ks2-unknown"));
        // A token paired or revoked under this lock counts only once it is released.
        (*held)->token_hashes[token_hash("ks2-newly-paired")] = "phone-1";
        // The hash is already in the core's own map, but the request goes by what was published at
        // the last unlock and so does not know it yet.
        auto not_yet = health_beside(bearer("ks2-newly-paired"));
        EXPECT_EQ(answer.get().status, 200);
        EXPECT_EQ(phone.get().status, 200);
        EXPECT_EQ(error_of(unknown.get()), "authorization token is required");
        EXPECT_EQ(not_yet.get().status, 401);
        EXPECT_FALSE((*held)->device_activity.contains("phone-1"));  // taken in at the next lock
    }
    // The phone's sighting is there for the next holder, as if the mutex had been free.
    EXPECT_TRUE(phone_activity().has_value());
    EXPECT_EQ(route("GET", "/health", bearer("ks2-newly-paired")).status, 200);

    // A sighting queued before its token's revocation is dropped with the token, and the revoked
    // token fails at once after the revocation let go of the mutex.
    {
        auto held = core->lock();
        (*held)->device_activity.clear();
        auto seen = health_beside(bearer(PHONE_TOKEN));
        // Waiting for the answer makes sure the sighting is queued before the token is removed;
        // otherwise the order under test would be left to chance.
        EXPECT_EQ(seen.get().status, 200);
        // Removes by device and not by token, so the newly paired token of the same phone goes
        // too.
        std::erase_if((*held)->token_hashes, [](const auto& entry) { return entry.second == "phone-1"; });
        (*held)->device_activity.erase("phone-1");
    }
    // No entry means that the queued sighting did not bring the revoked phone's activity back.
    EXPECT_FALSE(phone_activity().has_value());
    {
        auto held = core->lock();
        // The lock is held again, so this refusal comes from the published tokens, which the
        // unlock just before has updated.
        EXPECT_EQ(error_of(health_beside(bearer(PHONE_TOKEN)).get()), "authorization token is required");
    }

    // The backup folder's gate is the same: an unplugged disk answers 503 while the core is held.
    fs::remove_all(backup_root);
    {
        auto held = core->lock();
        // The answer is collected inside the scope, so the whole request ran while the mutex was
        // taken.
        const auto away = health_beside({}).get();
        EXPECT_EQ(away.status, 503);
        EXPECT_EQ(nlohmann::json::parse(body_of(away)).at("error_code"), "backup_storage_unavailable");
    }
}

TEST_F(RouteTable, UnknownRoutesAndFormsAnswerNotFound) {
    // Methods match by case, so "get" is unknown. A health path with a slash at the end is another
    // path, and so is one with a doubled slash inside, which adds an empty segment and shifts the
    // rest. A known path under the wrong method is answered as not found too, with no separate
    // status for it.
    for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
             {"GET", "/health/"}, {"get", "/health"}, {"HEAD", "/health"}, {"OPTIONS", "/health"},
             {"POST", "/health"}, {"GET", "/nowhere"}, {"DELETE", "/api/v1/devices"},
             {"GET", "/api/v1/pairing"},  // its producers are not wired here
             {"POST", "/api/v1//uploads/U/resources/R/finish"}}) {
        const auto response = route(method, target);
        EXPECT_EQ(response.status, 404) << method << " " << target;
        EXPECT_EQ(body_of(response), "{\n  \"error\": \"endpoint not found\"\n}");
    }
    // A route whose handler is not wired answers as an unknown one, authentication or not.
    EXPECT_EQ(route("POST", "/api/v1/manifest", {}, "{").status, 404);
    // A recognised token on an unknown path still refreshes its device.
    EXPECT_EQ(route("GET", "/nowhere", bearer(PHONE_TOKEN)).status, 404);
    // The phone's time is still unset when the test begins, and the request above is the only one
    // here that carries its token.
    EXPECT_TRUE(phone_last_seen().has_value());
}

TEST_F(RouteTable, TheBackupFolderAndTheLockAreCheckedFirst) {
    fs::remove_all(backup_root);
    // The last target cannot be parsed as a URL. It gets 503 like the others, which shows that the
    // folder is looked at before the target.
    for (const std::string target : {"/health", "/nowhere", ":99999"}) {
        const auto response = route("GET", target);
        EXPECT_EQ(response.status, 503) << target;
        EXPECT_EQ(body_of(response),
                  "{\n  \"error\": \"The backup folder is unavailable. Connect the original drive or choose another "
                  "folder.\",\n  \"error_code\": \"backup_storage_unavailable\"\n}");
    }
    fs::create_directories(backup_root);
    // The folder is checked on each request, so putting it back is enough and the core need not be
    // loaded again.
    EXPECT_EQ(route("GET", "/health").status, 200);

    // Comes last because a poisoned core stays so for the rest of the test.
    core->poison();
    const auto poisoned = route("GET", "/health");
    EXPECT_EQ(poisoned.status, 500);
    EXPECT_EQ(body_of(poisoned), "{\n  \"error\": \"receiver lock failed\"\n}");
}

TEST_F(RouteTable, ATargetThatIsNoURLIsABadRequest) {
    // With the backup folder in place this target gets as far as URL parsing, where it fails.
    const auto response = route("GET", ":99999");
    EXPECT_EQ(response.status, 400);
    EXPECT_EQ(error_of(response), "invalid request URL");
}

TEST_F(RouteTable, AuthenticationComesBeforeTheBody) {
    // The handler reads call.device without a check, which holds because this row lets no request
    // through without a recognised token.
    wire("POST", "/api/v1/manifest", [this](RouteCall& call) { return record("manifest", {call.json.dump(), *call.device}); });
    // The body is broken on purpose: a 401 here, and not a 400, shows that the token was looked at
    // before the body was parsed.
    const auto anonymous = route("POST", "/api/v1/manifest", {}, "{not json");
    EXPECT_EQ(anonymous.status, 401);
    EXPECT_EQ(error_of(anonymous), "authorization token is required");
    EXPECT_EQ(route("POST", "/api/v1/manifest", bearer("ks2-unknown"), "{not json").status, 401);
    const auto malformed = route("POST", "/api/v1/manifest", bearer(PHONE_TOKEN), "{not json");
    EXPECT_EQ(malformed.status, 400);
    EXPECT_TRUE(error_of(malformed).starts_with("invalid JSON: ")) << error_of(malformed);
    // Neither the refused callers nor the malformed body reached the handler.
    EXPECT_TRUE(calls.empty());

    const auto handled = route("POST", "/api/v1/manifest", bearer(PHONE_TOKEN), R"({"assets":[]})");
    EXPECT_EQ(handled.status, 200);
    ASSERT_EQ(calls.size(), 1u);
    // The device id comes from the token's entry in the core; nothing in the request names it.
    EXPECT_EQ(calls[0].arguments, (std::vector<std::string>{R"({"assets":[]})", "phone-1"}));

    // The pairing request parses its body with no authentication step at all.
    wire("POST", "/api/v1/pair", [this](RouteCall& call) { return record("pair", {call.json.dump(), call.source}); });
    // The token is unknown but is not looked at, and any JSON value will do as a body at this
    // stage.
    EXPECT_EQ(route("POST", "/api/v1/pair", bearer("ks2-unknown"), "[1]").status, 200);
    EXPECT_EQ(calls.back().arguments, (std::vector<std::string>{"[1]", "192.0.2.7:52114"}));
    // An empty body is not valid JSON, so it is refused and not read as an empty object.
    EXPECT_EQ(route("POST", "/api/v1/pair", {}, "").status, 400);
}

TEST_F(RouteTable, DesktopRoutesRefusePhones) {
    wire("POST", "/api/v1/library/discovery/refresh", [this](RouteCall&) { return record("refresh", {}); });
    // A valid phone token gets 403, while the same request without a token gets 401 below: known
    // but not permitted, against not known.
    const auto phone = route("POST", "/api/v1/library/discovery/refresh", bearer(PHONE_TOKEN));
    EXPECT_EQ(phone.status, 403);
    EXPECT_EQ(error_of(phone), "only the local Desktop session can audit the backup library");
    EXPECT_EQ(route("POST", "/api/v1/library/discovery/refresh").status, 401);
    EXPECT_EQ(route("POST", "/api/v1/library/discovery/refresh", bearer(DESKTOP_TOKEN)).status, 200);
    // Only the desktop request reached the handler.
    EXPECT_EQ(calls.size(), 1u);
    // The id is compared exactly, so other letter case or a leading space does not pass for the
    // desktop.
    EXPECT_EQ(require_desktop_auth(std::string("Desktop-UI")).error().status, 403);
    EXPECT_EQ(require_desktop_auth(std::string(" desktop-ui")).error().status, 403);
}

// Before a body is read or room is made for it, its route must exist and accept the caller.
TEST_F(RouteTable, TheHeadDecidesWhetherABodyIsRead) {
    // The receiver's full table and not the fixture's, so these cases check the rules the real
    // rows carry.
    const Table receiver = receiver_route_table();
    const auto no_token = std::map<std::string, std::string>{};
    // A few rows differ in ways that matter. The scheme word must be "Bearer", so lower case is
    // refused. A phone passes the head check for the library audit but is stopped at once for the
    // discovery refresh. An unrecognised token on the pairing information is called invalid, since
    // no token is needed there, and the pairing request ignores it.
    const struct {
        std::string method;
        std::string target;
        std::map<std::string, std::string> headers;
        int status;  // 0: the body may be read
        std::string error;
    } cases[] = {
        {"PUT", "/api/v1/uploads/u/resources/r/chunk?offset=0", no_token, 401, "authorization token is required"},
        {"PUT", "/api/v1/uploads/u/resources/r/chunk", bearer("ks2-unknown"), 401, "authorization token is required"},
        {"PUT", "/api/v1/uploads/u/resources/r/chunk", bearer(PHONE_TOKEN), 0, ""},
        {"POST", "/api/v1/uploads/u/resources/r/finish", no_token, 401, "authorization token is required"},
        {"POST", "/api/v1/uploads/u/resources/r/audit", no_token, 401, "authorization token is required"},
        {"POST", "/api/v1/manifest", {{"authorization", "bearer " + std::string(PHONE_TOKEN)}}, 401,
         "authorization token is required"},
        {"POST", "/api/v1/manifest", bearer(DESKTOP_TOKEN), 0, ""},
        {"POST", "/api/v1/cleanup-events", no_token, 401, "authorization token is required"},
        {"POST", "/api/v1/backup-directories/list", no_token, 401, "authorization token is required"},
        {"POST", "/api/v1/backup-directories/create", no_token, 401, "authorization token is required"},
        {"DELETE", "/api/v1/devices/phone-1", no_token, 401, "authorization token is required"},
        {"GET", "/api/v1/devices", no_token, 401, "authorization token is required"},
        {"GET", "/api/v1/library/resources/r/preview", no_token, 401, "authorization token is required"},
        {"GET", "/api/v1/restore-events/e/resources/r/download", no_token, 401, "authorization token is required"},
        // The library audit refuses phones after reading its body; without a token it never reads it.
        {"POST", "/api/v1/library/audit", no_token, 401, "authorization token is required"},
        {"POST", "/api/v1/library/audit", bearer(PHONE_TOKEN), 0, ""},
        {"POST", "/api/v1/library/discovery/refresh", bearer(PHONE_TOKEN), 403,
         "only the local Desktop session can audit the backup library"},
        {"POST", "/api/v1/library/discovery/cancel", bearer(DESKTOP_TOKEN), 0, ""},
        {"GET", "/health", no_token, 0, ""},
        {"GET", "/health", bearer("ks2-revoked"), 401, "authorization token is required"},
        {"GET", "/api/v1/pairing", bearer("ks2-revoked"), 401, "authorization token is invalid"},
        {"GET", "/api/v1/pairing", no_token, 0, ""},
        {"POST", "/api/v1/pair", bearer("ks2-unknown"), 0, ""},
        {"POST", "/api/v1/backup-spaces/create", no_token, 0, ""},
        {"POST", "/api/v1/nowhere", bearer(PHONE_TOKEN), 404, "endpoint not found"},
        {"post", "/api/v1/pair", no_token, 404, "endpoint not found"},
        {"PUT", "/api/v1/uploads/u/resources/r/CHUNK", bearer(PHONE_TOKEN), 404, "endpoint not found"},
        {"POST", ":99999", no_token, 400, "invalid request URL"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        const HttpRequest head{c.method, c.target, c.headers, {}};
        // The third argument says that a body is coming; with false, further down, even the
        // unknown routes in this table pass.
        const auto checked = check_request_head(receiver, head, true, core);
        if (c.status == 0) {
            EXPECT_TRUE(checked) << checked.error().message;
        } else {
            ASSERT_FALSE(checked);
            EXPECT_EQ(checked.error().status, c.status);
            EXPECT_EQ(checked.error().message, c.error);
        }
        // A request without a body is left to the route table as a whole.
        EXPECT_TRUE(check_request_head(receiver, head, false, core));
    }

    fs::remove_all(backup_root);
    // This request needs no token and was accepted in the table above, so a refusal can only come
    // from the missing folder.
    const auto away = check_request_head(receiver, HttpRequest{"POST", "/api/v1/pair", {}, {}}, true, core);
    ASSERT_FALSE(away);
    EXPECT_EQ(away.error().status, 503);
    EXPECT_EQ(away.error().error_code, "backup_storage_unavailable");
    // The folder is put back first; otherwise its 503 would hide the lock failure checked next.
    fs::create_directories(backup_root);
    core->poison();
    const auto poisoned = check_request_head(receiver, HttpRequest{"POST", "/api/v1/pair", {}, {}}, true, core);
    ASSERT_FALSE(poisoned);
    EXPECT_EQ(poisoned.error(), (HttpError{500, "receiver lock failed", std::nullopt}));
}

TEST_F(RouteTable, SegmentPatternsPassIdentifiersAsTheyStand) {
    wire("GET", "/api/v1/uploads/*/status", [this](RouteCall& call) {
        // The segments count from zero over the whole path: api, v1, uploads, then the id at 3. In
        // the longer finish path the resource id is at 5.
        return record("status", {std::string(call.segments[3]), *call.device});
    });
    wire("POST", "/api/v1/uploads/*/resources/*/finish", [this](RouteCall& call) {
        return record("finish", {call.authorization.value_or("(none)"), std::string(call.segments[3]),
                                 std::string(call.segments[5])});
    });
    wire("DELETE", "/api/v1/devices/*", [this](RouteCall& call) {
        return record("revoke", {std::string(call.segments[3]), *call.device});
    });
    // The escaped space reaches the handler undecoded, and the slash at the end makes no
    // difference to the match.
    EXPECT_EQ(route("GET", "/api/v1/uploads/U%20x/status/", bearer(PHONE_TOKEN)).status, 200);
    EXPECT_EQ(calls.back().arguments, (std::vector<std::string>{"U%20x", "phone-1"}));
    // The doubled slash in front and the "." segment both disappear before matching.
    EXPECT_EQ(route("GET", "//api/v1/uploads/U/./status", bearer(PHONE_TOKEN)).status, 200);
    EXPECT_EQ(calls.back().arguments[0], "U");

    // The handler-locked finish gets no authentication from the router: it does its own.
    EXPECT_EQ(route("POST", "/api/v1/uploads//resources/R/finish").status, 200);
    // The empty upload id keeps its place as an empty segment, so the resource id is still found
    // at 5.
    EXPECT_EQ(calls.back().arguments, (std::vector<std::string>{"(none)", "", "R"}));
    // The unknown token is passed on as sent, and judging it is left to the handler.
    EXPECT_EQ(route("POST", "/api/v1/uploads/U/resources/R/finish", bearer("ks2-x")).status, 200);
    EXPECT_EQ(calls.back().arguments, (std::vector<std::string>{"Bearer ks2-x", "U", "R"}));

    EXPECT_EQ(route("DELETE", "/api/v1/devices/phone-1", bearer(PHONE_TOKEN)).status, 200);
    // The first value is the device to revoke, taken from the path, and the second is the caller,
    // taken from the token. They are equal here only because the phone revokes itself.
    EXPECT_EQ(calls.back().arguments, (std::vector<std::string>{"phone-1", "phone-1"}));
    EXPECT_EQ(route("DELETE", "/api/v1/devices/phone-1").status, 401);
}

TEST_F(RouteTable, ChunkOffsetIsAPlainNumberOrMissing) {
    wire("PUT", "/api/v1/uploads/*/resources/*/chunk", [this](RouteCall& call) {
        // Parsing happens inside the handler, as the router hands over the URL without reading its
        // query.
        const auto offset = chunk_offset(call.url);
        if (!offset) return HttpResponse::from(offset.error());
        return record("chunk", {std::to_string(*offset), call.request.body});
    });
    struct Case {
        std::string query;
        std::optional<std::uint64_t> offset;  // none: refused before the handler
    };
    // A value made up only of spaces counts as missing and gives 0, but a space before a digit is
    // refused. An encoded plus sign decodes to "+7", which is read as 7. The largest 64-bit number
    // is accepted and the next one is refused. When the offset is given twice the first wins, even
    // if the second is not a number.
    const std::vector<Case> cases = {
        {"", 0},
        {"?offset=", 0},     // a blank query value counts as missing
        {"?offset=%20", 0},
        {"?offset=-5", std::nullopt},
        {"?offset=abc", std::nullopt},
        {"?offset=18446744073709551616", std::nullopt},
        {"?offset=%201", std::nullopt},
        {"?offset=+7", std::nullopt},  // a literal "+" in a query is a space: " 7" is not a number
        {"?offset=1.0", std::nullopt},
        {"?offset=%2B7", 7},
        {"?offset=007", 7},
        {"?offset=18446744073709551615", 18446744073709551615ull},
        {"?x=1&offset=12&offset=13", 12},
        {"?offset=12&offset=abc", 12},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        // Starts each case with an empty record, so the count below covers this request alone.
        calls.clear();
        // No token is sent: for this row the router leaves authentication to the handler, and the
        // one wired here does none.
        const auto answer = route("PUT", "/api/v1/uploads/u/resources/r/chunk" + c.query, {}, "bytes");
        if (c.offset) {
            ASSERT_EQ(answer.status, 200);
            ASSERT_EQ(calls.size(), 1u);
            EXPECT_EQ(calls.back().arguments, (std::vector<std::string>{std::to_string(*c.offset), "bytes"}));
        } else {
            EXPECT_EQ(answer.status, 400);
            EXPECT_EQ(error_of(answer), "invalid chunk offset");
            EXPECT_TRUE(calls.empty());
        }
    }
}

TEST_F(RouteTable, DownloadIsAuthorizedInItsOwnBranch) {
    wire("GET", "/api/v1/restore-events/*/resources/*/download", [this](RouteCall& call) {
        record("download", {std::string(call.segments[3]), std::string(call.segments[5]), *call.device});
        // A status other than 200 shows that the router passes the handler's own response on
        // unchanged.
        return HttpResponse::json(206, {});
    });
    // Unlike the chunk row, this one is refused by the router before the handler runs.
    EXPECT_EQ(route("GET", "/api/v1/restore-events/E/resources/R/download").status, 401);
    EXPECT_EQ(route("GET", "/api/v1/restore-events/E/resources/R/download", bearer(PHONE_TOKEN)).status, 206);
    EXPECT_EQ(calls.back().arguments, (std::vector<std::string>{"E", "R", "phone-1"}));
}

// Computes the tag a phone would send, apart from the receiver's own code: an HMAC-SHA256 keyed
// with the device id over label, receiver id and fingerprint joined by colons, written as
// base64url.
std::string discovery_tag(std::string_view key, std::string_view receiver_id, std::string_view fingerprint) {
    const std::string message = fmt::format("{}:{}:{}", DEVICE_DISCOVERY_LABEL, receiver_id, fingerprint);
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
         message.size(), digest.data(), &length);
    // The buffer fits the longest digest OpenSSL has, so only the bytes that HMAC reported are
    // encoded.
    return base64url_encode(std::span<const uint8_t>(digest.data(), length));
}

TEST_F(RouteTable, PairingInformationPicksItsView) {
    // The pairing route's own choice of view, over producers that record which one it asked for.
    PairingViews views{
        .owned = [this](NativeReceiverCore&, bool include_code, std::string_view mode) -> Result<nlohmann::json> {
            // Records which view was asked for and with what, which is what the cases below
            // compare; the JSON itself does not matter.
            record("pairing_info", {include_code ? "code" : "no code", std::string(mode)});
            return nlohmann::json::object();
        },
        .public_view = [this](NativeReceiverCore&) -> Result<nlohmann::json> {
            record("public", {});
            return nlohmann::json::object();
        },
    };
    wire("GET", "/api/v1/pairing", pairing_information_handler(views));
    std::string receiver_id;
    {
        auto held = core->lock();
        // Read in a scope of its own, so that the lock is free again before the requests below
        // need it.
        receiver_id = (*held)->receiver_id;
    }
    const std::string tag = discovery_tag("phone-1", receiver_id, std::string(64, 'a'));
    // A digest of 32 bytes is 43 base64 characters when the padding is left off.
    ASSERT_EQ(tag.size(), 43u);

    const auto invalid = route("GET", "/api/v1/pairing", bearer("ks2-revoked"));
    EXPECT_EQ(invalid.status, 401);
    EXPECT_EQ(error_of(invalid), "authorization token is invalid");

    struct Case {
        std::map<std::string, std::string> headers;
        std::vector<std::string> call;
    };
    // The desktop gets the owned view with the code, and a phone gets it without, whether it sends
    // its token or a matching discovery tag. A tag with one character too many, or one made for a
    // phone that is not paired, is no error: the request falls back to the public view.
    const std::vector<Case> cases = {
        {bearer(DESKTOP_TOKEN), {"code", "desktop"}},
        {bearer(PHONE_TOKEN), {"no code", "owned"}},
        {{{"x-kestrova-device-discovery", tag}}, {"no code", "owned"}},
        {{{"x-kestrova-device-discovery", tag + "A"}}, {}},
        {{{"x-kestrova-device-discovery", discovery_tag("phone-2", receiver_id, std::string(64, 'a'))}}, {}},
        {{}, {}},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(route("GET", "/api/v1/pairing", c.headers).status, 200);
        if (c.call.empty()) {
            EXPECT_EQ(calls.back().route, "public");
        } else {
            EXPECT_EQ(calls.back().route, "pairing_info");
            EXPECT_EQ(calls.back().arguments, c.call);
        }
    }

    views.public_view = [](NativeReceiverCore&) -> Result<nlohmann::json> {
        return fail("system secure random source is unavailable");
    };
    // Takes out the pairing row wired last, so that the row with the failing producer is the only
    // one for this path.
    table.pop_back();
    wire("GET", "/api/v1/pairing", pairing_information_handler(views));
    const auto failed = route("GET", "/api/v1/pairing");
    // The producer's own error text is passed on to the caller with a 500.
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(error_of(failed), "system secure random source is unavailable");
}

TEST_F(RouteTable, DiscoveryHeaderNeedsAPhoneKeyAndCanonicalBase64) {
    // The lock is held to the end because the check is called directly on the core; a request
    // through route() would need the same lock.
    auto held = core->lock();
    NativeReceiverCore& c = **held;
    const std::string fingerprint = c.tls_public_key_sha256;
    const std::string good = discovery_tag("phone-1", c.receiver_id, fingerprint);
    EXPECT_TRUE(verify_device_discovery_header(c, good));

    std::string plus = good;
    // "+" and "/" belong to the standard base64 alphabet, where base64url has "-" and "_".
    plus[5] = '+';
    std::string slash = good;
    slash[5] = '/';
    std::string trailing_bits = good;  // the last character carries 2 unused bits
    // The 43 characters carry 258 bits for a digest of 256, which is where the two spare bits come
    // from. Either choice differs from the character it replaces.
    trailing_bits.back() = trailing_bits.back() == 'A' ? 'B' : 'A';
    // Padding, a tag cut short by one character and an empty value are refused along with the
    // altered ones.
    for (const auto& value : {plus, slash, good + "=", good.substr(0, 42), trailing_bits, std::string()}) {
        EXPECT_FALSE(verify_device_discovery_header(c, value)) << value;
    }
    // The desktop's own device never counts, whatever its key would give.
    NativeDevice desktop;
    // The id has spaces around it, so the rule has to see through them. The tag below is computed
    // with that same id as its key, so a plain comparison would have accepted it.
    desktop.client_device_id = " desktop-ui ";
    c.devices.emplace(" desktop-ui ", desktop);
    EXPECT_FALSE(verify_device_discovery_header(c, discovery_tag(" desktop-ui ", c.receiver_id, fingerprint)));
    // Another receiver's message does not match.
    EXPECT_FALSE(verify_device_discovery_header(c, discovery_tag("phone-1", "receiver-other", fingerprint)));
    // The tag is as good as before, but with no device left there is no key to check it against.
    c.devices.clear();
    EXPECT_FALSE(verify_device_discovery_header(c, good));
}

TEST(PathSegments, KeepEmptySegmentsInside) {
    // Slashes at the two ends are dropped, while an empty segment inside stays, so later segments
    // keep their positions.
    EXPECT_EQ(path_segments("/api/v1/uploads//status/"),
              (std::vector<std::string_view>{"api", "v1", "uploads", "", "status"}));
    EXPECT_EQ(path_segments("///a///"), (std::vector<std::string_view>{"a"}));
    // The root path gives one empty segment and not an empty list.
    EXPECT_EQ(path_segments("/"), (std::vector<std::string_view>{""}));
}

}  // namespace
}  // namespace kestrova::native_receiver
