// Pairing and revocation through the receiver's public TLS listener and its route table, with a
// client acting as the phone (from 127.0.0.1, ::1 and, for a third source, 127.0.0.2) and the
// desktop's own session reading the code as the desktop does.

#include <cerrno>
#include <regex>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "common/fault_injection.hpp"
#include "common/identifiers.hpp"
#include "native_receiver/routes/receiver_routes.hpp"
#include "native_receiver/server/listeners.hpp"
#include "native_receiver/server/tls_identity.hpp"
#include "pairing_fixtures.hpp"
#include "support/loopback_client.hpp"

namespace kestrova::native_receiver::testing {
namespace {

namespace fs = std::filesystem;
using kestrova::testing::HttpAnswer;
using kestrova::testing::LoopbackClient;

// The content headers appear only with a body, and the length counts bytes, so "{}" gives
// Content-Length: 2. Without a token the Authorization header is left out.
std::string request_text(std::string_view method, std::string_view target, std::string_view body = {},
                         std::optional<std::string_view> token = std::nullopt) {
    std::string head = fmt::format("{} {} HTTP/1.1\r\nHost: receiver\r\n", method, target);
    if (token) head += fmt::format("Authorization: Bearer {}\r\n", *token);
    if (!body.empty()) head += fmt::format("Content-Type: application/json\r\nContent-Length: {}\r\n", body.size());
    return head + "\r\n" + std::string(body);
}

// One request over TLS from a loopback source address of the test's choice (to 127.0.0.1).
std::optional<HttpAnswer> request_from_ipv4(std::string_view source, std::uint16_t port, const std::string& request) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, std::string(source).c_str(), &local.sin_addr);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    remote.sin_port = htons(port);
    // Stays empty when the bind, connect, handshake, write or a read fails before a whole answer
    // has arrived, so the caller must test it before dereferencing.
    std::optional<HttpAnswer> answer;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0 &&
        ::connect(fd, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) == 0) {
        SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
        SSL* ssl = SSL_new(ctx);
        // SSL_set_fd wraps the descriptor without taking it over, so SSL_free leaves it open and
        // the close at the end of the function is still needed.
        SSL_set_fd(ssl, fd);
        std::size_t written = 0;
        if (SSL_connect(ssl) == 1 && SSL_write_ex(ssl, request.data(), request.size(), &written) == 1) {
            std::string bytes;
            char buffer[16384];
            // The buffer is tried before each read, since an answer may need several reads. The
            // first complete one ends the loop, so there is no wait for the server to close the
            // connection.
            for (;;) {
                auto answers = kestrova::testing::take_answers(bytes);
                if (!answers.empty()) {
                    answer = std::move(answers.front());
                    break;
                }
                std::size_t n = 0;
                if (SSL_read_ex(ssl, buffer, sizeof buffer, &n) != 1) break;
                bytes.append(buffer, n);
            }
            SSL_shutdown(ssl);
        }
        // Failed OpenSSL calls leave entries in this thread's error queue, which SSL_get_error
        // consults, so they are dropped before another TLS client runs on the thread.
        ERR_clear_error();
        SSL_free(ssl);
        SSL_CTX_free(ctx);
    }
    ::close(fd);
    return answer;
}

// Runs a receiver on a free port for one test. GoogleTest builds a new fixture for each test, so
// failure counts, locks and paired phones don't carry over. Requests go through the listener,
// while with_core reaches the same core directly.
class PairingOverTls : public ::testing::Test {
protected:
    // The order matters: the identity needs the loaded receiver id, and the fingerprint and
    // desktop session go into the core while this thread still has it to itself. The accept thread
    // starts last, when everything it uses exists.
    void SetUp() override {
        auto loaded = load_core(folder.path(), "Studio Mac", "Family Photos");
        ASSERT_TRUE(loaded) << loaded.error();
        auto identity = load_or_create_tls_identity(folder / "tls", loaded->receiver_id, "127.0.0.1", {});
        ASSERT_TRUE(identity) << identity.error();
        loaded->tls_public_key_sha256 = identity->fingerprint;
        auto session = pairing::authorize_desktop_session(*loaded);
        ASSERT_TRUE(session) << session.error();
        desktop_token = session->token;
        core = share_core(std::move(*loaded));

        // Port 0 lets the kernel choose a free port; the number is read back before the listener
        // is moved away.
        auto listener = bind_public_listener(0, std::nullopt);
        ASSERT_TRUE(listener) << listener.error();
        ASSERT_TRUE(configure_public_listener(listener->get()));
        port = local_port(listener->get()).value();
        auto tls_config = std::make_shared<TlsConfigurationLock>(identity->server_config);
        loop = std::thread(tls_accept_loop, std::move(*listener), receiver_connection_services(core), stop, tls_config,
                           AcceptLoopOptions{});
    }
    void TearDown() override {
        // A failed ASSERT in SetUp still leads here, possibly before the thread was started, and
        // there is then nothing to stop.
        if (!loop.joinable()) return;
        stop->store(true);
        // With the flag already set, this throwaway connection gives a waiting accept something to
        // return with. The join can't be skipped: destroying a joinable std::thread ends the
        // process.
        if (const int fd = kestrova::testing::connect_loopback(port); fd >= 0) ::close(fd);
        loop.join();
    }

