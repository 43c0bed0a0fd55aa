// The probe command against a scripted HTTP server standing in for a receiver.

#include "desktop/receivers/receiver_probe.hpp"

#include <string>

#include <gtest/gtest.h>

#include "support/loopback_http_server.hpp"

namespace kestrova::desktop {
namespace {

using testing::http_reply;
using testing::LoopbackHttpServer;

TEST(ReceiverProbe, AnswersTheNormalizedAddressWithTheHealthUnjudged) {
    // Each probe gets one scripted reply, in order. The first has both fields and a status other
    // than "ok", which must come back as it is; the second lacks "service", so the next probe
    // fails on the JSON although the HTTP status is 200.
    LoopbackHttpServer server({http_reply(200, R"({"status":"degraded","service":"elsewhere"})"),
                               http_reply(200, R"({"status":"ok"})")});
    // Blanks and trailing slashes go, but the path stays, so "/health" is added behind
    // "/receiver".
    auto probed = receiver_probe(" " + server.base_url() + "/receiver// ");
    ASSERT_TRUE(probed) << probed.error();
    EXPECT_EQ(*probed, (ReceiverProbeResult{server.base_url() + "/receiver", "degraded", "elsewhere"}));
    EXPECT_TRUE(server.requests()[0].starts_with("GET /receiver/health HTTP/1.1\r\n")) << server.requests()[0];

    auto incomplete = receiver_probe(server.base_url());
    ASSERT_FALSE(incomplete);
    EXPECT_TRUE(incomplete.error().starts_with("receiver JSON was invalid: ")) << incomplete.error();

    EXPECT_EQ(receiver_probe("https://example.com").error(),
              "receiver URL must use localhost, a private LAN IP address, or a .local host");
    // Two probes made one request each; the refused address added none.
    EXPECT_EQ(server.requests().size(), 2u);
}

}  // namespace
}  // namespace kestrova::desktop
