/*
 * Sends requests to small HTTP servers on the loopback address and checks both what goes over the
 * wire and what comes back. A call takes a list of base URLs and tries them in order: a refused
 * connection, an error status or a timeout moves on to the next, while a successful answer that
 * cannot be read ends the call. A control URL remembered for a public URL replaces it as the only
 * candidate. The servers record their requests, which is how the tests prove that a candidate was
 * or was not asked.
 */
#include "desktop/receivers/receiver_client.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/loopback_http_server.hpp"

namespace kestrova::desktop {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing::closed_loopback_port;
using testing::http_reply;
using testing::LoopbackHttpServer;

constexpr const char* HEALTH = R"({"status":"ok","service":"kestrova-native-receiver"})";

// Nothing listens on this port, so a connection is refused at once, without waiting for a timeout.
std::string refused_url() { return fmt::format("http://127.0.0.1:{}", closed_loopback_port()); }

// Leaves the method, token and answer limit at their defaults. Tests that need others set them on
// the returned request.
ReceiverRequest get_request(std::string path, std::chrono::milliseconds timeout = RECEIVER_REQUEST_TIMEOUT) {
    ReceiverRequest request;
    request.path = std::move(path);
    request.timeout = timeout;
    return request;
}

TEST(ReceiverClient, HealthIsReadFromTheBaseUrlWithItsPathKept) {
    // The keys come in another order than in the struct and one is unknown, and neither may
    // disturb the reading.
    LoopbackHttpServer server({http_reply(200, R"({"service":"kestrova-native-receiver","status":"ok","extra":[1]})")});
    auto health = get_json<ReceiverHealthResponse>(server.base_url() + "/receiver", "/health");
    ASSERT_TRUE(health) << health.error();
    EXPECT_EQ(*health, (ReceiverHealthResponse{"ok", "kestrova-native-receiver"}));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    // The base URL's own path stays in front: "/receiver" and "/health" give "/receiver/health".
    EXPECT_THAT(requests[0], StartsWith("GET /receiver/health HTTP/1.1\r\n"));
    // No token was given, so the header must be absent rather than sent empty.
    EXPECT_THAT(requests[0], Not(HasSubstr("Authorization")));
}

TEST(ReceiverClient, RememberedControlUrlIsTheOnlyCandidate) {
    LoopbackHttpServer control({http_reply(200, R"({"total":3})")});
    // Unique per run: the registry lives as long as the process.
    const std::string public_url = fmt::format("https://192.0.2.10:{}", control.port());
    // Nothing is remembered for this URL yet, so it comes back unchanged, with its trailing slash.
    EXPECT_EQ(receiver_request_base_urls(public_url + "/"), std::vector<std::string>{public_url + "/"});

    // Trailing slashes do not count. The URL is stored with two, looked up with one below and
    // requested with none, and all three must meet the same entry.
    remember_receiver_control_url(public_url + "//", control.base_url() + "/");
    EXPECT_EQ(receiver_request_base_urls(public_url + "/"), std::vector<std::string>{control.base_url()});

    // The public address is in a range reserved for documentation, so an answer can only have come
    // through the control URL.
    auto answer = get_json_with_token(public_url, "/api/v1/library/summary?scope=all", "desktop-token");
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, nlohmann::json({{"total", 3}}));
    const auto requests = control.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_THAT(requests[0], StartsWith("GET /api/v1/library/summary?scope=all HTTP/1.1\r\n"));
    EXPECT_THAT(requests[0], HasSubstr("\r\nAuthorization: Bearer desktop-token\r\n"));
    // What the control listener accepts: the loopback address as Host, and no Origin.
    EXPECT_THAT(requests[0], HasSubstr(fmt::format("\r\nHost: 127.0.0.1:{}\r\n", control.port())));
    EXPECT_THAT(requests[0], Not(HasSubstr("Origin:")));
}

TEST(ReceiverClient, FailedCandidateGivesWayToTheNext) {
    // The body is valid JSON, so it must be the status that sends the call on to the next
    // candidate.
    LoopbackHttpServer rejecting({http_reply(401, R"({"error":"unauthorized","error_code":"x"})")});
    LoopbackHttpServer answering({http_reply(200, HEALTH)});

    // Two kinds of failure are tried in turn, a connection that is refused and a server that
    // answers 401.
    for (const auto& first : {refused_url(), rejecting.base_url()}) {
        auto health = request_receiver_json<ReceiverHealthResponse>({first, answering.base_url()}, get_request("/health"));
        ASSERT_TRUE(health) << health.error();
        EXPECT_EQ(health->status, "ok");
    }
    // One request from each pass of the loop, so the second candidate was asked once each time.
    EXPECT_EQ(answering.requests().size(), 2u);
}

