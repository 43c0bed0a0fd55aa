/*
 * Runs require_loopback_request over a table of Host and Origin pairs. Each row is turned into a
 * request head carrying just the headers it names, and the outcome is either acceptance or a 403
 * with the row's text. Host decides first: the row where both name a foreign site expects the Host
 * refusal.
 */
#include "native_receiver/server/loopback_request.hpp"

#include <gtest/gtest.h>

namespace kestrova::native_receiver {
namespace {

TEST(LoopbackRequest, OnlyLoopbackHostsAndOriginsAreAnswered) {
    // For both headers nullopt means not sent and "" means sent but empty. The difference counts
    // for Origin: a missing one is accepted, an empty one is refused. For Host both are refused.
    // Ports need not agree, as the row with Host port 49152 and Origin port 5173 shows.
    const struct {
        std::optional<std::string> host;
        std::optional<std::string> origin;
        std::string_view refusal;  // empty: answered
    } cases[] = {
        {"127.0.0.1", std::nullopt, ""},
        {"127.0.0.1:49152", std::nullopt, ""},
        {"localhost", std::nullopt, ""},
        {"LocalHost:8080", std::nullopt, ""},
        {"[::1]", std::nullopt, ""},
        {"[::1]:65535", std::nullopt, ""},
        {"127.0.0.1:49152", "http://127.0.0.1:49152", ""},
        {"127.0.0.1:49152", "http://localhost:5173", ""},
        {"127.0.0.1:49152", "HTTPS://[::1]", ""},
        // A rebound name, another loopback spelling, a malformed port, no Host at all.
        {"evil.example", std::nullopt, FOREIGN_HOST_REFUSED},
        {"evil.example:49152", "http://evil.example:49152", FOREIGN_HOST_REFUSED},
        {"127.0.0.2", std::nullopt, FOREIGN_HOST_REFUSED},
        {"localhost.", std::nullopt, FOREIGN_HOST_REFUSED},
        {"127.0.0.1.evil.example", std::nullopt, FOREIGN_HOST_REFUSED},
        {"localhost:", std::nullopt, FOREIGN_HOST_REFUSED},
        {"127.0.0.1:65536", std::nullopt, FOREIGN_HOST_REFUSED},
        {"127.0.0.1:80:80", std::nullopt, FOREIGN_HOST_REFUSED},
        {"[::1]x", std::nullopt, FOREIGN_HOST_REFUSED},
        {"::1", std::nullopt, FOREIGN_HOST_REFUSED},
        {"", std::nullopt, FOREIGN_HOST_REFUSED},
        {std::nullopt, std::nullopt, FOREIGN_HOST_REFUSED},
        // A page elsewhere that reached the port under a loopback name.
        {"127.0.0.1:49152", "http://evil.example", FOREIGN_ORIGIN_REFUSED},
        {"127.0.0.1:49152", "null", FOREIGN_ORIGIN_REFUSED},
        {"127.0.0.1:49152", "", FOREIGN_ORIGIN_REFUSED},
        {"127.0.0.1:49152", "file://127.0.0.1", FOREIGN_ORIGIN_REFUSED},
        {"127.0.0.1:49152", "http://127.0.0.1.evil.example", FOREIGN_ORIGIN_REFUSED},
        {"127.0.0.1:49152", "http://user@127.0.0.1", FOREIGN_ORIGIN_REFUSED},
        {"127.0.0.1:49152", "http://127.0.0.1/", FOREIGN_ORIGIN_REFUSED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host.value_or("(no host)") + " / " + c.origin.value_or("(no origin)"));
        HttpRequest head{"GET", "/api/v1/pairing", {}, {}};
        // The key is added only when the row has a value, because an empty entry would test a
        // different case from an absent one.
        if (c.host) head.headers["host"] = *c.host;
        if (c.origin) head.headers["origin"] = *c.origin;
        const auto checked = require_loopback_request(head);
        if (c.refusal.empty()) {
            EXPECT_TRUE(checked) << checked.error().message;
        } else {
            // Stops the test here on an unexpected acceptance, since reading error() below needs a
            // failed result.
            ASSERT_FALSE(checked);
            // The whole error is compared, so the empty third field is checked along with status
            // and text.
            EXPECT_EQ(checked.error(), (HttpError{403, std::string(c.refusal), std::nullopt}));
        }
    }
}

}  // namespace
}  // namespace kestrova::native_receiver
