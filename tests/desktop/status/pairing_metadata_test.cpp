// The pairing metadata and link the front end shows, built from a receiver's pairing
// information: checked in memory, read from real receivers in this process, and fetched over
// HTTP from a scripted server standing in for a receiver's loopback control address.

#include "desktop/status/pairing_metadata.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/json_record.hpp"
#include "desktop/receivers/receiver_control_urls.hpp"
#include "desktop/receivers/space_receiver_fixture.hpp"
#include "desktop/receivers/test_receiver.hpp"
#include "native_receiver/pairing/pairing_credentials.hpp"
#include "support/loopback_http_server.hpp"

namespace kestrova::desktop {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::error_of;
using testing::http_reply;
using testing::LoopbackHttpServer;

// Sixty-four hex digits, the length of a SHA-256 value. The refusal cases below change the length
// or one digit.
const std::string FINGERPRINT = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr std::string_view NOT_LOCAL = "receiver URL must use localhost, a private LAN IP address, or a .local host";

// A response that passes every check as long as base_url does, so a test can alter one field and
// know what caused the result.
ReceiverPairingResponse response_for(std::string base_url) {
    return ReceiverPairingResponse{.protocol_version = 2,
                                   .receiver_name = "Studio Mac",
                                   .desktop_name = "Kestrova Desktop",
                                   .backup_space_name = "Photos",
                                   .backup_space_id = "space-1",
                                   .base_url = std::move(base_url),
                                   .tls_public_key_sha256 = FINGERPRINT,
                                   .pairing_code = "012345",
                                   .pairing_code_expires_at = "2026-12-21T21:10:00Z"};
}

// The code and the expiry are trimmed, and left out together with their parameter name when absent
// or blank, so a link has no empty parameters.
TEST(PairingUrlFor, EncodesEveryValueAndLeavesBlankOnesOut) {
    // The part common to all cases: ":" becomes %3A and "/" becomes %2F, while letters, digits and
    // dots stay as they are.
    const std::string prefix = "kestrova://pair?v=2&base_url=https%3A%2F%2F192.168.1.20%3A8765&tls_public_key_sha256=" +
                               FINGERPRINT;
    struct Case {
        std::optional<std::string> code;
        std::optional<std::string> expires_at;
        std::string tail;
    };
    // In the last case the space becomes %20, "&" becomes %26 and "=" becomes %3D, so "x=1" stays
    // part of the code and does not become a parameter of its own.
    const std::vector<Case> cases = {
        {"012345", "2026-12-21T21:10:00Z", "&code=012345&expires_at=2026-12-21T21%3A10%3A00Z"},
        {std::nullopt, std::nullopt, ""},
        {"   ", " \t", ""},
        {" 012345 ", std::nullopt, "&code=012345"},
        {std::nullopt, " 2026-12-21T21:10:00Z ", "&expires_at=2026-12-21T21%3A10%3A00Z"},
        {"12 34&x=1", std::nullopt, "&code=12%2034%26x%3D1"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pairing_url_for("https://192.168.1.20:8765", FINGERPRINT, c.code, c.expires_at), prefix + c.tail)
            << c.code.value_or("<none>");
    }
}

// Shows which fields are cleaned and which pass through, and pins the JSON key order the front end
// receives.
TEST(ReceiverPairingMetadataFromResponse, FillsTheMetadataAndItsLink) {
    // The blanks around the address and both trailing slashes are dropped, in the metadata and in
    // the link.
    ReceiverPairingResponse response = response_for(" https://192.168.1.20:8765// ");
    response.pairing_code = " 012345 ";
    const auto metadata = receiver_pairing_metadata_from_response(response);
    ASSERT_TRUE(metadata) << metadata.error();
    EXPECT_EQ(metadata->base_url, "https://192.168.1.20:8765");
    // The link carries the trimmed code, the metadata the code as given.
    EXPECT_EQ(metadata->pairing_code, " 012345 ");
    EXPECT_EQ(metadata->pairing_url,
              "kestrova://pair?v=2&base_url=https%3A%2F%2F192.168.1.20%3A8765&tls_public_key_sha256=" + FINGERPRINT +
                  "&code=012345&expires_at=2026-12-21T21%3A10%3A00Z");
    // The padded code appears here unchanged, while the link in the last field has it trimmed.
    EXPECT_EQ(json::write(*metadata),
              R"({"protocol_version":2,"receiver_name":"Studio Mac","desktop_name":"Kestrova Desktop",)"
              R"("backup_space_name":"Photos","backup_space_id":"space-1","base_url":"https://192.168.1.20:8765",)"
              R"("tls_public_key_sha256":")" +
                  FINGERPRINT + R"(","pairing_code":" 012345 ","pairing_code_expires_at":"2026-12-21T21:10:00Z",)"
                                R"("pairing_url":")" +
                  metadata->pairing_url + R"("})");
}

