// The pairing request in process: the checks and their order, the reply, the replay window, the
// failure limits and the lock, one phone per space with the sanctioned replacement, and the
// rollback of a failed save.

#include <cerrno>
#include <regex>

#include <gtest/gtest.h>

#include "common/fault_injection.hpp"
#include "common/identifiers.hpp"
#include "common/receiver_time.hpp"
#include "common/secure_random.hpp"
#include "native_receiver/store/sqlite_fault_seam.hpp"
#include "pairing_fixtures.hpp"

namespace kestrova::native_receiver::testing {
namespace {

using pairing::pair_device_from_source;

// An absent code means that the error must carry none, not that it goes unchecked. If the result
// is a success, the assertion leaves this helper before the error is read, but the calling test
// goes on.
void expect_error(const HttpResult<nlohmann::json>& result, std::uint16_t status, std::string_view message,
                  std::optional<std::string_view> code) {
    ASSERT_FALSE(result) << result->dump();
    EXPECT_EQ(result.error().status, status);
    EXPECT_EQ(result.error().message, message);
    EXPECT_EQ(result.error().error_code, code ? std::optional<std::string>(std::string(*code)) : std::nullopt);
}

// The result is sure to differ from the given code: "000000" in general, and "111111" when the
// code happens to be "000000".
std::string wrong_code(std::string_view code) { return code == "000000" ? "111111" : "000000"; }

TEST_F(PairingTest, RefusesBadIdentifiersAndTheDesktopsOwnBeforeAnythingElse) {
    struct Case {
        nlohmann::json body;
        std::string_view message;
        std::string_view code;
    };
    // A body that is not an object is answered like a missing id. The last two cases differ from
    // the desktop's id only by case and blanks, so they show that the id is trimmed and compared
    // without regard to case.
    const Case cases[] = {
        {nlohmann::json::object(), "client_device_id must be a non-empty string", "pairing_payload_invalid"},
        {{{"client_device_id", 7}}, "client_device_id must be a non-empty string", "pairing_payload_invalid"},
        {{{"client_device_id", " \t "}}, "client_device_id must be a non-empty string", "pairing_payload_invalid"},
        {nlohmann::json::array({"phone"}), "client_device_id must be a non-empty string", "pairing_payload_invalid"},
        {{{"client_device_id", "phone/1"}}, "client_device_id is invalid", "pairing_payload_invalid"},
        {{{"client_device_id", std::string(501, 'a')}}, "client_device_id is invalid", "pairing_payload_invalid"},
        {{{"client_device_id", "Desktop-UI"}}, "client device id is reserved for the local Desktop session",
         "client_device_id_reserved"},
        {{{"client_device_id", " DESKTOP-ui "}}, "client device id is reserved for the local Desktop session",
         "client_device_id_reserved"},
    };
    // Reserved comes before the lock and the limits.
    core->pairing_locked = true;
    // Nine failures are past the limit of five for one source, and pairing is locked as well.
    // Either check would answer 429, so a 400 shows that the identifier was looked at first.
    core->pairing_failures_by_source["127.0.0.1"] = 9;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body.dump());
        expect_error(pair(c.body), 400, c.message, c.code);
    }
    // A malformed request is no guess at the code and must not bring the lock nearer.
    EXPECT_EQ(core->pairing_failure_count, 0);
    EXPECT_TRUE(core->devices.empty());
}