    // ASSERT macros don't work in a function that returns a value, so failures are recorded with
    // EXPECT and the caller carries on with a default HttpAnswer.
    HttpAnswer send(const std::string& request, bool ipv6 = false) {
        LoopbackClient client(port, LoopbackClient::Mode::Tls, ipv6);
        EXPECT_TRUE(client.connected());
        EXPECT_TRUE(client.send(request));
        auto answer = client.receive_answer();
        EXPECT_TRUE(answer) << "no answer to " << request;
        return answer.value_or(HttpAnswer{});
    }
    HttpAnswer pair(const nlohmann::json& body, bool ipv6 = false) {
        return send(request_text("POST", "/api/v1/pair", body.dump()), ipv6);
    }
    // The code as the desktop reads it.
    std::string current_code() {
        const auto answer = send(request_text("GET", "/api/v1/pairing", {}, desktop_token));
        EXPECT_EQ(answer.status, 200) << answer.body;
        return nlohmann::json::parse(answer.body).at("pairing_code");
    }
    template <class F>
    auto with_core(F&& f) {
        // The lock lasts until f has returned, so f should not send a request that needs the core.
        // The result is returned by value, which lets callers keep a copy after the lock is gone.
        auto held = core->lock();
        EXPECT_TRUE(held);
        return f(**held);
    }

    // Declared first and therefore destroyed last, after the core that was loaded from it.
    kestrova::testing::ScratchFolder folder;
    SharedCore core;
    std::string desktop_token;
    std::uint16_t port = 0;
    StopFlag stop = std::make_shared<std::atomic<bool>>(false);
    std::thread loop;
};

// Passing no code is itself a check: the answer must then carry no error code at all.
void expect_refusal(const HttpAnswer& answer, int status, std::string_view message,
                    std::optional<std::string_view> code) {
    EXPECT_EQ(answer.status, status) << answer.body;
    EXPECT_EQ(answer.error(), message);
    EXPECT_EQ(answer.error_code(), code ? std::optional<std::string>(std::string(*code)) : std::nullopt);
}

TEST_F(PairingOverTls, APhonePairsAndARetryGetsTheSameAnswer) {
    const auto body = pairing_body("phone-1", current_code());
    const auto first = pair(body);
    ASSERT_EQ(first.status, 200) << first.body;
    EXPECT_EQ(first.header("Content-Type"), "application/json; charset=utf-8");
    const auto reply = nlohmann::json::parse(first.body);
    const std::string token = reply.at("auth_token");
    EXPECT_TRUE(std::regex_match(token, std::regex("ks2-[A-Za-z0-9_-]{43}"))) << token;
    EXPECT_EQ(reply.at("tls_public_key_sha256"), with_core([](auto& c) { return c.tls_public_key_sha256; }));

    // The phone lost the answer and sends the same request again, this time over IPv6.
    const auto retry = pair(body, /*ipv6=*/true);
    EXPECT_EQ(retry.status, 200);
    // Equal bodies mean equal tokens, so the phone can use either answer. The checks below show
    // that the repeat isn't counted as a failure.
    EXPECT_EQ(retry.body, first.body);
    with_core([](auto& c) {
        EXPECT_EQ(c.pairing_failure_count, 0);
        EXPECT_TRUE(c.pairing_failures_by_source.empty());
    });

    const auto listed = send(request_text("GET", "/api/v1/devices", {}, token));
    ASSERT_EQ(listed.status, 200) << listed.body;
    EXPECT_EQ(nlohmann::json::parse(listed.body).at("devices").size(), 2u);

    // Only hashes reach the store and devices.json; the report shows the phone.
    const auto state = persisted_state(folder.path());
    EXPECT_NE(state.base_payload.find(token_hash(token)), std::string::npos);
    for (const auto& text : {state.base_payload, *state.devices_json, *state.device_infos_md}) {
        // The search leaves off the 4-character prefix, so a token stored without it would be
        // found too.
        EXPECT_EQ(text.find(token.substr(4)), std::string::npos);
        EXPECT_EQ(text.find(desktop_token.substr(4)), std::string::npos);
    }
    const auto stored_hashes = nlohmann::json::parse(state.base_payload).at("token_hashes");
    EXPECT_EQ(stored_hashes, nlohmann::json({{token_hash(token), "phone-1"}})) << "the desktop's hash is not stored";
    EXPECT_NE(state.devices_json->find("\"client_device_id\": \"phone-1\""), std::string::npos);
    EXPECT_NE(state.device_infos_md->find("| Family Photos | Alice's iPhone | iPhone | iOS 18.1 |"),
              std::string::npos);
}

