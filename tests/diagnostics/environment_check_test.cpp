// The user label of the environment check and its guidance.

#include "diagnostics/environment_check.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

namespace kestrova::diagnostics {
namespace {

TEST(EnvironmentCheck, UserLabel) {
    struct Case {
        const char* user;
        const char* username;
        std::optional<std::string> account;
        std::string expected;
    };
    const Case cases[] = {
        {"alice", "bob", "carol", "alice (uid 1000)"},
        {nullptr, "bob", "carol", "bob (uid 1000)"},
        {"", "bob", "carol", "bob (uid 1000)"},
        {"\xff", nullptr, "carol", "carol (uid 1000)"},
        {nullptr, nullptr, std::nullopt, "Kestrova user (uid 1000)"},
    };
    for (const Case& c : cases) EXPECT_EQ(desktop_user_label_from(c.user, c.username, c.account, 1000), c.expected);
    EXPECT_TRUE(current_desktop_user_label().ends_with(" (uid " + std::to_string(::getuid()) + ")"));
}

TEST(EnvironmentCheck, GuidanceNamesLinuxAndTheReceiverPorts) {
    EXPECT_EQ(local_network_guidance(),
              "Linux does not ask for local network permission; iPhone pairing needs the receiver reachable on the home "
              "network.");
    EXPECT_EQ(firewall_guidance(),
              "If a firewall is active, allow incoming TCP ports 8765\u20138795 so iPhone can reach the receiver on the "
              "home network.");
}

}  // namespace
}  // namespace kestrova::diagnostics