TEST_F(PairingTest, PairingIssuesATokenRecordsTheDeviceAndRotatesTheCode) {
    const std::string code = core->pairing_code;
    // The window is opened only so that its closing by the pairing can be seen below.
    ASSERT_TRUE(pairing::set_pairing_invitation(*core, true));
    auto body = pairing_body(" phone-1 ", "  " + code + " ");
    // An unknown key does not stop the pairing, though it does count when a retry is compared with
    // the first request.
    body["extra"] = {1, 2};
    auto reply = pair(body);
    ASSERT_TRUE(reply) << reply.error().message;

    const std::string token = reply->at("auth_token");
    EXPECT_TRUE(std::regex_match(token, std::regex("ks2-[A-Za-z0-9_-]{43}"))) << token;
    const std::string paired_at = reply->at("paired_at");
    EXPECT_TRUE(std::regex_match(paired_at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << paired_at;
    // The token and the pairing time are taken from the reply, since they cannot be known
    // beforehand. The rest is fixed, and comparing the whole object also catches extra fields.
    nlohmann::json expected = {
        {"auth_token", token},
        {"backup_space_id", nullptr},
        {"backup_space_name", "Family Photos"},
        {"base_url", "https://127.0.0.1:7000"},
        {"client_device_id", "phone-1"},
        {"desktop_name", "Studio Mac"},
        {"device_info",
         {{"model", "iPhone"}, {"model_identifier", "iPhone16,2"}, {"system_name", "iOS"}, {"system_version", "18.1"},
          {"vendor_identifier", "0a1b2c3d-4e5f-6789-abcd-ef0123456789"}}},
        {"paired_at", paired_at},
        {"protocol_version", 2},
        {"receiver_id", core->receiver_id},
        {"receiver_name", "Studio Mac"},
        {"storage_layout", "backup_space_root_by_media_date"},
        {"storage_path_pattern", "YYYY/MM"},
        {"tls_public_key_sha256", std::string(64, 'f')},
    };
    EXPECT_EQ(*reply, expected);

    // A code pairs once: the success has already replaced it.
    EXPECT_NE(core->pairing_code, code);
    EXPECT_FALSE(core->pairing_invitation_expires_at);
    const auto& device = core->devices.at("phone-1");
    EXPECT_EQ(device.client_device_name, "Alice's iPhone");
    EXPECT_EQ(device.paired_at, paired_at);
    // This has to be checked before the call to authorize below, which stamps a new last-seen
    // time.
    EXPECT_EQ(device.last_seen_at, paired_at);
    EXPECT_TRUE(core->recent_pairings.contains("phone-1"));
    EXPECT_EQ(authorize(token), "phone-1");

    // Only the token's hash is kept, in the store and in the index files.
    const auto state = persisted_state(root());
    const std::string hash = token_hash(token);
    EXPECT_NE(state.base_payload.find(hash), std::string::npos);
    for (const auto& text : {state.base_payload, *state.devices_json, *state.device_infos_md}) {
        EXPECT_EQ(text.find(token), std::string::npos);
        // The part after the four characters of the prefix is searched for by itself, so a token
        // stored without its prefix would be found too.
        EXPECT_EQ(text.find(token.substr(4)), std::string::npos);
    }
    EXPECT_NE(state.devices_json->find("\"phone-1\""), std::string::npos);
    EXPECT_NE(state.device_infos_md->find("## Bound Device: Alice's iPhone"), std::string::npos);
    EXPECT_NE(state.device_infos_md->find("| Model Identifier | iPhone16,2 |"), std::string::npos);
}

TEST_F(PairingTest, NameDefaultsAndEarlierNamesOfTheSamePhone) {
    // Neither the blank name nor the device information of the wrong type refuses the pairing. The
    // name falls back to a default and the information becomes null.
    auto body = nlohmann::json{{"client_device_id", "phone-1"}, {"pairing_code", core->pairing_code},
                               {"client_device_name", "   "}, {"device_info", "not an object"}};
    auto first = pair(body);
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(first->at("device_info"), nullptr);
    EXPECT_EQ(core->devices.at("phone-1").client_device_name, "Kestrova iPhone");

    const std::string old_token = first->at("auth_token");
    // Pairing again under the same name must not list that name as an earlier one. The helper
    // reads the current code each time, because every pairing replaces it.
    pair_phone("phone-1", "Kestrova iPhone");
    EXPECT_TRUE(core->devices.at("phone-1").previous_device_names.empty());
    // A grant is set by hand so that the next pairing has one to drop.
    core->devices.at("phone-1").directory_grant = DirectoryGrant{};
    pair_phone("phone-1", "Bob's iPhone");
    const auto& device = core->devices.at("phone-1");
    EXPECT_EQ(device.previous_device_names, std::vector<std::string>{"Kestrova iPhone"});
    EXPECT_FALSE(device.directory_grant) << "a new pairing starts without a folder grant";
    EXPECT_EQ(authorize(old_token), std::nullopt) << "earlier tokens of the phone stop working";
    // The phone has paired three times by now, and only the token of the last pairing may be left.
    EXPECT_EQ(std::count_if(core->token_hashes.begin(), core->token_hashes.end(),
                            [](const auto& entry) { return entry.second == "phone-1"; }),
              1);
}

TEST_F(PairingTest, TheIdenticalRetryWithinSixtySecondsGetsTheStoredReply) {
    // The body keeps the code of the first pairing, which is spent once that succeeds. A repeat
    // can therefore only be answered from the stored record.
    const auto body = pairing_body("phone-1", core->pairing_code);
    auto first = pair(body);
    ASSERT_TRUE(first);
    const std::string code_after = core->pairing_code;

    // Keys in another order and blanks around the code are the same request.
    auto reordered = nlohmann::json::parse(R"({"device_info": {"system_version": "18.1", "system_name": "iOS",
        "model_identifier": "iPhone16,2", "vendor_identifier": "0a1b2c3d-4e5f-6789-abcd-ef0123456789",
        "model": "iPhone", "ignored": 1}, "client_device_name": " Alice's iPhone", "client_device_id": "phone-1"})");
    // The code is drawn at random, so it is added here and not in the literal above.
    reordered["pairing_code"] = " " + body.at("pairing_code").get<std::string>() + "\t";
    for (const auto& retry : {body, reordered}) {
        // The retry comes from another address, so the stored reply is tied to the request and not
        // to where it came from.
        auto again = pair(retry, "[::1]:40000");
        ASSERT_TRUE(again) << again.error().message;
        // The reply is the same down to the token, so a phone that lost the first answer still
        // gets a token that works.
        EXPECT_EQ(*again, *first);
    }
    EXPECT_EQ(core->pairing_failure_count, 0);
    EXPECT_TRUE(core->pairing_failures_by_source.empty());
    EXPECT_EQ(core->pairing_code, code_after);

    // A changed request with the old code is refused without counting.
    const std::pair<std::string, nlohmann::json> changes[] = {
        {"client_device_name", "Other"}, {"device_info", {{"model", "iPad"}}}, {"extra", true}};
    // Each change alone makes a different request, even a key that pairing ignores. The unknown
    // key inside the device information above made no difference, so that part is compared by its
    // known fields only.
    for (const auto& [key, value] : changes) {
        auto changed = body;
        changed[key] = value;
        expect_error(pair(changed), 400, "invalid pairing code", "pairing_code_invalid");
    }
    EXPECT_EQ(core->pairing_failure_count, 0);

    // The record serves through its expiry second, then the same request is a wrong code.
    wait_for_fresh_second();
    // The expiry equals the current second and the record must still serve. The wait before it
    // keeps the clock from ticking between this line and the request.
    core->recent_pairings.at("phone-1").expires_at = now_secs();
    EXPECT_TRUE(pair(body));
    core->recent_pairings.at("phone-1").expires_at = now_secs() - 1;
    expect_error(pair(body), 400, "invalid pairing code", "pairing_code_invalid");
    // With the record expired, the old code is an ordinary wrong guess and is counted, unlike the
    // changed requests above.
    EXPECT_EQ(core->pairing_failure_count, 1);
    EXPECT_FALSE(core->recent_pairings.contains("phone-1")) << "the failure prunes the expired record";
}