TEST_F(PairingOverTls, WrongCodesAreLimitedPerSourceAndInTotal) {
    const std::string code = current_code();
    // The guess must differ from the real code, which could itself be 000000.
    const std::string wrong = code == "000000" ? "111111" : "000000";
    for (int attempt = 1; attempt <= 5; ++attempt) {
        const auto answer = pair(pairing_body("phone-1", wrong));
        if (attempt < 5) {
            expect_refusal(answer, 400, "invalid pairing code", "pairing_code_invalid");
        } else {
            expect_refusal(answer, 429, "too many pairing attempts; refresh the pairing code on Kestrova Desktop",
                           "pairing_rate_limited");
        }
    }
    expect_refusal(pair(pairing_body("phone-1", code)), 429,
                   "too many pairing attempts; refresh the pairing code on Kestrova Desktop", "pairing_rate_limited");

    // ::1 is another source: 5 more wrong codes count, then 127.0.0.2 brings the total to 12.
    for (int attempt = 1; attempt <= 5; ++attempt) pair(pairing_body("phone-1", wrong), /*ipv6=*/true);
    const auto body = pairing_body("phone-1", wrong).dump();
    const auto eleventh = request_from_ipv4("127.0.0.2", port, request_text("POST", "/api/v1/pair", body));
    ASSERT_TRUE(eleventh) << "no answer from 127.0.0.2";
    expect_refusal(*eleventh, 400, "invalid pairing code", "pairing_code_invalid");
    const auto twelfth = request_from_ipv4("127.0.0.2", port, request_text("POST", "/api/v1/pair", body));
    ASSERT_TRUE(twelfth);
    expect_refusal(*twelfth, 429, "pairing code invalidated after too many attempts; refresh it on Kestrova Desktop",
                   "pairing_credentials_invalidated");

    // Locked, whatever the code and the source.
    const std::string next = current_code();
    EXPECT_NE(next, code);
    // ::1 has used up its own attempts too, but the message is that of the general lock, so the
    // lock takes precedence. Both share one error code; only the message tells them apart.
    expect_refusal(pair(pairing_body("phone-1", next), /*ipv6=*/true), 429,
                   "pairing is temporarily locked; refresh the pairing code on Kestrova Desktop",
                   "pairing_rate_limited");
}

TEST_F(PairingOverTls, AnotherSourceStillPairsWhileOneIsLimited) {
    const std::string code = current_code();
    const std::string wrong = code == "000000" ? "111111" : "000000";
    for (int attempt = 1; attempt <= 5; ++attempt) pair(pairing_body("phone-1", wrong));
    expect_refusal(pair(pairing_body("phone-1", code)), 429,
                   "too many pairing attempts; refresh the pairing code on Kestrova Desktop", "pairing_rate_limited");
    EXPECT_EQ(pair(pairing_body("phone-1", code), /*ipv6=*/true).status, 200);
}

TEST_F(PairingOverTls, OnePhonePerSpaceAndTheDesktopsIdIsReserved) {
    ASSERT_EQ(pair(pairing_body("phone-1", current_code())).status, 200);
    expect_refusal(pair(pairing_body("phone-2", current_code())), 400,
                   "this backup directory is already bound to another iOS device", "backup_space_already_bound");
    // The comparison ignores case. The space is already bound to phone-1 by now, so getting the
    // reserved-id error also shows that this check comes before the binding check.
    for (const auto* id : {"desktop-ui", "DESKTOP-UI", "Desktop-Ui"}) {
        expect_refusal(pair(pairing_body(id, current_code())), 400,
                       "client device id is reserved for the local Desktop session", "client_device_id_reserved");
    }
    // The JSON breaks off after the colon while Content-Length matches the bytes sent, so the
    // request is complete as HTTP and only its content is refused.
    const auto malformed = send(request_text("POST", "/api/v1/pair", "{\"client_device_id\":"));
    EXPECT_EQ(malformed.status, 400);
    EXPECT_TRUE(malformed.error().starts_with("invalid JSON: ")) << malformed.error();
}

