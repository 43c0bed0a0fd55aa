#pragma once
// The receiver's route table: one row per route, as data, and the three things that read it.
// The router turns every complete request of either listener into exactly one answer: it decides
// whether the backup folder is usable at all, finds the row that the method and path select,
// holds the core mutex for the rows it locks, demands the row's authentication (a phone's bearer
// token, or the desktop's own session "desktop-ui"), reads the body as the row says and calls the
// row's handler. The connection layer asks the table for a request's body limit, and the head
// check reads the row's authentication before any body byte is read.
//
// Rows are declared by the library that owns the route: the server (/health, the pairing and
// device routes, backup spaces created from the phone and the granted folders), uploads and the
// library; routes/ collects them into the running receiver's table. No two rows of a table may
// select the same request. A table without a route's row answers it as it answers an unknown
// route (404 "endpoint not found"); there is no 405.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/http_error.hpp"
#include "common/result.hpp"
#include "common/url.hpp"
#include "native_receiver/core/receiver_core.hpp"
#include "native_receiver/server/http_message.hpp"
#include "native_receiver/server/http_reader.hpp"

namespace kestrova::native_receiver {

using Authorization = std::optional<std::string>;  // the "authorization" header's value, if sent
using JsonResult = HttpResult<nlohmann::json>;

inline constexpr std::string_view RECEIVER_LOCK_FAILED = "receiver lock failed";

// What a route demands of the caller: of the device that `authorize` finds for the request's
// token, before the body is parsed, and already at the head when a body follows.
enum class RouteAuthentication {
    none,                 // no token (one that is sent still goes through authorize)
    token_if_sent,        // none, but a token that is sent must be recognised: 401 "... required"
    valid_token_if_sent,  // the same, refused as 401 "authorization token is invalid"
    token,                // a recognised token: 401 "authorization token is required"
    desktop,              // the desktop session's token: 401 as above, 403 for any other device
};

// Who holds the core mutex for the handler.
enum class RouteLocking {
    router,   // the router, which authorizes and authenticates first
    handler,  // the handler itself, as often as it needs; it also authorizes and authenticates
              // (the router does neither), the head check still applies the row's authentication
};

// What the router does with the body before the handler runs.
enum class RouteBody {
    none,  // nothing: it is not looked at
    raw,   // nothing: the handler takes the bytes as they came
    json,  // parsed with parse_json (400 on malformed JSON), after the authentication
};

// What a handler is given.
struct RouteCall {
    HttpRequest& request;  // its body may be moved out
    const Url& url;
    std::span<const std::string_view> segments;  // of the URL path, identifiers as they stand
    const std::string& source;                   // the peer's address text
    const Authorization& authorization;
    const SharedCore& shared;                   // every route; the handler-locked ones lock it
    NativeReceiverCore* core;                   // router-locked routes: held for the call; else null
    const std::optional<std::string>& device;   // router-locked routes: what authorize found
    nlohmann::json json;                        // RouteBody::json: the parsed body
};

// Every answer, errors included, is the handler's.
using RouteHandler = std::function<HttpResponse(RouteCall& call)>;

// Of a handler-locked route that takes its body as it comes: the sink for the body of `length`
// bytes whose head the call carries (its `request` without a body, no core held), or none to
// have the body read into memory. The handler then finds the sink in the request.
using RouteBodySink = std::function<std::shared_ptr<RequestBodySink>(RouteCall& call, std::uint64_t length)>;

struct Route {
    std::string_view method;  // compared byte for byte: "GET", "POST", "PUT" or "DELETE"
    // An exact path, compared byte for byte with the URL path (no trailing "/" allowed); or, when
    // it has a "*" segment, a pattern of segments: as many segments, the words fixed, a "*" taking
    // any identifier (an empty one too), leading and trailing "/" of the request not counting.
    std::string_view path;
    RouteAuthentication authentication = RouteAuthentication::token;
    RouteLocking locking = RouteLocking::router;
    RouteBody body = RouteBody::none;
    std::uint64_t body_limit = DEFAULT_BODY_LIMIT;
    RouteHandler handler;
    RouteBodySink body_sink;  // most routes have none
};

using RouteTable = std::vector<Route>;

// Whether the row selects a request of this method whose URL path has these segments.
bool route_matches(const Route& route, std::string_view method, const Url& url,
                   std::span<const std::string_view> segments);
// The first row that selects the request, or none.
const Route* find_route(const RouteTable& table, std::string_view method, const Url& url,
                        std::span<const std::string_view> segments);

// Every request becomes one answer; failures become answers too. `source` is the peer's
// address text, passed on to the pairing request for its per-source failure counter.
HttpResponse route_request_from_source(HttpRequest request, SharedCore core, const std::string& source,
                                       const RouteTable& table);

// What the table decides from a request's head alone, before any body byte is read or buffered.
// A request without a body passes: the router judges it whole. One with a body must pass the
// availability gate (503), have a valid URL (400), select a row (404) and carry what its row's
// authentication demands (401, 403, in the router's texts). The token goes through `authorize`
// (unless the row needs none), as it does again when the request is routed.
HttpResult<void> check_request_head(const RouteTable& table, const HttpRequest& head, bool body_follows,
                                    const SharedCore& core);

// The sink of the row a request's head selects, when that row has one (after check_request_head
// let the head pass); none otherwise, also for a target that is no valid URL.
std::shared_ptr<RequestBodySink> open_route_body_sink(const RouteTable& table, const HttpRequest& head,
                                                      std::uint64_t length, const SharedCore& core);

// The body limit of a request's row, judged on the target as it came, before any URL parsing:
// the path is the target up to its first "?"; an exact row's limit applies to that path alone, a
// segment pattern's to every path of its method that ends in "/" and the pattern's last word
// (any PUT …/chunk). The first row that applies gives it; DEFAULT_BODY_LIMIT when none does.
std::uint64_t route_body_limit(const RouteTable& table, std::string_view method, std::string_view target);

// The server's own row: GET /health.
RouteTable health_routes();

// A handler's JSON value answered 200, its error as its answer.
HttpResponse route_answer(JsonResult result);
HttpResponse route_answer(HttpResult<HttpResponse> result);

// The answer when the core mutex is poisoned: 500 "receiver lock failed".
HttpResponse lock_failed();

// The header's value as the core's authorize takes it.
std::optional<std::string_view> authorization_value(const Authorization& authorization);

// 401 "authorization token is required" without a device.
HttpResult<std::string> require_auth(const std::optional<std::string>& device);
// 401 as require_auth; any device but exactly "desktop-ui": 403 "only the local Desktop session
// can audit the backup library".
HttpResult<std::string> require_desktop_auth(const std::optional<std::string>& device);

// The path of a request URL without its leading and trailing "/", split at every "/"; empty
// segments in the middle are kept.
std::vector<std::string_view> path_segments(std::string_view path);

// The "offset" query value: an optional "+" and one or more ASCII digits within 64 bits. A
// missing (or blank) value is 0, which the chunk handler then judges; any other value (signed,
// with blanks, overflowing) is 400 "invalid chunk offset" before the handler runs.
HttpResult<std::uint64_t> chunk_offset(const Url& url);

// {"service": "kestrova-native-receiver", "status": "ok"}.
nlohmann::json health_payload();

}  // namespace kestrova::native_receiver