TEST_F(PairingTest, FiveWrongCodesFromOneSourceLockThatSourceOnly) {
    const std::string code = core->pairing_code;
    // Four failures are each answered with 400. The fifth reaches the limit and is itself answered
    // with 429, not only the request after it.
    for (int attempt = 1; attempt <= 4; ++attempt) {
        expect_error(pair(pairing_body("phone-1", wrong_code(code)), "127.0.0.1:1000"), 400, "invalid pairing code",
                     "pairing_code_invalid");
    }
    // Another port of the same address is the same source.
    expect_error(pair(pairing_body("phone-1", wrong_code(code)), " 127.0.0.1:2000 "), 429,
                 "too many pairing attempts; refresh the pairing code on Kestrova Desktop", "pairing_rate_limited");
    // Even the right code is refused, so the source is checked before the code. Otherwise a
    // blocked source could go on guessing and learn when it hit.
    expect_error(pair(pairing_body("phone-1", code), "127.0.0.1:3000"), 429,
                 "too many pairing attempts; refresh the pairing code on Kestrova Desktop", "pairing_rate_limited");
    EXPECT_EQ(core->pairing_failures_by_source.at("127.0.0.1"), 5);
    EXPECT_EQ(core->pairing_failure_count, 5) << "a refused source counts no further failure";
    // Five failures are below the total limit of twelve, so the code stays valid for other
    // sources, as the next pairing shows.
    EXPECT_EQ(core->pairing_code, code);

    EXPECT_TRUE(pair(pairing_body("phone-1", code), "[::1]:4000"));
    EXPECT_TRUE(core->pairing_failures_by_source.empty()) << "the new code starts with fresh counters";
}

