// The pairing code's life, the invitation window, the desktop's refresh, and the pairing
// payload in its views with the pairing link.

#include <gtest/gtest.h>

#include "common/receiver_time.hpp"
#include "common/secure_random.hpp"
#include "pairing_fixtures.hpp"

namespace kestrova::native_receiver::testing {
namespace {

using namespace pairing;

// It reports failure and leaves the buffer untouched. Installed through ScopedSecureRandomSource,
// it makes the draws fail until that object goes out of scope.
bool broken_source(std::span<uint8_t>) { return false; }

TEST_F(PairingTest, OpeningTheInvitationEndsItWithTheCurrentCode) {
    // 100 s before the code expires: the code stays, the window ends with it.
    const std::string code = core->pairing_code;
    // The code has less time left than the 600 s of a new window, so the window has to be cut to
    // 100 s. An invitation that outlived its code would invite phones with a code that no longer
    // works.
    core->pairing_code_expires_at = now_secs() + 100;
    ASSERT_TRUE(set_pairing_invitation(*core, true));
    EXPECT_EQ(core->pairing_code, code);
    EXPECT_EQ(core->pairing_invitation_expires_at, core->pairing_code_expires_at);
    EXPECT_TRUE(has_pairing_invitation(*core));

    // After the code expired: a new code and a window of 600 s.
    core->pairing_code_expires_at = now_secs();
    // The clock may tick during the call, so the expiry is checked between the time before plus
    // 600 and the time after plus 600 instead of against one value.
    const auto before = now_secs();
    ASSERT_TRUE(set_pairing_invitation(*core, true));
    EXPECT_NE(core->pairing_code, code);
    EXPECT_GE(*core->pairing_invitation_expires_at, before + 600);
    EXPECT_LE(*core->pairing_invitation_expires_at, now_secs() + 600);

    // The window is over in its last second.
    core->pairing_invitation_expires_at = now_secs();
    // An expiry equal to the current second already counts as closed. Replay records differ here:
    // they still serve in that second.
    EXPECT_FALSE(has_pairing_invitation(*core));

    // Closing removes the expiry instead of setting one in the past. The difference matters to the
    // desktop's refresh, which reopens a window whenever a value is present.
    ASSERT_TRUE(set_pairing_invitation(*core, false));
    EXPECT_FALSE(core->pairing_invitation_expires_at);
}

TEST_F(PairingTest, TheInvitationStaysClosedWhileLockedOrBound) {
    core->pairing_locked = true;
    // The call succeeds without opening anything, so a caller has to look at the window, not at
    // the result, to learn whether it is open.
    EXPECT_TRUE(set_pairing_invitation(*core, true)) << "a refused opening is no error";
    EXPECT_FALSE(core->pairing_invitation_expires_at);

    core->pairing_locked = false;
    core->devices.emplace("desktop-ui", device("desktop-ui"));
    core->devices.emplace(" desktop-ui ", device(" desktop-ui "));
    ASSERT_TRUE(set_pairing_invitation(*core, true));
    EXPECT_TRUE(has_pairing_invitation(*core)) << "the desktop's own record is no phone";

    core->devices.emplace("phone-1", device("phone-1"));
    // The expiry from the opening above is still set and not over, yet the paired phone alone
    // closes the invitation. The next opening is refused and also clears that leftover expiry.
    EXPECT_FALSE(has_pairing_invitation(*core));
    ASSERT_TRUE(set_pairing_invitation(*core, true));
    EXPECT_FALSE(core->pairing_invitation_expires_at);
}

TEST_F(PairingTest, ARandomSourceFailureDropsTheCredentials) {
    core->pairing_failure_count = 3;
    core->rebind_authorized_device_id = "phone-1";
    ASSERT_TRUE(set_pairing_invitation(*core, true));
    // A code that is still valid is kept and needs no random bytes. Only an expired one makes the
    // next opening draw, and so meet the broken source.
    core->pairing_code_expires_at = 0;
    {
        ScopedSecureRandomSource broken(broken_source);
        const auto opened = set_pairing_invitation(*core, true);
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error(), "system secure random source is unavailable");
    }
    // The old code must not stay usable when no new one can be drawn, so it is emptied and pairing
    // is locked. The expiry of 0 makes the next read try again.
    EXPECT_TRUE(core->pairing_code.empty());
    EXPECT_EQ(core->pairing_code_expires_at, 0u);
    EXPECT_TRUE(core->pairing_locked);
    EXPECT_FALSE(core->pairing_invitation_expires_at);
    EXPECT_FALSE(core->rebind_authorized_device_id);
    EXPECT_EQ(core->pairing_failure_count, 3) << "the counters stay";