// Only desktop_name has a fallback when blank. Other blank values stay as given in the metadata,
// and the link leaves them out.
TEST(ReceiverPairingMetadataFromResponse, BlankAndAbsentValues) {
    ReceiverPairingResponse response = response_for("https://kestrova-mac.local:8765");
    response.desktop_name = "  ";
    response.backup_space_name = "  ";
    response.pairing_code = "   ";
    response.pairing_code_expires_at = std::nullopt;
    response.backup_space_id = std::nullopt;
    auto metadata = receiver_pairing_metadata_from_response(response);
    ASSERT_TRUE(metadata) << metadata.error();
    // The blank desktop name is replaced by the receiver's name.
    EXPECT_EQ(metadata->desktop_name, "Studio Mac");
    // The space name gets no such replacement and keeps its blanks.
    EXPECT_EQ(metadata->backup_space_name, "  ");
    EXPECT_EQ(metadata->pairing_code, "   ");
    EXPECT_EQ(metadata->backup_space_id, std::nullopt);
    EXPECT_EQ(metadata->pairing_url.find("&code="), std::string::npos);
    EXPECT_EQ(metadata->pairing_url.find("&expires_at="), std::string::npos);
    // Absent optional values are written as null; their keys do not disappear from the JSON.
    EXPECT_THAT(json::write(*metadata), HasSubstr(R"("backup_space_id":null,)"));
    EXPECT_THAT(json::write(*metadata), HasSubstr(R"("pairing_code_expires_at":null,)"));

    // An absent name takes the same fallback as the blank one above.
    response.desktop_name = std::nullopt;
    metadata = receiver_pairing_metadata_from_response(response);
    ASSERT_TRUE(metadata) << metadata.error();
    EXPECT_EQ(metadata->desktop_name, "Studio Mac");
    // A name with blanks around it is not blank and stays as it is.
    response.desktop_name = " Desk ";
    metadata = receiver_pairing_metadata_from_response(response);
    ASSERT_TRUE(metadata) << metadata.error();
    EXPECT_EQ(metadata->desktop_name, " Desk ");
}

TEST(ReceiverPairingMetadataFromResponse, RefusesWhatIsNotFitForALink) {
    // One message covers a wrong protocol version, plain http and a malformed fingerprint. Address
    // faults have messages of their own.
    const std::string protocol(RECEIVER_PAIRING_PROTOCOL_REQUIRED);
    struct Case {
        std::string name;
        ReceiverPairingResponse response;
        std::string error;
    };
    std::vector<Case> cases;
    // Starts each case from a fresh valid response and changes one thing, so the error can only
    // come from that change. The change is an auto parameter because every lambda has its own
    // type.
    auto add = [&](std::string name, auto change, std::string error) {
        ReceiverPairingResponse response = response_for("https://192.168.1.20:8765");
        change(response);
        cases.push_back({std::move(name), std::move(response), std::move(error)});
    };
    add("protocol 1", [](auto& r) { r.protocol_version = 1; }, protocol);
    add("protocol 3", [](auto& r) { r.protocol_version = 3; }, protocol);
    // http is an accepted scheme for a receiver address in general, as the ftp message below says,
    // but pairing requires https.
    add("http", [](auto& r) { r.base_url = "http://192.168.1.20:8765"; }, protocol);
    // One digit short and one digit long, so both sides of the required 64 are covered.
    add("63 digits", [](auto& r) { r.tls_public_key_sha256.pop_back(); }, protocol);
    add("65 digits", [](auto& r) { r.tls_public_key_sha256 += "a"; }, protocol);
    // Replaces the "a" at index 10 with the first letter past the hex digits; the length stays
    // right.
    add("not hex", [](auto& r) { r.tls_public_key_sha256[10] = 'g'; }, protocol);
    add("empty fingerprint", [](auto& r) { r.tls_public_key_sha256.clear(); }, protocol);
    // Both the name and the address are public. Only localhost, private LAN addresses and .local
    // names may go into a link.
    add("public host", [](auto& r) { r.base_url = "https://example.com:8765"; }, std::string(NOT_LOCAL));
    add("public address", [](auto& r) { r.base_url = "https://8.8.8.8:8765"; }, std::string(NOT_LOCAL));
    add("empty", [](auto& r) { r.base_url = ""; }, "receiver URL is invalid");
    add("ftp", [](auto& r) { r.base_url = "ftp://192.168.1.20"; }, "receiver URL must start with http:// or https://");
    for (const Case& c : cases) {
        EXPECT_EQ(error_of(receiver_pairing_metadata_from_response(c.response)), c.error) << c.name;
    }

    // The scheme, the host and the hex digits are matched without regard to case, yet the values
    // are passed on as written and not lowered.
    ReceiverPairingResponse upper = response_for("HTTPS://Kestrova-Mac.LOCAL:8765");
    upper.tls_public_key_sha256 = "0123456789ABCDEF0123456789abcdef0123456789ABCDEF0123456789abcdef";
    const auto accepted = receiver_pairing_metadata_from_response(upper);
    ASSERT_TRUE(accepted) << accepted.error();
    EXPECT_EQ(accepted->base_url, "HTTPS://Kestrova-Mac.LOCAL:8765");
    EXPECT_EQ(accepted->tls_public_key_sha256, upper.tls_public_key_sha256);
}

