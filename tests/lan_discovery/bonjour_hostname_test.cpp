#include "lan_discovery/bonjour_hostname.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace kestrova::lan_discovery {
namespace {

TEST(BonjourHostname, AvahisLabelLowerCasedWithLocalAppended) {
    const std::string label63(63, 'A');
    struct Case {
        std::optional<std::string> avahi;
        std::optional<std::string> system;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"Studio-Mac", "other", "studio-mac.local"},
        {label63, std::nullopt, std::string(63, 'a') + ".local"},
        {label63 + "A", std::nullopt, std::nullopt},
        {"my_mac", std::nullopt, std::nullopt},
        {"-mac", std::nullopt, std::nullopt},
        {"caf\xC3\xA9", std::nullopt, std::nullopt},
        {"", "fallback", std::nullopt},  // Avahi answered; its answer is what counts
    };
    for (const auto& c : cases) {
        EXPECT_EQ(bonjour_hostname_from(c.avahi, c.system), c.expected)
            << c.avahi.value_or("(none)");
    }
}

TEST(BonjourHostname, WithoutAvahiTheSystemNamesFirstLabel) {
    EXPECT_EQ(bonjour_hostname_from(std::nullopt, "Build-Host.example.org"), "build-host.local");
    EXPECT_EQ(bonjour_hostname_from(std::nullopt, "workstation"), "workstation.local");
    EXPECT_EQ(bonjour_hostname_from(std::nullopt, ".example.org"), std::nullopt);
    EXPECT_EQ(bonjour_hostname_from(std::nullopt, "under_score"), std::nullopt);
    EXPECT_EQ(bonjour_hostname_from(std::nullopt, std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace kestrova::lan_discovery