TEST_F(PairingOverTls, ARevokedPhoneIsRefusedEverywhereAndItsUnfinishedUploadsGo) {
    const auto reply = nlohmann::json::parse(pair(pairing_body("phone-1", current_code())).body);
    const std::string token = reply.at("auth_token");
    const fs::path staging = with_core([](auto& c) { return c.transfer_cache_directory; });
    with_core([&](NativeReceiverCore& c) {
        c.uploads.emplace("u1", upload("u1", "phone-1"));
        auto done = resource("done", "u1");
        done.status = "verified";
        c.resources.insert_or_assign("done", done);
        auto partial = resource("partial", "u1");
        partial.temp_path = (staging / "u1" / "partial").string();
        c.resources.insert_or_assign("partial", partial);
        c.rebuild_status_ledger();
        // A failed ASSERT in a lambda only leaves the lambda; the test body would go on.
        ASSERT_TRUE(c.save());
    });
    write_file(staging / "u1" / "partial", "half a photo");

    const auto refused = send(request_text("DELETE", "/api/v1/devices/desktop-ui", {}, token));
    expect_refusal(refused, 403, "only the local Desktop session can revoke another device", std::nullopt);

    // A phone may revoke itself with its own token; only other devices are off limits to it.
    const auto revoked = send(request_text("DELETE", "/api/v1/devices/phone-1", {}, token));
    ASSERT_EQ(revoked.status, 200) << revoked.body;
    EXPECT_EQ(nlohmann::json::parse(revoked.body),
              nlohmann::json::parse(R"({"client_device_id":"phone-1","revoked":true})"));

    for (const auto& [method, target] : {std::pair{"GET", "/health"}, std::pair{"GET", "/api/v1/devices"},
                                         std::pair{"DELETE", "/api/v1/devices/phone-1"}}) {
        expect_refusal(send(request_text(method, target, {}, token)), 401, "authorization token is required",
                       std::nullopt);
    }
    // The pairing route words its refusal differently: the same token is called invalid here, not
    // reported as required.
    expect_refusal(send(request_text("GET", "/api/v1/pairing", {}, token)), 401, "authorization token is invalid",
                   std::nullopt);

    with_core([](NativeReceiverCore& c) {
        EXPECT_TRUE(c.resources.contains("done"));
        EXPECT_FALSE(c.resources.contains("partial"));
        EXPECT_TRUE(c.uploads.contains("u1"));
    });
    EXPECT_FALSE(fs::exists(staging / "u1" / "partial"));
    EXPECT_EQ(persisted_state(folder.path()).devices_json->find("phone-1"), std::string::npos);
    EXPECT_EQ(pair(pairing_body("phone-2", current_code())).status, 200) << "the space is open again";
}

TEST_F(PairingOverTls, FailedSavesAnswer500AndLeaveTheFilesAsTheyWere) {
    const std::string code = current_code();
    auto before = persisted_state(folder.path());
    {
        // The first replacement of the save is devices.json's.
        sys::FaultScope fail_rename(sys::Op::rename, 1, EIO);
        const auto answer = pair(pairing_body("phone-1", code));
        EXPECT_EQ(answer.status, 500) << answer.body;
        EXPECT_NE(answer.error().find("Input/output error (os error 5)"), std::string::npos) << answer.error();
    }
    // The fault was lifted at the end of the block, so these reads and the retry below run
    // normally.
    EXPECT_EQ(persisted_state(folder.path()), before);
    EXPECT_EQ(current_code(), code) << "the code of before the change is back";

    const auto reply = nlohmann::json::parse(pair(pairing_body("phone-1", code)).body);
    const std::string token = reply.at("auth_token");
    before = persisted_state(folder.path());
    {
        sys::FaultScope fail_rename(sys::Op::rename, 1, EIO);
        EXPECT_EQ(send(request_text("DELETE", "/api/v1/devices/phone-1", {}, token)).status, 500);
    }
    EXPECT_EQ(persisted_state(folder.path()), before);
    // A token that still works shows that the change in memory was undone along with the files.
    EXPECT_EQ(send(request_text("GET", "/api/v1/devices", {}, token)).status, 200) << "the phone is still paired";
}

}  // namespace
}  // namespace kestrova::native_receiver::testing
