#include "lan_discovery/announcement.hpp"

#include <cctype>
#include <string>

#include <gtest/gtest.h>

namespace kestrova::lan_discovery {
namespace {

constexpr std::string_view kFingerprint =
    "a220de3cf3d94778ae4d472ba75f07d5c3a7d4061d6428e95a19462833ddc7ad";
constexpr std::string_view kTag = "5eba5ab2a4d5735e022b739effeb4bc4";

TEST(Announcement, CarriesTheTagInTheNameAndTwoTxtEntriesInOrder) {
    const auto announcement = announcement_for("https://192.168.1.20:8765", 8765, kFingerprint, 2);
    ASSERT_TRUE(announcement.has_value());
    EXPECT_EQ(announcement->instance_name, "Kestrova-" + std::string(kTag));
    EXPECT_EQ(announcement->port, 8765);

    const std::string expected_txt = std::string("\x03v=2") + "\x24tag=" + std::string(kTag);
    EXPECT_EQ(announcement->txt_record, expected_txt);
    EXPECT_EQ(announcement->txt_record.size(), 41u);
}

TEST(Announcement, DoesNotDependOnTheAddress) {
    const auto by_address = announcement_for("https://10.0.0.5:8770/", 8770, kFingerprint, 2);
    const auto by_name = announcement_for("https://Studio.local:8770", 8770, kFingerprint, 2);
    ASSERT_TRUE(by_address && by_name);
    EXPECT_EQ(*by_address, *by_name);
}

TEST(Announcement, NoneForAReceiverThatMayNotBeAdvertised) {
    struct Case {
        std::string base_url;
        std::uint16_t port;
        std::string why;
    };
    const Case cases[] = {
        {"not a url", 8765, "does not parse"},
        {"https://192.168.1.20", 443, "no explicit port"},
        {"https://192.168.1.20:443", 443, "the default port is not explicit"},
        {"http://192.168.1.20:8765", 8765, "http"},
        {"https://[fd00::5]:8765", 8765, "IPv6 literal"},
        {"https://203.0.113.7:8765", 8765, "public IPv4"},
        {"https://receiver.example.com:8765", 8765, "not .local"},
        {"https://my.mac.local:8765", 8765, "two labels before .local"},
        {"https://user@192.168.1.20:8765", 8765, "user name"},
        {"https://user:secret@192.168.1.20:8765", 8765, "password"},
        {"https://192.168.1.20:8765/api", 8765, "path"},
        {"https://192.168.1.20:8765/?x=1", 8765, "query"},
        {"https://192.168.1.20:8765?", 8765, "empty query"},
        {"https://192.168.1.20:8765#top", 8765, "fragment"},
        {"https://192.168.1.20:0", 0, "port 0"},
        {"https://192.168.1.20:8765", 8766, "not the bound port"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(announcement_for(c.base_url, c.port, kFingerprint, 2), std::nullopt) << c.why;
    }
}

TEST(Announcement, NoneWithoutATag) {
    std::string upper(kFingerprint);
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(announcement_for("https://192.168.1.20:8765", 8765, upper, 2), std::nullopt);
    EXPECT_EQ(announcement_for("https://192.168.1.20:8765", 8765, kFingerprint.substr(1), 2),
              std::nullopt);
    EXPECT_EQ(announcement_for("https://192.168.1.20:8765", 8765, kFingerprint, 1), std::nullopt);
}

}  // namespace
}  // namespace kestrova::lan_discovery