// Reads a receiver's pairing JSON held in this process. Optional names may be null or left out,
// and unknown keys are ignored.
TEST(ReadInProcessPairingResponse, IgnoresOtherKeysAndNamesWhatIsMissing) {
    // desktop_name is null and backup_space_name is left out; both must come back empty. The
    // leading zeros of the code survive because it is text.
    nlohmann::json value = {{"protocol_version", 2},
                            {"receiver_name", "Studio Mac"},
                            {"desktop_name", nullptr},
                            {"base_url", "https://127.0.0.1:8765"},
                            {"tls_public_key_sha256", FINGERPRINT},
                            {"pairing_code", "000001"},
                            {"service", "kestrova-native-receiver"},
                            {"pairing_url", "kestrova://pair?ignored"}};
    const auto response = read_in_process_pairing_response(value);
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response->desktop_name, std::nullopt);
    EXPECT_EQ(response->backup_space_name, std::nullopt);
    EXPECT_EQ(response->pairing_code, "000001");

    // The message names the absent key, so a faulty receiver can be told from its error.
    value.erase("base_url");
    EXPECT_THAT(error_of(read_in_process_pairing_response(value)),
                StartsWith("invalid receiver pairing metadata: missing field `base_url`"));
    // The address is put back first, so that the version is the only fault left.
    value["base_url"] = "https://127.0.0.1:8765";
    // 258 is 256 + 2 and would turn into a valid 2 if cut to eight bits, so it has to be refused,
    // not wrapped.
    value["protocol_version"] = 258;
    EXPECT_THAT(error_of(read_in_process_pairing_response(value)), StartsWith("invalid receiver pairing metadata: "));
    EXPECT_THAT(error_of(read_in_process_pairing_response(nlohmann::json::array())),
                StartsWith("invalid receiver pairing metadata: "));
}

// Real receivers on free loopback ports, put into the managed state as the desktop's commands
// would find them.
class PairingCommandsTest : public testing::SpaceReceiverTest {
protected:
    // Starts the receiver first and only then moves its handle into the map under the space id.
    // The returned status carries the addresses, port and fingerprint that tests compare with.
    native_receiver::NativeReceiverStatus start_space(const std::string& id) {
        auto handle = testing::new_test_handle();
        std::filesystem::create_directories(folder_of(id));
        auto status = testing::start_test_receiver(*handle, folder_of(id), id, "Space " + id);
        // EXPECT, because the function returns a value. After a failed start the caller gets an
        // empty status, and the handle still goes into the map.
        EXPECT_TRUE(status) << status.error();
        if (auto held = receivers.lock()) (**held)[id] = std::move(handle);
        return status ? *status : native_receiver::NativeReceiverStatus{};
    }

    // The default receiver lives in its own slot, outside the map of spaces, which is why the
    // commands treat it separately.
    native_receiver::NativeReceiverStatus start_default() {
        auto handle = testing::new_test_handle();
        std::filesystem::create_directories(folder_of("default"));
        auto status = testing::start_test_receiver(*handle, folder_of("default"), std::string("legacy-default"));
        EXPECT_TRUE(status) << status.error();
        if (auto held = default_receiver.lock()) **held = std::move(handle);
        return status ? *status : native_receiver::NativeReceiverStatus{};
    }

