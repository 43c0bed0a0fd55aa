#include "lan_discovery/lan_tag.hpp"

#include <cctype>
#include <string>

#include <gtest/gtest.h>

namespace kestrova::lan_discovery {
namespace {

constexpr std::string_view kFingerprint =
    "a220de3cf3d94778ae4d472ba75f07d5c3a7d4061d6428e95a19462833ddc7ad";

// Expected values from `printf 'kestrova.lan-tag.v2%s' FINGERPRINT | sha256sum | cut -c1-32`,
// which is what a phone computes too.
TEST(LanDiscoveryTag, IsTheFirstHalfOfTheLabelledDigestOfTheFingerprintText) {
    EXPECT_EQ(lan_discovery_tag(kFingerprint, 2), "5eba5ab2a4d5735e022b739effeb4bc4");
    EXPECT_EQ(lan_discovery_tag(std::string(64, '0'), 2), "3ea492c8aea916a2967be82f1fe96619");
}

TEST(LanDiscoveryTag, RefusesAnyOtherFingerprintFormOrVersion) {
    std::string upper(kFingerprint);
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string not_hex(kFingerprint);
    not_hex[10] = 'g';
    std::string with_nul(kFingerprint);
    with_nul[63] = '\0';

    EXPECT_EQ(lan_discovery_tag(upper, 2), std::nullopt);
    EXPECT_EQ(lan_discovery_tag(kFingerprint.substr(0, 63), 2), std::nullopt);
    EXPECT_EQ(lan_discovery_tag(std::string(kFingerprint) + "0", 2), std::nullopt);
    EXPECT_EQ(lan_discovery_tag("", 2), std::nullopt);
    EXPECT_EQ(lan_discovery_tag(not_hex, 2), std::nullopt);
    EXPECT_EQ(lan_discovery_tag(with_nul, 2), std::nullopt);
    EXPECT_EQ(lan_discovery_tag(kFingerprint, 1), std::nullopt);
    EXPECT_EQ(lan_discovery_tag(kFingerprint, 3), std::nullopt);
}

}  // namespace
}  // namespace kestrova::lan_discovery