TEST(ReceiverClient, EveryCandidateFailingGivesTheLastFailure) {
    // The reply repeats the token on purpose, to show that the body of a failed answer does not
    // get into the error text.
    LoopbackHttpServer rejecting({http_reply(503, R"({"error":"busy secret-token","error_code":"busy"})")});
    ReceiverRequest request = get_request("/api/v1/pairing");
    request.bearer_token = "secret-token";

    auto only_rejected = receiver_request_body({rejecting.base_url()}, request);
    ASSERT_FALSE(only_rejected);
    EXPECT_EQ(only_rejected.error(), "receiver request failed: HTTP status 503");

    // With both candidates failing, the refused connection comes last, so its message replaces the
    // 503.
    auto last_refused = receiver_request_body({rejecting.base_url(), refused_url()}, request);
    ASSERT_FALSE(last_refused);
    EXPECT_THAT(last_refused.error(), StartsWith("receiver request failed: "));
    EXPECT_THAT(last_refused.error(), Not(HasSubstr("503")));
    EXPECT_THAT(last_refused.error(), Not(HasSubstr("secret-token")));
}

// A receiver that answers 200 with something unreadable has been reached, so asking another one is
// not the remedy. The spare server could answer correctly and must stay unasked.
TEST(ReceiverClient, AnswerThatDoesNotReadEndsTheCall) {
    // One level deeper than the 128 that the next test accepts.
    const std::string deep = std::string(129, '[') + std::string(129, ']');
    const struct {
        std::string body;
        std::string message;
    } cases[] = {
        {"<html>not json</html>", "receiver JSON was invalid: expected value at line 1 column 1"},
        {R"({"status":"ok"})", "receiver JSON was invalid: missing field `service` at line 1 column 15"},
        {R"({"status":"ok","service":7})", "receiver JSON was invalid: invalid type"},
        {deep, "receiver JSON was invalid: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        LoopbackHttpServer invalid({http_reply(200, c.body)});
        LoopbackHttpServer spare({http_reply(200, HEALTH)});
        auto health = request_receiver_json<ReceiverHealthResponse>({invalid.base_url(), spare.base_url()},
                                                                    get_request("/health"));
        ASSERT_FALSE(health);
        // Only the start is compared, so a message may go on with details. In the second case
        // column 15 is the closing brace of the 15-character body.
        EXPECT_THAT(health.error(), StartsWith(c.message));
        EXPECT_TRUE(spare.requests().empty());
    }
}

TEST(ReceiverClient, NestingAndSizeLimitsHold) {
    // The deepest nesting still accepted, so together with the 129 levels above it pins the limit
    // from both sides.
    const std::string nested_128 = std::string(128, '[') + std::string(128, ']');
    LoopbackHttpServer deep_enough({http_reply(200, nested_128)});
    auto value = request_receiver_json<nlohmann::json>({deep_enough.base_url()}, get_request("/x"));
    ASSERT_TRUE(value) << value.error();

    // The leading spaces are legal JSON, so the 5002 bytes are refused for their size alone.
    LoopbackHttpServer oversized({http_reply(200, std::string(5000, ' ') + "{}")});
    LoopbackHttpServer spare({http_reply(200, "{}")});
    ReceiverRequest request = get_request("/x");
    request.max_answer_bytes = 4096;
    auto too_large = request_receiver_json<nlohmann::json>({oversized.base_url(), spare.base_url()}, request);
    ASSERT_FALSE(too_large);
    EXPECT_EQ(too_large.error(), "receiver JSON was invalid: answer exceeds the limit of 4096 bytes");
    // An answer over the limit ends the call like one that cannot be parsed, without trying the
    // next candidate.
    EXPECT_TRUE(spare.requests().empty());
}

TEST(ReceiverClient, TimeoutBoundsTheExchangeAndMovesOn) {
    // A server without a scripted reply takes the request and stays silent, so only the timeout
    // can end the exchange.
    LoopbackHttpServer silent({std::nullopt});
    LoopbackHttpServer answering({http_reply(200, HEALTH)});
    const auto short_timeout = std::chrono::milliseconds(200);

    auto timed_out = receiver_request_body({silent.base_url()}, get_request("/health", short_timeout));
    ASSERT_FALSE(timed_out);
    EXPECT_THAT(timed_out.error(), StartsWith("receiver request failed: "));
    EXPECT_THAT(timed_out.error(), HasSubstr("timed out"));

    // Here the silent server comes first of two, so the call must give up on it after 200 ms and
    // still get the answer from the second.
    LoopbackHttpServer silent_again({std::nullopt});
    auto recovered = request_receiver_json<ReceiverHealthResponse>({silent_again.base_url(), answering.base_url()},
                                                                   get_request("/health", short_timeout));
    EXPECT_TRUE(recovered) << recovered.error();
}

TEST(ReceiverClient, PostAndDeleteCarryTheirMethodAndBody) {
    // Its single reply has to serve both the POST and the DELETE below.
    LoopbackHttpServer server({http_reply(200, R"({"accepted":true})")});
    auto posted = post_json_with_token_timeout(server.base_url(), "/api/v1/library/audit", "t0ken",
                                               nlohmann::json({{"resource_ids", {"a", "b"}}}),
                                               std::chrono::seconds(8));
    ASSERT_TRUE(posted) << posted.error();
    EXPECT_EQ(*posted, nlohmann::json({{"accepted", true}}));

    // Filled in by hand to set the method, with the token in its own field rather than in a header
    // line.
    ReceiverRequest removal = get_request("/api/v1/devices/phone-1");
    removal.method = ReceiverMethod::del;
    removal.bearer_token = "t0ken";
    EXPECT_TRUE(receiver_request_body({server.base_url()}, removal));

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_THAT(requests[0], StartsWith("POST /api/v1/library/audit HTTP/1.1\r\n"));
    EXPECT_THAT(requests[0], HasSubstr("\r\nContent-Type: application/json\r\n"));
    EXPECT_THAT(requests[0], HasSubstr("\r\nAuthorization: Bearer t0ken\r\n"));
    // An Expect header would make the client wait for an interim answer before sending the body.
    EXPECT_THAT(requests[0], Not(HasSubstr("Expect:")));
    // The body follows the blank line directly, as compact JSON with nothing after it.
    EXPECT_THAT(requests[0], ::testing::EndsWith("\r\n\r\n{\"resource_ids\":[\"a\",\"b\"]}"));
    EXPECT_THAT(requests[1], StartsWith("DELETE /api/v1/devices/phone-1 HTTP/1.1\r\n"));
}

TEST(ReceiverClient, RefusesOtherSchemesAndUnsafeTokensBeforeSending) {
    LoopbackHttpServer server({http_reply(200, "{}")});
    // The last one has no scheme at all, so it is refused although host and port look usable.
    for (const std::string url : {"ftp://127.0.0.1:21", "file:///etc/passwd", "127.0.0.1:8765"}) {
        auto refused = receiver_request_body({url}, get_request("/health"));
        ASSERT_FALSE(refused) << url;
        EXPECT_THAT(refused.error(), StartsWith("receiver request failed: invalid URL: ")) << url;
    }

    ReceiverRequest request = get_request("/health");
    // The line break would end the Authorization header and turn the rest into a header of its
    // own.
    request.bearer_token = "abc\r\nX-Injected: 1";
    auto unsafe = receiver_request_body({server.base_url()}, request);
    ASSERT_FALSE(unsafe);
    EXPECT_EQ(unsafe.error(), "receiver request failed: the bearer token is not a valid header value");
    // The server was running and would have answered, so an empty list proves that the refusal
    // came before anything was sent.
    EXPECT_TRUE(server.requests().empty());
}

TEST(ReceiverClient, LoopbackRequestsBypassAConfiguredProxy) {
    // The proxy would refuse; a loopback request must reach the receiver directly.
    const std::string proxy = refused_url();
    ::setenv("http_proxy", proxy.c_str(), 1);
    ::setenv("HTTP_PROXY", proxy.c_str(), 1);
    ::unsetenv("no_proxy");
    ::unsetenv("NO_PROXY");
    // With the no_proxy variables removed, an exemption from the environment cannot be what makes
    // the request succeed.
    LoopbackHttpServer server({http_reply(200, HEALTH)});
    auto health = get_json<ReceiverHealthResponse>(server.base_url(), "/health");
    ::unsetenv("http_proxy");
    ::unsetenv("HTTP_PROXY");
    // The proxy variables are removed before this check, because the environment belongs to the
    // whole process and later tests would see them.
    EXPECT_TRUE(health) << health.error();
}

}  // namespace
}  // namespace kestrova::desktop