TEST_F(PairingTest, TheTwelfthWrongCodeInvalidatesTheCodeAndLocksPairing) {
    const std::string code = core->pairing_code;
    // Three addresses share the attempts, so that none of them reaches its own limit of five
    // before the total reaches twelve.
    const char* sources[] = {"10.0.0.1:1", "10.0.0.2:1", "10.0.0.3:1"};
    for (int attempt = 1; attempt <= 11; ++attempt) {
        // The division gives attempts 1 to 4 the first address, 5 to 8 the second and 9 to 11 the
        // third. The twelfth below is then only the fourth from the third address.
        auto result = pair(pairing_body("phone-1", wrong_code(code)), sources[(attempt - 1) / 4]);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().error_code, "pairing_code_invalid") << attempt;
    }
    expect_error(pair(pairing_body("phone-1", wrong_code(code)), sources[2]), 429,
                 "pairing code invalidated after too many attempts; refresh it on Kestrova Desktop",
                 "pairing_credentials_invalidated");
    EXPECT_NE(core->pairing_code, code);
    EXPECT_TRUE(core->pairing_locked);
    // The count starts over with the new code, so from here on it is the lock, not the counter,
    // that refuses requests.
    EXPECT_EQ(core->pairing_failure_count, 0);

    // Even the new code is refused while locked.
    expect_error(pair(pairing_body("phone-1", core->pairing_code), "192.0.2.9:1"), 429,
                 "pairing is temporarily locked; refresh the pairing code on Kestrova Desktop", "pairing_rate_limited");
    // Until the locked code's lifetime ends and a request renews it.
    core->pairing_code_expires_at = now_secs();
    // The expired code is renewed before the comparison, so the request unlocks pairing and yet
    // fails, because the code it carries has just been replaced.
    const std::string locked_code = core->pairing_code;
    expect_error(pair(pairing_body("phone-1", locked_code), "192.0.2.9:1"), 400, "invalid pairing code",
                 "pairing_code_invalid");
    EXPECT_FALSE(core->pairing_locked);
    EXPECT_TRUE(pair(pairing_body("phone-1", core->pairing_code), "192.0.2.9:1"));
}

TEST_F(PairingTest, TheTotalFailureCounterDoesNotWrap) {
    // This is the largest number 16 bits can hold. A counter that wrapped to 0 would take the next
    // failure for a first one and never reach the limit of twelve.
    core->pairing_failure_count = 65535;
    auto result = pair(pairing_body("phone-1", wrong_code(core->pairing_code)), "192.0.2.1:1");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().error_code, "pairing_credentials_invalidated");
    EXPECT_TRUE(core->pairing_locked);
}

TEST_F(PairingTest, ASecondPhoneIsRefusedWhileOneIsPaired) {
    pair_phone("phone-1");
    const std::string code = core->pairing_code;
    // The copy is taken after the first pairing, so it shows that the refusal writes nothing at
    // all.
    const auto before = persisted_state(root());
    expect_error(pair(pairing_body("phone-2", code)), 400,
                 "this backup directory is already bound to another iOS device", "backup_space_already_bound");
    // The refusal neither spends the code nor counts as a wrong guess, and the same code pairs
    // phone-2 at the end.
    EXPECT_EQ(core->pairing_code, code);
    EXPECT_EQ(core->pairing_failure_count, 0);
    EXPECT_EQ(persisted_state(root()), before);
    // The desktop's own record never binds the space.
    core->devices.erase("phone-1");
    ASSERT_TRUE(pairing::authorize_desktop_session(*core));
    EXPECT_TRUE(pair(pairing_body("phone-2", code)));
}

