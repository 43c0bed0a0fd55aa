/*
 * Checks how a receiver address is normalized or refused, how text is percent-encoded, and how the
 * desktop's one remembered receiver session is stored and looked up. Remembering normalizes the
 * address first, then keeps or replaces the held session depending on its space id and the replace
 * flag. The lookup compares its address with the stored text and gives the token or an error. Both
 * take the session's lock, so a poisoned lock makes both fail with the same text.
 */
#include "desktop/receivers/receiver_session.hpp"

#include <string>

#include <gtest/gtest.h>

#include "desktop/receivers/receiver_addresses.hpp"

namespace kestrova::desktop {
namespace {

using native_receiver::pairing::NativeDesktopSession;

TEST(ReceiverAddresses, NormalizesAndRefuses) {
    struct Case {
        std::string input;
        std::string expected;  // the normalized text, or the error
    };
    const std::string not_local = "receiver URL must use localhost, a private LAN IP address, or a .local host";
    const std::string scheme = "receiver URL must start with http:// or https://";
    const Case cases[] = {
        {" https://192.168.1.20:8765///", "https://192.168.1.20:8765"},
        {"HTTPS://Studio-Mac.LOCAL:8765", "HTTPS://Studio-Mac.LOCAL:8765"},
        {"http://127.0.0.1:9000/api/v1", "http://127.0.0.1:9000/api/v1"},
        {"http://localhost", "http://localhost"},
        {"http://printer.localhost:1", "http://printer.localhost:1"},
        {"https://10.1.2.3", "https://10.1.2.3"},
        {"https://169.254.7.7", "https://169.254.7.7"},
        {"https://172.16.0.1", "https://172.16.0.1"},
        {"https://172.31.255.254", "https://172.31.255.254"},
        {"https://[::1]:8765", "https://[::1]:8765"},
        {"https://[fd12::5]", "https://[fd12::5]"},
        {"https://[fe80::1]", "https://[fe80::1]"},
        {"https://172.32.0.1", not_local},
        {"https://192.169.0.1", not_local},
        {"https://8.8.8.8", not_local},
        {"https://0.0.0.0", not_local},
        {"https://100.64.0.1", not_local},
        {"https://[::ffff:192.168.1.2]", not_local},
        {"https://[2001:db8::1]", not_local},
        {"https://example.com", not_local},
        {"", "receiver URL is invalid"},
        {"   ", "receiver URL is invalid"},
        {"https://", "receiver URL is invalid"},
        {"192.168.1.20:8765", "receiver URL is invalid"},
        {"ftp://192.168.1.20", scheme},
        {"studio.local:8765", scheme},
    };
    for (const auto& c : cases) {
        const auto result = normalize_base_url(c.input);
        // One comparison serves both outcomes: the text is the address on success and the error on
        // failure.
        EXPECT_EQ(result ? *result : result.error(), c.expected) << "input: " << c.input;
    }
}

// Letters, digits and "-._~" stay as they are. Other text is encoded byte by byte, so the two
// UTF-8 bytes of one accented letter give two escapes, and a blank gives %20, not "+".
TEST(ReceiverAddresses, PercentEncode) {
    EXPECT_EQ(percent_encode("a b"), "a%20b");
    EXPECT_EQ(percent_encode("\xc3\xa9"), "%C3%A9");
    EXPECT_EQ(percent_encode("https://192.168.1.20:8765"), "https%3A%2F%2F192.168.1.20%3A8765");
    EXPECT_EQ(percent_encode("Az09-._~"), "Az09-._~");
}

// The client device id is the same in each session, so the tests differ only in address, token and
// space.
NativeDesktopSession session(std::string base_url, std::string token, std::optional<std::string> space_id) {
    NativeDesktopSession s;
    s.base_url = std::move(base_url);
    s.token = std::move(token);
    s.client_device_id = "desktop-ui";
    s.backup_space_id = std::move(space_id);
    return s;
}

TEST(ReceiverSession, RememberKeepsAnotherSpacesSessionUnlessReplacing) {
    ReceiverSession state;
    // Nothing held: stored, normalized.
    auto url = remember_desktop_receiver_session(state, session(" https://192.168.1.20:8765/ ", "ks2-a", "space-a"), false);
    ASSERT_TRUE(url) << url.error();
    EXPECT_EQ(*url, "https://192.168.1.20:8765");
    // Looked up without the blanks and the slash that were passed in: the normalized text is what
    // was stored.
    EXPECT_EQ(*receiver_token_for_base_url(state, "https://192.168.1.20:8765"), "ks2-a");

    // Another space without replacing: the held session stays, its URL is still answered.
    url = remember_desktop_receiver_session(state, session("https://192.168.1.20:8766", "ks2-b", "space-b"), false);
    ASSERT_TRUE(url);
    EXPECT_EQ(*url, "https://192.168.1.20:8766");
    // The returned URL belongs to space-b, but the token still held is that of space-a, so a
    // returned URL does not prove that the session was stored.
    EXPECT_EQ(*receiver_token_for_base_url(state, "https://192.168.1.20:8765"), "ks2-a");
    // An id on one side only counts as another space.
    (void)remember_desktop_receiver_session(state, session("https://192.168.1.20:8767", "ks2-c", std::nullopt), false);
    EXPECT_EQ(*receiver_token_for_base_url(state, "https://192.168.1.20:8765"), "ks2-a");

    // The same space (a restart) replaces; so does replacing on.
    (void)remember_desktop_receiver_session(state, session("https://192.168.1.20:8765", "ks2-a2", "space-a"), false);
    // Address and space are unchanged here, so only the new token shows that the session was
    // replaced.
    EXPECT_EQ(*receiver_token_for_base_url(state, "https://192.168.1.20:8765"), "ks2-a2");
    (void)remember_desktop_receiver_session(state, session("https://192.168.1.20:8766", "ks2-b", "space-b"), true);
    EXPECT_EQ(*receiver_token_for_base_url(state, "https://192.168.1.20:8766"), "ks2-b");
    // Locked after the last lookup, because the lookups take this same lock themselves.
    auto held = state.lock();
    EXPECT_EQ((**held).backup_space_id, "space-b");
    EXPECT_EQ((**held).client_device_id, "desktop-ui");
}

TEST(ReceiverSession, RememberRefusesABadAddressAndChangesNothing) {
    ReceiverSession state;
    (void)remember_desktop_receiver_session(state, session("https://192.168.1.20:8765", "ks2-a", "a"), true);
    // Replacing is on and the space is the same, so nothing but the address can stop this session
    // from being stored.
    const auto url = remember_desktop_receiver_session(state, session("https://8.8.8.8", "ks2-x", "a"), true);
    ASSERT_FALSE(url);
    EXPECT_EQ(url.error(), "receiver URL must use localhost, a private LAN IP address, or a .local host");
    EXPECT_EQ(*receiver_token_for_base_url(state, "https://192.168.1.20:8765"), "ks2-a");
}

// Goes through the lookup's failures: nothing held, another address, a matching address without a
// token, and a poisoned lock.
TEST(ReceiverSession, TokenLookupTexts) {
    ReceiverSession state;
    EXPECT_EQ(receiver_token_for_base_url(state, "https://192.168.1.20:8765").error(),
              "desktop UI is not authorized with the receiver");
    (void)remember_desktop_receiver_session(state, session("https://192.168.1.20:8765", "ks2-a", "a"), true);
    EXPECT_EQ(receiver_token_for_base_url(state, "https://192.168.1.20:8766").error(),
              "desktop UI is authorized with a different receiver URL");
    // The given text is compared as it is: a trailing "/" makes it another address.
    EXPECT_EQ(receiver_token_for_base_url(state, "https://192.168.1.20:8765/").error(),
              "desktop UI is authorized with a different receiver URL");
    (**state.lock()).token.reset();
    // The address is still held and matches, so the missing token alone makes the session count as
    // not authorized.
    EXPECT_EQ(receiver_token_for_base_url(state, "https://192.168.1.20:8765").error(),
              "desktop UI is not authorized with the receiver");

    // Comes last, since no later call on this state could get past the lock.
    state.poison();
    EXPECT_EQ(receiver_token_for_base_url(state, "https://192.168.1.20:8765").error(), "receiver session lock failed");
    EXPECT_EQ(remember_desktop_receiver_session(state, session("https://192.168.1.20:8765", "t", "a"), true).error(),
              "receiver session lock failed");
}

}  // namespace
}  // namespace kestrova::desktop