    // Reads the code straight from the receiver's state, not through the commands under test. The
    // receiver must be running, since its runtime is used unchecked; a poisoned core gives an
    // empty string.
    std::string code_of(const std::string& id) {
        auto held = handle_of(id)->runtime()->core->lock();
        return held ? (*held)->pairing_code : std::string();
    }
    // A poisoned core also reads as false, so clear the poison before taking false to mean closed.
    bool invitation_open(const std::string& id) {
        auto held = handle_of(id)->runtime()->core->lock();
        return held && native_receiver::pairing::has_pairing_invitation(**held);
    }
    // Needs a running receiver: the session result is used without a check.
    std::string token_of(const std::string& id) { return handle_of(id)->desktop_session()->token; }

    // Passes both places a receiver can live, so a lookup can try the spaces and then the default.
    Result<ReceiverPairingMetadata> metadata_for(std::string_view url) {
        return receiver_pairing_metadata(url, receivers, default_receiver);
    }
    Result<std::optional<ReceiverPairingMetadata>> invite(std::string_view id, bool active) {
        return set_backup_space_pairing_invitation(id, active, receivers);
    }
};

// Refreshing replaces the code in the running receiver and returns metadata built from that new
// state.
TEST_F(PairingCommandsTest, RefreshDrawsANewCodeAndDescribesTheReceiver) {
    const auto status = start_space("space-1");
    const std::string before = code_of("space-1");

    // The padded id still finds "space-1": this command trims it, unlike the invitation command
    // further down.
    const auto metadata = refresh_backup_space_pairing(" space-1 ", receivers);
    ASSERT_TRUE(metadata) << metadata.error();
    const std::string code = code_of("space-1");
    EXPECT_NE(code, before);
    // The metadata must carry the code now in force; the old one would make a link that no longer
    // pairs.
    EXPECT_EQ(metadata->pairing_code, code);
    EXPECT_EQ(metadata->base_url, status.receiver_url);
    EXPECT_EQ(metadata->tls_public_key_sha256, status.tls_public_key_sha256);
    EXPECT_EQ(metadata->backup_space_id, "space-1");
    EXPECT_EQ(metadata->backup_space_name, "Space space-1");
    EXPECT_EQ(metadata->desktop_name, "Desk");
    // The expiry has to be present before it is used to rebuild the expected link.
    ASSERT_TRUE(metadata->pairing_code_expires_at);
    // Building the link again from its parts shows that it agrees with the other fields of the
    // same metadata.
    EXPECT_EQ(metadata->pairing_url, pairing_url_for(status.receiver_url, status.tls_public_key_sha256, code,
                                                     metadata->pairing_code_expires_at));
}

TEST_F(PairingCommandsTest, RefreshErrors) {
    start_space("space-1");
    EXPECT_EQ(error_of(refresh_backup_space_pairing("space-2", receivers)), "backup space receiver is not running");
    // A handle that was never started sits in the map, yet the error is the same as for an id with
    // no entry.
    if (auto held = receivers.lock()) (**held)["stopped"] = testing::new_test_handle();
    EXPECT_EQ(error_of(refresh_backup_space_pairing("stopped", receivers)), "backup space receiver is not running");

    // Kept to show at the end that none of the refused calls drew a new code.
    const std::string code = code_of("space-1");
    receivers.poison();
    // A blank id is refused before the map is locked.
    EXPECT_EQ(error_of(refresh_backup_space_pairing(" \t ", receivers)), "backup space id is required");
    // A usable id gets as far as the lock and reports that the lock failed.
    EXPECT_EQ(error_of(refresh_backup_space_pairing("space-1", receivers)), "backup space receiver session lock failed");
    // Cleared so that the map can be used again for the check below and after the test.
    receivers.mutex().clear_poison();
    EXPECT_EQ(code_of("space-1"), code);
}

