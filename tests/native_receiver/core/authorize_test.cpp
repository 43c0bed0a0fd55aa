#include <gtest/gtest.h>

#include "common/identifiers.hpp"
#include "native_receiver/core/core_fixtures.hpp"

namespace kestrova::native_receiver {
namespace {

class Authorize : public ::testing::Test {
protected:
    void SetUp() override {
        auto loaded = testing::load_core(folder.path());
        ASSERT_TRUE(loaded) << loaded.error();
        core.emplace(std::move(*loaded));
        core->devices.emplace("phone-1", testing::device("phone-1"));
        core->token_hashes[token_hash(TOKEN)] = "phone-1";
    }

    static constexpr std::string_view TOKEN = "ks2-AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
    kestrova::testing::ScratchFolder folder;
    std::optional<NativeReceiverCore> core;
};

TEST_F(Authorize, OnlyTheExactSchemeAndAKnownTokenAuthorize) {
    const std::string token(TOKEN);
    const std::optional<std::string> refused[] = {
        std::nullopt, "", "Bearer", "Bearer ", "Bearer    ", "bearer " + token, "BEARER " + token,
        "Bearer" + token, "Token " + token, "Bearer ks2-unknown",
    };
    for (const auto& header : refused) {
        EXPECT_EQ(core->authorize(header), std::nullopt) << header.value_or("(absent)");
    }
    EXPECT_TRUE(core->device_activity.empty());
    EXPECT_EQ(core->devices.at("phone-1").last_seen_at, std::nullopt);

    for (const std::string& header : {"Bearer " + token, "Bearer    " + token + "  \t"}) {
        EXPECT_EQ(core->authorize(header), "phone-1") << header;
    }
    ASSERT_TRUE(core->devices.at("phone-1").last_seen_at.has_value());
    EXPECT_EQ(core->devices.at("phone-1").last_seen_at->size(), 20u);  // YYYY-MM-DDTHH:MM:SSZ
    EXPECT_TRUE(core->device_activity.contains("phone-1"));
}

TEST_F(Authorize, ATokenOfAVanishedDeviceStillNamesItsId) {
    core->token_hashes[token_hash("ks2-orphan")] = "phone-gone";
    EXPECT_EQ(core->authorize("Bearer ks2-orphan"), "phone-gone");
    EXPECT_FALSE(core->devices.contains("phone-gone"));
    EXPECT_TRUE(core->device_activity.contains("phone-gone"));
}

}  // namespace
}  // namespace kestrova::native_receiver