TEST_F(PairingTest, AfterTheDesktopsRefreshANewPhoneReplacesThePairedOne) {
    const std::string old_token = pair_phone("phone-old", "Old iPhone");
    // The earlier name is there to show that the replacement carries over the whole list and then
    // adds the old phone's own name.
    core->devices.at("phone-old").previous_device_names = {"First iPhone"};
    core->uploads.emplace("upload-1", upload("upload-1", "phone-old"));
    NativeCleanupEvent event;
    event.cleanup_event_id = "cleanup-1";
    event.device_id = "phone-old";
    core->cleanup_events.push_back(event);
    // With the desktop's record present, the refresh still has to see exactly one phone to
    // replace.
    ASSERT_TRUE(pairing::authorize_desktop_session(*core));

    auto refreshed = pairing::refresh_pairing_credentials(*core);
    ASSERT_TRUE(refreshed) << refreshed.error();
    // The authorization names the phone that may be replaced; it does not allow just any further
    // phone.
    EXPECT_EQ(core->rebind_authorized_device_id, "phone-old");
    auto reply = pair(pairing_body("phone-new", core->pairing_code, "New iPhone"));
    ASSERT_TRUE(reply) << reply.error().message;

    EXPECT_FALSE(core->devices.contains("phone-old"));
    EXPECT_TRUE(core->devices.contains("desktop-ui"));
    // The replaced phone must lose all access: its record, token, replay record and activity go
    // together.
    EXPECT_EQ(authorize(old_token), std::nullopt);
    EXPECT_FALSE(core->recent_pairings.contains("phone-old"));
    EXPECT_FALSE(core->device_activity.contains("phone-old"));
    // The uploads and cleanup events move to the new id, so the history of the space stays with
    // the phone that now owns it.
    EXPECT_EQ(core->uploads.at("upload-1").device_id, "phone-new");
    EXPECT_EQ(core->uploads.at("upload-1").device_name, "Alice's iPhone") << "only the id moves";
    EXPECT_EQ(core->cleanup_events.at(0).device_id, "phone-new");
    EXPECT_EQ(core->devices.at("phone-new").previous_device_names,
              (std::vector<std::string>{"First iPhone", "Old iPhone"}));
    // The authorization is used up by the pairing. If it stayed, another phone could take the
    // place of the new one without a further refresh.
    EXPECT_FALSE(core->rebind_authorized_device_id);

    // The authorization served once: the old phone is now refused as bound.
    expect_error(pair(pairing_body("phone-old", core->pairing_code)), 400,
                 "this backup directory is already bound to another iOS device", "backup_space_already_bound");
}

TEST_F(PairingTest, ARefreshAuthorizesNothingWithTwoPhonesPaired) {
    pair_phone("phone-1");
    // The second phone goes in by hand, since a pairing would be refused. With two phones it is
    // not clear which one to replace, so the refresh names neither and the third is turned away.
    core->devices.emplace("phone-2", device("phone-2"));
    ASSERT_TRUE(pairing::refresh_pairing_credentials(*core));
    EXPECT_FALSE(core->rebind_authorized_device_id);
    expect_error(pair(pairing_body("phone-3", core->pairing_code)), 400,
                 "this backup directory is already bound to another iOS device", "backup_space_already_bound");
}

// A request whose body was refused by the secure random source: pairing answers 500 with the
// source's text and, for a draw of the code, drops the credentials.
TEST_F(PairingTest, SecureRandomFailuresAnswerInternalErrors) {
    const std::string code = core->pairing_code;
    {
        ScopedSecureRandomSource broken([](std::span<uint8_t>) { return false; });
        const auto before = persisted_state(root());
        // The code is right and still valid, so the only draw that fails is the one for the token.
        // The pairing stops there without touching memory or disk.
        expect_error(pair(pairing_body("phone-1", code)), 500, "system secure random source is unavailable",
                     std::nullopt);
        EXPECT_EQ(core->pairing_code, code) << "a failed token draw drops nothing";
        EXPECT_TRUE(core->devices.empty());
        EXPECT_EQ(persisted_state(root()), before);

        // Now the code has expired and has to be drawn before anything is compared. This failure
        // comes earlier and costs the credentials, unlike the one above.
        core->pairing_code_expires_at = 0;
        expect_error(pair(pairing_body("phone-1", code)), 500, "system secure random source is unavailable",
                     std::nullopt);
        EXPECT_TRUE(core->pairing_code.empty());
        EXPECT_TRUE(core->pairing_locked);
    }
    // The next request draws again and pairing works.
    expect_error(pair(pairing_body("phone-1", code)), 400, "invalid pairing code", "pairing_code_invalid");
    // The request failed only because its code was the old one. In answering it the receiver drew
    // a new code and lifted the lock.
    EXPECT_FALSE(core->pairing_locked);
    EXPECT_EQ(core->pairing_code.size(), 6u);
}