// At most one space accepts pairing at a time, so opening the second must close the first. The
// default receiver stays outside this rule.
TEST_F(PairingCommandsTest, OpeningOneInvitationClosesTheOthers) {
    const auto status_1 = start_space("space-1");
    start_space("space-2");
    start_default();

    auto opened = invite("space-1", true);
    ASSERT_TRUE(opened) << opened.error();
    // Two levels to check: the call succeeded, and it returned metadata, which closing does not.
    ASSERT_TRUE(*opened);
    EXPECT_EQ((*opened)->base_url, status_1.receiver_url);
    EXPECT_EQ((*opened)->pairing_code, code_of("space-1"));
    EXPECT_TRUE(invitation_open("space-1"));

    // The default receiver's invitation is not touched by the spaces'.
    ASSERT_TRUE((*default_receiver.lock())->get()->set_pairing_invitation(true));

    opened = invite("space-2", true);
    ASSERT_TRUE(opened) << opened.error();
    ASSERT_TRUE(*opened);
    EXPECT_EQ((*opened)->backup_space_id, "space-2");
    EXPECT_FALSE(invitation_open("space-1"));
    EXPECT_TRUE(invitation_open("space-2"));
    {
        // Read by hand, since invitation_open finds receivers by space id.
        auto held = (*default_receiver.lock())->get()->runtime()->core->lock();
        ASSERT_TRUE(held);
        EXPECT_TRUE(native_receiver::pairing::has_pairing_invitation(**held));
    }

    const auto closed = invite("space-2", false);
    ASSERT_TRUE(closed) << closed.error();
    // Closing succeeds with no metadata, so an empty result here is not an error.
    EXPECT_EQ(*closed, std::nullopt);
    EXPECT_FALSE(invitation_open("space-2"));
}

// The other invitations are closed before the requested one is opened. In the reverse order a
// failure could leave two spaces open at once.
TEST_F(PairingCommandsTest, FailureToCloseAnotherInvitationOpensNothing) {
    start_space("space-1");
    start_space("space-2");
    const auto& core_2 = handle_of("space-2")->runtime()->core;
    // Poisoning space-2's core makes closing its invitation fail, while space-1 itself could still
    // be opened.
    core_2->poison();
    EXPECT_EQ(error_of(invite("space-1", true)), "receiver lock failed");
    core_2->mutex().clear_poison();
    // The core of space-1 was not poisoned, so false here really means that it was not opened.
    EXPECT_FALSE(invitation_open("space-1"));
}

// Closing what is not running counts as done, so it succeeds with nothing to return. Opening it is
// an error, since there is nothing to pair with.
TEST_F(PairingCommandsTest, InvitationOfASpaceWithoutReceiver) {
    start_space("space-1");
    const auto closed = invite("space-9", false);
    ASSERT_TRUE(closed) << closed.error();
    EXPECT_EQ(*closed, std::nullopt);
    // A handle that was never started must behave like an id with no entry, for closing and for
    // opening.
    if (auto held = receivers.lock()) (**held)["stopped"] = testing::new_test_handle();
    const auto closed_stopped = invite("stopped", false);
    ASSERT_TRUE(closed_stopped) << closed_stopped.error();
    EXPECT_EQ(*closed_stopped, std::nullopt);

    EXPECT_EQ(error_of(invite("space-9", true)), "backup space receiver is not running");
    EXPECT_EQ(error_of(invite("stopped", true)), "backup space receiver is not running");
    // The id is taken as given: a padded id names no space.
    EXPECT_EQ(error_of(invite(" space-1", true)), "backup space receiver is not running");

    receivers.poison();
    // Even closing reports the failed lock; without the map it cannot know whether there is
    // anything to close.
    EXPECT_EQ(error_of(invite("space-1", false)), "backup space receiver session lock failed");
    receivers.mutex().clear_poison();
}

TEST_F(PairingCommandsTest, MetadataOverHttpFromTheReceiversControlAddress) {
    const auto status = start_space("space-1");
    // A second receiver, so the lookup has to choose by address and cannot simply take the first
    // entry.
    start_space("space-2");
    // Without this the request would have no loopback control address on record for the receiver.
    remember_receiver_control_url(status.receiver_url, status.control_url);

    // Given with a trailing "/", it still names the receiver whose address lacks it.
    const auto metadata = metadata_for(status.receiver_url + "/");
    ASSERT_TRUE(metadata) << metadata.error();
    EXPECT_EQ(metadata->base_url, status.receiver_url);
    EXPECT_EQ(metadata->backup_space_id, "space-1");
    EXPECT_EQ(metadata->tls_public_key_sha256, status.tls_public_key_sha256);
    // The desktop's token gets the desktop view, code included.
    EXPECT_EQ(metadata->pairing_code, code_of("space-1"));
    EXPECT_THAT(metadata->pairing_url, HasSubstr("&code=" + code_of("space-1")));
}

