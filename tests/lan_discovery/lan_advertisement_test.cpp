#include "lan_discovery/lan_advertisement.hpp"

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "lan_discovery/advertisement_log.hpp"
#include "support/scratch_folder.hpp"

namespace kestrova::lan_discovery {
namespace {

constexpr std::string_view kFingerprint =
    "a220de3cf3d94778ae4d472ba75f07d5c3a7d4061d6428e95a19462833ddc7ad";

TEST(RegistrationReply, FillsTheSlotFromTheErrorCodeAndTheAddFlag) {
    struct Case {
        std::uint32_t flags;
        std::int32_t error;
        RegistrationSlot expected;
    };
    const Case cases[] = {
        {0x2, 0, {0, 0}},                        // established
        {0, 0, {1, 0}},                          // the daemon went away
        {0, -65548, {2, -65548}},                // a failure, whatever the flags
        {0x2, DNS_SD_ERR_UNKNOWN, {2, DNS_SD_ERR_UNKNOWN}},
    };
    for (const auto& c : cases) {
        RegistrationSlot slot;
        registration_reply(nullptr, c.flags, c.error, "Kestrova-x", "_kestrova._tcp.", "local.",
                           &slot);
        EXPECT_EQ(slot.event, c.expected.event) << c.flags << " " << c.error;
        EXPECT_EQ(slot.error, c.expected.error) << c.flags << " " << c.error;
    }
    registration_reply(nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr);  // no slot: ignored
}

TEST(AdvertisementLog, LinesForEveryEventAndCode) {
    EXPECT_EQ(unavailable_line(-65570),
              "Bonjour discovery unavailable (-65570): check that avahi-daemon is running and that "
              "the firewall lets mDNS (UDP 5353) through, then reopen pairing or refresh the QR code");
    EXPECT_EQ(unavailable_line(-65563), "Bonjour discovery unavailable (-65563)");
    EXPECT_EQ(unavailable_line(-65537), "Bonjour discovery unavailable (-65537)");
    EXPECT_EQ(registration_event_line({RegistrationEventKind::announced, 0}),
              "Bonjour discovery announced");
    EXPECT_EQ(registration_event_line({RegistrationEventKind::withdrawn, 0}),
              "Bonjour discovery withdrawn");
    EXPECT_EQ(registration_event_line({RegistrationEventKind::failed, -65570}),
              unavailable_line(-65570));
    EXPECT_EQ(registration_event_line({RegistrationEventKind::failed, -65548}),
              "Bonjour discovery unavailable (-65548)");
}

// Points the Avahi client at a system bus that does not exist, so that no daemon can be
// reached and nothing is ever published from this process, whatever runs on the machine.
class WithoutDaemon : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char* previous = std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) saved_ = previous;
        const std::string address = "unix:path=" + (scratch_ / "no-bus.sock").string();
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
    }
    void TearDown() override {
        if (saved_) {
            ::setenv("DBUS_SYSTEM_BUS_ADDRESS", saved_->c_str(), 1);
        } else {
            ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
        }
    }

    testing::ScratchFolder scratch_;
    std::optional<std::string> saved_;
    std::vector<std::string> lines_;
    LogLine log_ = [this](std::string_view line) { lines_.emplace_back(line); };
};

TEST_F(WithoutDaemon, RegistrationFailsAsServiceNotRunning) {
    const auto published = LanAdvertisement::publish("https://192.168.1.20:8765", 8765,
                                                     kFingerprint, ADVERTISED_PROTOCOL_VERSION);
    ASSERT_FALSE(published.has_value());
    EXPECT_EQ(published.error(), DNS_SD_ERR_SERVICE_NOT_RUNNING);
}

TEST_F(WithoutDaemon, PublishingLogsTheUnavailableLineAndGivesNone) {
    const auto code = LanAdvertisement::publish("https://192.168.1.20:8765", 8765, kFingerprint,
                                                ADVERTISED_PROTOCOL_VERSION);
    ASSERT_FALSE(code.has_value());

    const auto registration =
        publish_lan_advertisement("https://192.168.1.20:8765", 8765, kFingerprint, log_);
    EXPECT_FALSE(registration.has_value());
    ASSERT_EQ(lines_.size(), 1u);
    EXPECT_EQ(lines_[0], fmt::format("Bonjour discovery unavailable ({})", code.error()));
}

TEST_F(WithoutDaemon, AReceiverThatMayNotBeAdvertisedIsNeitherRegisteredNorLogged) {
    // Checked before DNS-SD is asked, so no failure either.
    const auto published = LanAdvertisement::publish("https://203.0.113.7:8765", 8765,
                                                     kFingerprint, ADVERTISED_PROTOCOL_VERSION);
    ASSERT_TRUE(published.has_value());
    EXPECT_FALSE(published->has_value());

    EXPECT_FALSE(publish_lan_advertisement("http://192.168.1.20:8765", 8765, kFingerprint, log_));
    EXPECT_FALSE(publish_lan_advertisement("https://192.168.1.20:8765", 8765,
                                           "A220DE3CF3D94778AE4D472BA75F07D5C3A7D4061D6428E95A19462833DDC7AD",
                                           log_));
    EXPECT_TRUE(lines_.empty());
}

TEST_F(WithoutDaemon, PollingWithoutARegistrationDoesNothing) {
    std::optional<LanAdvertisement> none;
    poll_lan_advertisement(none, log_);
    EXPECT_FALSE(none.has_value());
    EXPECT_TRUE(lines_.empty());
}

}  // namespace
}  // namespace kestrova::lan_discovery