// Every write, sync, rename, open and folder creation of a pairing failed in turn: the answer
// is either the pairing or a 500, and after a 500 memory, the store and both index files are
// exactly as before.
TEST_F(PairingTest, AFailedSaveLeavesMemoryAndDiskAsTheyWere) {
    // The faults can reach the store's own file access only after this call, so it comes before
    // the loop.
    sqlite::route_sqlite_io_through_fault_seam();
    // An upload and a resource that have nothing to do with the pairing are saved first, so that a
    // rollback has other records to keep intact.
    core->uploads.emplace("upload-1", upload("upload-1", "phone-old"));
    core->resources.insert_or_assign("r1", resource("r1"));
    ASSERT_TRUE(core->save());
    ASSERT_TRUE(pairing::authorize_desktop_session(*core));
    int failures = 0;
    for (const auto op : {sys::Op::write, sys::Op::sync, sys::Op::rename, sys::Op::open, sys::Op::mkdir}) {
        for (std::uint64_t nth = 1;; ++nth) {
            SCOPED_TRACE(::testing::Message() << "op " << static_cast<int>(op) << " call " << nth);
            // These three steps undo the pairing of an earlier pass in memory, and the save takes
            // it off the disk. Each pass thus starts without phone-1, its token or a stored reply.
            core->devices.erase("phone-1");
            std::erase_if(core->token_hashes, [](const auto& entry) { return entry.second == "phone-1"; });
            core->recent_pairings.clear();
            ASSERT_TRUE(core->save());
            const auto disk_before = persisted_state(root());
            // Both snapshots are taken after the save and outside the fault, so they describe the
            // state the failed pairing has to return to.
            const auto memory_before = core_memory(*core);
            HttpResult<nlohmann::json> result;
            bool fired = false;
            {
                sys::FaultScope fault(op, nth, EIO);
                result = pair(pairing_body("phone-1", core->pairing_code));
                fired = fault.fired();
            }
            // Some faults do not stop the pairing. Then the phone must be in the store as well as
            // in memory, because an answer of success promises that it was saved.
            if (result) {
                EXPECT_TRUE(core->devices.contains("phone-1"));
                EXPECT_NE(persisted_state(root()).base_payload.find("phone-1"), std::string::npos);
                // Success without a fired fault means the operation happens fewer than nth times,
                // so the next kind of operation is tried.
                if (!fired) break;
                continue;
            }
            ++failures;
            EXPECT_EQ(result.error().status, 500);
            EXPECT_EQ(core_memory(*core), memory_before);
            EXPECT_EQ(persisted_state(root()), disk_before);
        }
    }
    // At least six failures must have been seen, or the faults did not reach the save and the
    // checks above proved nothing.
    EXPECT_GT(failures, 5);
}

TEST(PairingSource, IsTheAddressWithoutThePort) {
    // The result is the key under which failures are counted, so different spellings of one
    // address must agree: IPv6 is shortened and put in lower case, and its zone is dropped. Text
    // that is not an address with a valid port is kept whole, such as port 99999, which is above
    // 65535, or an IPv6 address without brackets. Blank peers share the key "unknown".
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"127.0.0.1:52114", "127.0.0.1"},
        {"  192.0.2.7:1 ", "192.0.2.7"},
        {"[::1]:52114", "::1"},
        {"[2001:DB8:0:0::1]:80", "2001:db8::1"},
        {"[fe80::1%2]:52114", "fe80::1"},
        {"127.0.0.1", "127.0.0.1"},
        {"127.0.0.1:99999", "127.0.0.1:99999"},
        {"::1:80", "::1:80"},
        {"[::1]", "[::1]"},
        {"peer", "peer"},
        {"  ", "unknown"},
        {"", "unknown"},
    };
    for (const auto& [peer, source] : cases) EXPECT_EQ(pairing::pairing_source(peer), source) << peer;
}

}  // namespace
}  // namespace kestrova::native_receiver::testing