// A scripted server takes the place of space-2's control address, which lets the test see the
// request itself and return broken answers.
TEST_F(PairingCommandsTest, MetadataRequestCarriesTheMatchedReceiversToken) {
    start_space("space-1");
    const auto status = start_space("space-2");
    // Names another address than the receiver's own, so the result shows that the metadata comes
    // from the HTTP reply and not from the handle in this process.
    const std::string body = json::write(response_for("https://192.168.1.20:8765"));
    // Four replies for the four calls below: a good one, a refusal, text that is not JSON, and
    // JSON without the required fields.
    LoopbackHttpServer control({http_reply(200, body), http_reply(401, R"({"error":"unauthorized"})"),
                                http_reply(200, "not json"), http_reply(200, R"({"protocol_version":2})")});
    remember_receiver_control_url(status.receiver_url, control.base_url());

    const auto metadata = metadata_for(status.receiver_url);
    ASSERT_TRUE(metadata) << metadata.error();
    EXPECT_EQ(metadata->base_url, "https://192.168.1.20:8765");
    EXPECT_EQ(metadata->pairing_code, "012345");
    const auto requests = control.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_THAT(requests[0], StartsWith("GET /api/v1/pairing HTTP/1.1\r\n"));
    // The token is that of space-2, whose address was asked for, although space-1 is in the map as
    // well.
    EXPECT_THAT(requests[0], HasSubstr("\r\nAuthorization: Bearer " + token_of("space-2") + "\r\n"));

    EXPECT_THAT(error_of(metadata_for(status.receiver_url)), StartsWith("receiver request failed: "));
    EXPECT_THAT(error_of(metadata_for(status.receiver_url)), StartsWith("receiver JSON was invalid: "));
    // Valid JSON with fields left out is reported with the same prefix as text that is not JSON at
    // all.
    EXPECT_THAT(error_of(metadata_for(status.receiver_url)), StartsWith("receiver JSON was invalid: "));
}

// With no space at the given address, the default receiver is matched and its own token is sent.
TEST_F(PairingCommandsTest, MetadataFallsBackToTheDefaultReceiver) {
    // Running but at another address, so the spaces are searched without a match before the
    // default is tried.
    start_space("space-1");
    const auto status = start_default();
    const std::string body = json::write(response_for(status.receiver_url));
    LoopbackHttpServer control({http_reply(200, body)});
    remember_receiver_control_url(status.receiver_url, control.base_url());

    const auto metadata = metadata_for(status.receiver_url);
    ASSERT_TRUE(metadata) << metadata.error();
    const auto requests = control.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_THAT(requests[0], HasSubstr("\r\nAuthorization: Bearer " +
                                       (*default_receiver.lock())->get()->desktop_session()->token + "\r\n"));

    // The default receiver is consulted only when no space receiver matched.
    default_receiver.poison();
    // No space matches this address, so the lookup reaches the poisoned default receiver and
    // reports its lock.
    EXPECT_EQ(error_of(metadata_for(status.receiver_url)), "receiver lock failed");
    default_receiver.mutex().clear_poison();
}

// Address faults and failed lookups have separate messages, so a user can tell a bad address from
// a receiver that is not running here.
TEST_F(PairingCommandsTest, MetadataWithoutAMatchingReceiver) {
    const auto status = start_space("space-1");
    const std::string none(NO_LOCAL_RECEIVER_FOR_PAIRING_URL);
    // The right host with the next port: the port has to match too.
    EXPECT_EQ(error_of(metadata_for(fmt::format("https://127.0.0.1:{}", status.port + 1))), none);
    // A private LAN address passes the address check and fails only because no receiver here uses
    // it.
    EXPECT_EQ(error_of(metadata_for("https://192.168.1.20:8765")), none);
    // A public host is refused for its address and does not get the lookup's message.
    EXPECT_EQ(error_of(metadata_for("https://example.com:8765")), std::string(NOT_LOCAL));
    // The address needs a scheme; a bare host and port is not completed to https.
    EXPECT_EQ(error_of(metadata_for("kestrova-mac.local:8765")), "receiver URL must start with http:// or https://");

    receivers.poison();
    EXPECT_EQ(error_of(metadata_for(status.receiver_url)), "backup space receiver session lock failed");
    receivers.mutex().clear_poison();

    // A receiver whose accept loop has ended is stopped on the way and matches nothing.
    end_accept_loop(*handle_of("space-1"));
    EXPECT_EQ(error_of(metadata_for(status.receiver_url)), none);
    // The lookup itself changed the state: the dead receiver is now marked as stopped, though its
    // handle is still in the map.
    EXPECT_FALSE(handle_of("space-1")->is_running());
}

}  // namespace
}  // namespace kestrova::desktop