    // The next look renews and unlocks.
    auto info = public_pairing_info(*core);
    // The source works again after the scope, and because the expiry is 0 this read draws a code.
    // Only that new code resets the counter from 3 to 0.
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ(core->pairing_code.size(), 6u);
    EXPECT_FALSE(core->pairing_locked);
    EXPECT_EQ(core->pairing_failure_count, 0);
}

TEST_F(PairingTest, ReplayRecordsLastThroughTheirExpirySecond) {
    // Without a fresh second the clock could tick between reading the time and pruning, and the
    // record that ends now would be pruned too.
    wait_for_fresh_second();
    const auto now = now_secs();
    core->recent_pairings["kept"].expires_at = now + 5;
    core->recent_pairings["ends-now"].expires_at = now;
    core->recent_pairings["gone"].expires_at = now - 1;
    prune_recent_pairings(*core);
    EXPECT_TRUE(core->recent_pairings.contains("kept"));
    EXPECT_TRUE(core->recent_pairings.contains("ends-now"));
    EXPECT_FALSE(core->recent_pairings.contains("gone"));
}

TEST_F(PairingTest, TheDesktopsRefreshRenewsTheCodeAndReopensAPresentWindow) {
    core->pairing_locked = true;
    core->pairing_failure_count = 12;
    // The refresh asks only whether a value is present, not whether it is still ahead, so this
    // window opens again and ends with the new code.
    core->pairing_invitation_expires_at = 1;  // present, long over
    const std::string code = core->pairing_code;
    auto payload = refresh_pairing_credentials(*core);
    ASSERT_TRUE(payload) << payload.error();
    EXPECT_NE(core->pairing_code, code);
    EXPECT_FALSE(core->pairing_locked);
    EXPECT_EQ(core->pairing_failure_count, 0);
    EXPECT_EQ(core->pairing_invitation_expires_at, core->pairing_code_expires_at);
    EXPECT_FALSE(core->rebind_authorized_device_id) << "no phone is paired";
    EXPECT_EQ(payload->at("pairing_code"), core->pairing_code);
    EXPECT_EQ(payload->at("discovery_mode"), "desktop");
    EXPECT_NE(
        file_bytes(metadata() / "logs" / "receiver.log").find("pairing credentials refreshed from Kestrova Desktop"),
        std::string::npos);

    // Without a window none is opened.
    core->pairing_invitation_expires_at.reset();
    ASSERT_TRUE(refresh_pairing_credentials(*core));
    EXPECT_FALSE(core->pairing_invitation_expires_at);
}

TEST(PercentEncoding, KeepsUnreservedBytesOnly) {
    EXPECT_EQ(percent_encode("https://192.168.1.5:8765"), "https%3A%2F%2F192.168.1.5%3A8765");
    EXPECT_EQ(percent_encode("AZaz09-._~"), "AZaz09-._~");
    // A blank becomes %20, not a plus sign, and the accented letter is encoded byte by byte, its
    // two UTF-8 bytes giving two sequences.
    EXPECT_EQ(percent_encode("a b+c&é"), "a%20b%2Bc%26%C3%A9");
    // The code is text, so its leading zero stays while the blanks around it are cut.
    EXPECT_EQ(pairing_url("https://h:1", "ab", " 012345 ", "2025-01-01T00:00:00Z"),
              "kestrova://pair?v=2&base_url=https%3A%2F%2Fh%3A1&tls_public_key_sha256=ab&code=012345"
              "&expires_at=2025-01-01T00%3A00%3A00Z");
    // A blank code and an empty expiry leave their parameters out entirely, instead of adding them
    // without a value.
    EXPECT_EQ(pairing_url("u", "ab", "  ", ""), "kestrova://pair?v=2&base_url=u&tls_public_key_sha256=ab");
}

TEST_F(PairingTest, ThePayloadInItsViews) {
    // Reloading replaces the core, so it must come before the code, the expiry and the receiver id
    // are read for the expected values.
    reload("space-7");
    const std::string expires = iso8601_from_unix(core->pairing_code_expires_at);
    const std::string link = "kestrova://pair?v=2&base_url=https%3A%2F%2F127.0.0.1%3A7000&tls_public_key_sha256=" +
                             std::string(64, 'f');
    // The expiry is kept apart from the rest of the link because the code, where it is shown, goes
    // between them.
    const std::string expires_part = "&expires_at=" + percent_encode(expires);
    // Each view below changes a copy of this object and is compared as a whole, so a field that
    // leaks into the wrong view fails the test.
    nlohmann::json base = {
        {"backup_space_id", "space-7"},
        {"backup_space_name", nullptr},
        {"base_url", "https://127.0.0.1:7000"},
        {"desktop_name", nullptr},
        {"paired_at", nullptr},
        {"paired_device_digest", nullptr},
        {"paired_device_name", nullptr},
        {"pairing_code", nullptr},
        {"pairing_code_expires_at", expires},
        {"pairing_url", link + expires_part},
        {"protocol_version", 2},
        {"receiver_id", core->receiver_id},
        {"receiver_name", "Kestrova"},
        {"service", "kestrova-native-receiver"},
        {"tls_public_key_sha256", std::string(64, 'f')},
    };

    // Public, no invitation.
    auto hidden = base;
    hidden["discovery_mode"] = "hidden";
    // The digest reads "private" although no phone is paired, so this view does not tell a
    // stranger whether the space is taken.
    hidden["paired_device_digest"] = "private";
    EXPECT_EQ(public_pairing_info(*core).value(), hidden);

    // Public with an open invitation: the desktop's name, still no code in the link.
    ASSERT_TRUE(set_pairing_invitation(*core, true));
    auto invited = base;
    invited["discovery_mode"] = "invitation";
    invited["desktop_name"] = "Studio Mac";
    EXPECT_EQ(public_pairing_info(*core).value(), invited);

    // The desktop with no phone paired: the code in the payload and the link.
    auto desktop = base;
    desktop["discovery_mode"] = "desktop";
    desktop["desktop_name"] = "Studio Mac";
    desktop["backup_space_name"] = "Family Photos";
    desktop["receiver_name"] = "Studio Mac";
    desktop["pairing_code"] = core->pairing_code;
    desktop["pairing_url"] = link + "&code=" + core->pairing_code + expires_part;
    EXPECT_EQ(pairing_info(*core, true, true, "desktop").value(), desktop);

    // Owned, with a paired phone: its name and pairing time, no code.
    auto phone = device("phone-1");
    phone.client_device_name = "Bob's iPhone";
    core->devices.emplace("phone-1", phone);
    // The desktop's record is present as well, and the paired device reported must still be the
    // phone.
    core->devices.emplace("desktop-ui", device("desktop-ui"));
    auto owned = desktop;
    owned["discovery_mode"] = "owned";
    owned["pairing_code"] = nullptr;
    owned["pairing_url"] = link + expires_part;
    owned["paired_device_name"] = "Bob's iPhone";
    owned["paired_at"] = phone.paired_at;
    EXPECT_EQ(pairing_info(*core, false, true, "owned").value(), owned);
    // The invitation opened above has not run out; the paired phone is what hides the space.
    EXPECT_EQ(public_pairing_info(*core)->at("discovery_mode"), "hidden") << "a bound space invites nobody";
}

TEST_F(PairingTest, AReadAfterExpiryRenewsTheCodeButNotTheWindow) {
    ASSERT_TRUE(set_pairing_invitation(*core, true));
    const std::string code = core->pairing_code;
    core->pairing_code_expires_at = now_secs();
    // Both end now, but a read renews only the code. If it renewed the window too, any reader of
    // the public information could keep the space open for pairing.
    core->pairing_invitation_expires_at = now_secs();
    const auto before = now_secs();
    auto info = public_pairing_info(*core);
    ASSERT_TRUE(info);
    EXPECT_NE(core->pairing_code, code);
    EXPECT_GE(core->pairing_code_expires_at, before + 600);
    EXPECT_EQ(info->at("discovery_mode"), "hidden");
    EXPECT_EQ(info->at("pairing_code_expires_at"), iso8601_from_unix(core->pairing_code_expires_at));

    // This source stays broken to the end of the test, so the read that follows needs a new code
    // and cannot get one.
    ScopedSecureRandomSource broken(broken_source);
    core->pairing_code_expires_at = 0;
    auto failed = pairing_info(*core, true, true, "desktop");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "system secure random source is unavailable");
    EXPECT_TRUE(core->pairing_locked);
}

}  // namespace
}  // namespace kestrova::native_receiver::testing
