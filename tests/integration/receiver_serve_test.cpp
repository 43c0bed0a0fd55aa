// `kestrova-receiver serve` checked from outside, on loopback only: GET /health over TLS and
// over the control listener, the 503 of a removed backup folder, the certificate as
// `openssl s_client` sees it, the key file across restarts, curl's keep-alive, and a stop that
// ends every connection.

#include <sys/stat.h>

#include <chrono>
#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "integration/serve_process.hpp"
#include "native_receiver/records/receiver_document.hpp"
#include "native_receiver/store/receiver_document_store.hpp"
#include "native_receiver/store/receiver_paths.hpp"
#include "native_receiver/server/tls_identity.hpp"
#include "support/loopback_client.hpp"
#include "support/scratch_folder.hpp"

namespace kestrova::native_receiver {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kestrova::testing::CommandRun;
using kestrova::testing::LoopbackClient;
using kestrova::testing::ScratchFolder;
using kestrova::testing::ServeProcess;
using kestrova::testing::run_command;

// Starts real receiver processes on scratch folders and speaks to them as a phone, the desktop,
// curl and openssl would. start() returns once the receiver has printed its ready line, and the
// tests take ports, URLs and the key fingerprint from that line. Requests then go over TLS to the
// public port or in plain HTTP to the control port, while certificate_from() turns openssl's
// output into fields to compare. Log checks come after stop(), when the process has ended and
// writes no more.
constexpr std::string_view HEALTH_BODY = "{\n  \"service\": \"kestrova-native-receiver\",\n  \"status\": \"ok\"\n}";
// Compared whole, like the health body, so the indentation, the key order and the lack of a final
// newline are all part of the expected answer.
constexpr std::string_view UNAVAILABLE_BODY =
    "{\n  \"error\": \"The backup folder is unavailable. Connect the original drive or choose another folder.\",\n"
    "  \"error_code\": \"backup_storage_unavailable\"\n}";

// Gives each test its own backup folder and its own data home, where the receiver keeps its TLS
// key, so receivers of different tests share neither a folder lock nor a key.
class ReceiverServe : public ::testing::Test {
protected:
    void SetUp() override {
        backup_root = scratch / "space";
        data_home = scratch / "data";
        // Only the backup folder is created; the data home is left for the receiver to make.
        fs::create_directories(backup_root);
    }
    // Port 0 lets the system pick a free port, so tests can run side by side. Arguments passed
    // here replace the default ones entirely, so a caller that adds an option must repeat --port 0
    // unless it wants the preferred port.
    std::unique_ptr<ServeProcess> start(std::vector<std::string> extra = {"--port", "0"}) {
        auto process = std::make_unique<ServeProcess>(backup_root, data_home, scratch / "serve.err", std::move(extra));
        // Not fatal, because this function returns a value. Callers assert started() themselves
        // before asking for a port, since the ready line's fields are missing otherwise.
        EXPECT_TRUE(process->started()) << kestrova::testing::read_text(scratch / "serve.err");
        return process;
    }
    std::string receiver_log() { return kestrova::testing::read_text(backup_root / ".kestrova" / "logs" / "receiver.log"); }

    // Owned by the fixture, so it outlives the process objects local to a test body. Their
    // destructors kill a receiver that a failed assertion left running.
    ScratchFolder scratch;
    fs::path backup_root;
    fs::path data_home;
};

TEST_F(ReceiverServe, HealthOverBothListenersAndKeepAliveTls) {
    auto serve = start();
    ASSERT_TRUE(serve->started());

    // curl as the phone: two requests over one kept-alive TLS connection.
    const CommandRun curl = run_command(
        fmt::format("curl -sk --http1.1 https://127.0.0.1:{0}/health -w '\\n%{{num_connects}}\\n' "
                    "https://127.0.0.1:{0}/health -w '\\n%{{num_connects}}\\n'",
                    serve->port()),
        scratch.path());
    ASSERT_EQ(curl.exit_code, 0) << curl.err;
    // num_connects counts the connections opened for each transfer: 1 for the first and 0 for the
    // second, which therefore reused it. The newline before each count comes from the -w format,
    // as the body has none.
    EXPECT_EQ(curl.out, fmt::format("{0}\n1\n{0}\n0\n", HEALTH_BODY));

    // The desktop's side: plain HTTP on 127.0.0.1.
    LoopbackClient control(serve->control_port(), LoopbackClient::Mode::Plain);
    ASSERT_TRUE(control.send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    const auto answer = control.receive_answer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, HEALTH_BODY);
    // The request did not ask for this; an HTTP/1.1 connection stays open by default.
    EXPECT_EQ(answer->header("Connection"), "keep-alive");

    // Stopped before the log is read, so the file is complete when it is searched.
    ASSERT_EQ(serve->stop(), 0);
    // The IPv4 peer of the dual-stack public listener is written as a dotted address; both of
    // curl's requests came over one connection.
    const std::string log = receiver_log();
    EXPECT_TRUE(std::regex_search(log, std::regex(R"(http_request peer=127\.0\.0\.1:\d+ request_count=2 method=GET)")))
        << log;
    // This is the prefix an IPv4 address carries when it is written in its IPv6-mapped form.
    EXPECT_EQ(log.find("::ffff:"), std::string::npos);
    EXPECT_NE(log.find("tls_handshake_succeeded"), std::string::npos);
}

TEST_F(ReceiverServe, RemovedBackupFolderAnswersUnavailableOnBothListeners) {
    auto serve = start();
    ASSERT_TRUE(serve->started());
    // The receiver may still be writing into the folder (its store's -wal and -shm files come
    // and go): remove until nothing is left.
    for (int attempt = 0; attempt < 50 && fs::exists(backup_root); ++attempt) {
        // Errors are dropped because files may appear or vanish during the walk. The loop
        // condition decides whether another pass is needed, up to 50 of them.
        std::error_code ignored;
        fs::remove_all(backup_root, ignored);
    }
    ASSERT_FALSE(fs::exists(backup_root));

    // Both clients connect after the folder has gone, so the listeners must keep accepting without
    // it and answer with an error instead of closing.
    LoopbackClient phone(serve->port(), LoopbackClient::Mode::Tls);
    LoopbackClient desktop(serve->control_port(), LoopbackClient::Mode::Plain);
    for (LoopbackClient* client : {&phone, &desktop}) {
        ASSERT_TRUE(client->send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
        const auto answer = client->receive_answer();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 503);
        EXPECT_EQ(answer->reason, "Service Unavailable");
        EXPECT_EQ(answer->body, UNAVAILABLE_BODY);
    }
    // Losing the folder must not turn an ordinary stop into a failure.
    EXPECT_EQ(serve->stop(), 0);
}

// Other tests get 200 from the same path without an Authorization header. A token that is
// presented is checked all the same, and an unknown one is refused rather than ignored.
TEST_F(ReceiverServe, UnknownTokenIsRefused) {
    auto serve = start();
    ASSERT_TRUE(serve->started());
    LoopbackClient phone(serve->port(), LoopbackClient::Mode::Tls);
    // The body is not looked at: a malformed one changes nothing.
    ASSERT_TRUE(phone.send("GET /health HTTP/1.1\r\nAuthorization: Bearer ks2-unknown\r\nContent-Length: 1\r\n\r\n{"));
    const auto answer = phone.receive_answer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 401);
    EXPECT_EQ(answer->body, "{\n  \"error\": \"authorization token is required\"\n}");
    EXPECT_EQ(serve->stop(), 0);
}

// Holds copies of what the tests compare, so nothing in it points into the OpenSSL object, which
// is freed before this is returned.
struct Certificate {
    std::string subject_cn;
    std::string issuer_cn;
    std::vector<std::string> alt_names;  // "IP:…" or "DNS:…"
    std::string fingerprint;
    // OpenSSL's flag bits. A certificate without the extension reports all bits set, so comparing
    // with one exact flag also catches a missing extension.
    std::uint32_t key_usage = 0;
    std::uint32_t extended_key_usage = 0;
    int not_before_days_ago = 0;
    int valid_days = 0;
};

std::string common_name(const X509_NAME* name) {
    // Zeroed first, so a name without a common name gives an empty string.
    char text[256] = {};
    X509_NAME_get_text_by_NID(const_cast<X509_NAME*>(name), NID_commonName, text, sizeof text);
    return text;
}

// The certificate in `openssl s_client -showcerts` output.
std::optional<Certificate> certificate_from(const std::string& s_client_output) {
    // Takes the first certificate in the output, which is the server's own, as s_client lists the
    // chain starting from it.
    const auto begin = s_client_output.find("-----BEGIN CERTIFICATE-----");
    const auto end = s_client_output.find("-----END CERTIFICATE-----");
    if (begin == std::string::npos || end == std::string::npos) return std::nullopt;
    // The end marker is 25 characters long, and the PEM reader needs it, so the cut runs to just
    // behind it.
    const std::string pem = s_client_output.substr(begin, end - begin + 25);
    // The BIO reads straight from pem without copying, so pem has to live until the BIO is freed.
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* x509 = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (x509 == nullptr) return std::nullopt;
    Certificate cert;
    cert.subject_cn = common_name(X509_get_subject_name(x509));
    cert.issuer_cn = common_name(X509_get_issuer_name(x509));
    // The suffix makes the comparison of the common name fail when the subject holds further
    // fields, so one check covers both.
    if (X509_NAME_entry_count(X509_get_subject_name(x509)) != 1) cert.subject_cn += " (and more)";
    // Null when the extension is absent, which the loop checks for. Otherwise the list belongs to
    // this function and is freed below.
    auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x509, NID_subject_alt_name, nullptr, nullptr));
    for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names); ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
        if (name->type == GEN_DNS) {
            // Built from pointer and length, since an ASN.1 string carries its own length and need
            // not end in a zero byte.
            cert.alt_names.push_back("DNS:" + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(name->d.dNSName)),
                                                      static_cast<std::size_t>(ASN1_STRING_length(name->d.dNSName))));
        } else if (name->type == GEN_IPADD) {
            char text[64] = {};
            const int length = ASN1_STRING_length(name->d.iPAddress);
            // The address is stored as raw bytes in network order, so its length tells the family:
            // 4 bytes for IPv4, 16 for IPv6.
            inet_ntop(length == 4 ? AF_INET : AF_INET6, ASN1_STRING_get0_data(name->d.iPAddress), text, sizeof text);
            cert.alt_names.push_back("IP:" + std::string(text));
        }
    }
    GENERAL_NAMES_free(names);
    // Computed from the key inside the certificate, so comparing it with the ready line ties the
    // announced fingerprint to what a client is really shown. If it fails, the empty string cannot
    // equal a 64-digit fingerprint.
    cert.fingerprint = tls_key_fingerprint(*X509_get0_pubkey(x509)).value_or("");
    cert.key_usage = X509_get_key_usage(x509);
    cert.extended_key_usage = X509_get_extended_key_usage(x509);
    int days = 0;
    int seconds = 0;
    // A null end time means now, so a start in the past gives a positive number of whole days.
    ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(x509), nullptr);
    cert.not_before_days_ago = days;
    ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(x509), X509_get0_notAfter(x509));
    cert.valid_days = days;
    // Freed last, because the names, the public key and the times read above are borrowed from it.
    X509_free(x509);
    return cert;
}

TEST_F(ReceiverServe, CertificateSeenByOpensslAndTheKeyKeptAcrossStarts) {
    // A receiver that has been saved before: its id, and so its key file, is the same at every
    // start.
    NativeReceiverPersist document;
    document.receiver_id = "receiver-00112233445566778899aabbccddeeff";
    const auto text = write_json(document);
    ASSERT_TRUE(text) << text.error();
    // Must be saved before the first start, so that both starts load this id.
    ASSERT_TRUE(write_receiver_database_payload(receiver_store_path(backup_root), *text));

    std::string first_fingerprint;
    {
        // A private IPv4 base URL: the certificate names the address (and the computer's .local
        // name when it has one); the listener still answers on loopback.
        auto serve = start({"--port", "0", "--host", "192.168.1.20"});
        ASSERT_TRUE(serve->started());
        first_fingerprint = serve->fingerprint();
        EXPECT_EQ(first_fingerprint.size(), 64u);
        // Both protocol versions must present the same certificate, so every check below runs once
        // for each.
        for (const std::string version : {"-tls1_2", "-tls1_3"}) {
            const CommandRun s_client = run_command(
                fmt::format("openssl s_client -connect 127.0.0.1:{} {} -showcerts", serve->port(), version),
                scratch.path());
            // run_command gives s_client an empty standard input, so it ends by itself after the
            // handshake.
            ASSERT_EQ(s_client.exit_code, 0) << version << s_client.err;
            const auto cert = certificate_from(s_client.out);
            ASSERT_TRUE(cert) << s_client.out;
            EXPECT_EQ(cert->subject_cn, "Kestrova Desktop");
            EXPECT_EQ(cert->issuer_cn, "Kestrova Desktop");
            ASSERT_FALSE(cert->alt_names.empty());
            EXPECT_EQ(cert->alt_names[0], "IP:192.168.1.20");
            EXPECT_LE(cert->alt_names.size(), 2u);
            if (cert->alt_names.size() == 2) {
                EXPECT_TRUE(cert->alt_names[1].starts_with("DNS:") && cert->alt_names[1].ends_with(".local"))
                    << cert->alt_names[1];
            }
            EXPECT_EQ(cert->fingerprint, first_fingerprint);
            EXPECT_EQ(cert->key_usage, static_cast<std::uint32_t>(KU_DIGITAL_SIGNATURE));
            EXPECT_EQ(cert->extended_key_usage, static_cast<std::uint32_t>(XKU_SSL_SERVER));
            // The start is set one day back, which tolerates a client whose clock runs behind. Of
            // the 366 days in total, 365 then lie ahead.
            EXPECT_EQ(cert->not_before_days_ago, 1);
            EXPECT_EQ(cert->valid_days, 366);
        }
        EXPECT_EQ(serve->stop(), 0);
    }

    const fs::path tls_folder = data_home / "Kestrova" / "tls";
    std::vector<fs::path> keys;
    for (const auto& entry : fs::directory_iterator(tls_folder)) keys.push_back(entry.path());
    // One key file after two handshakes: the key belongs to the receiver and not to a connection.
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_TRUE(std::regex_match(keys[0].filename().string(), std::regex("[0-9a-f]{64}\\.p256\\.pk8")));
    struct stat info {};
    ASSERT_EQ(::stat(keys[0].c_str(), &info), 0);
    // The mask drops the file type but keeps the setuid, setgid and sticky bits, so those must be
    // clear as well.
    EXPECT_EQ(info.st_mode & 07777, 0600u);

    // A second start reads the same key: same fingerprint, for another host too. A key file
    // whose permissions were widened is set back to 0600.
    fs::permissions(keys[0], fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                 fs::perms::others_read);
    auto again = start();
    ASSERT_TRUE(again->started());
    EXPECT_EQ(again->fingerprint(), first_fingerprint);
    const CommandRun s_client =
        run_command(fmt::format("openssl s_client -connect 127.0.0.1:{} -showcerts", again->port()), scratch.path());
    const auto cert = certificate_from(s_client.out);
    ASSERT_TRUE(cert) << s_client.out << s_client.err;
    // Started without --host, so the certificate names loopback alone. The names follow the host
    // of each start while the key stays the same.
    EXPECT_EQ(cert->alt_names, std::vector<std::string>{"IP:127.0.0.1"});
    EXPECT_EQ(cert->fingerprint, first_fingerprint);
    // Read again after the start, because info still holds the mode from before the permissions
    // were widened to 0644.
    ASSERT_EQ(::stat(keys[0].c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(again->stop(), 0);
}

TEST_F(ReceiverServe, StopEndsEveryConnectionAndTheProcess) {
    auto serve = start();
    ASSERT_TRUE(serve->started());
    std::vector<std::unique_ptr<LoopbackClient>> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(std::make_unique<LoopbackClient>(serve->port(), LoopbackClient::Mode::Tls));
        ASSERT_TRUE(clients.back()->send("GET /health HTTP/1.1\r\n\r\n"));
        // Waiting for the answer proves that the server has taken this connection and that it now
        // sits idle between requests.
        ASSERT_TRUE(clients.back()->receive_answer());
    }
    clients.push_back(std::make_unique<LoopbackClient>(serve->control_port(), LoopbackClient::Mode::Plain));
    ASSERT_TRUE(clients.back()->send("GET /health HTTP/1.1\r\n"));  // inside its headers

    const auto started = std::chrono::steady_clock::now();
    // The wait allows 5 seconds but the next check only 3, so a slow stop fails on its duration
    // instead of ending as a missing exit code. The unfinished request must not hold the stop
    // back.
    EXPECT_EQ(serve->stop(5s), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    for (auto& client : clients) EXPECT_TRUE(client->closed_by_server(2s));
}

TEST_F(ReceiverServe, ReadyLineDescribesTheRunningReceiver) {
    // --print-desktop-token is what makes the desktop_token read below part of the ready line.
    auto serve = start({"--port", "0", "--space-name", "Holiday", "--print-desktop-token"});
    ASSERT_TRUE(serve->started());
    const nlohmann::json& ready = serve->ready;
    EXPECT_EQ(ready["receiver_url"], fmt::format("https://127.0.0.1:{}", serve->port()));
    EXPECT_TRUE(std::regex_match(ready["control_url"].get<std::string>(), std::regex(R"(http://127\.0\.0\.1:\d+)")));
    EXPECT_TRUE(std::regex_match(ready["tls_public_key_sha256"].get<std::string>(), std::regex("[0-9a-f]{64}")));
    EXPECT_TRUE(std::regex_match(ready["pairing_code"].get<std::string>(), std::regex("[0-9]{6}")));
    EXPECT_TRUE(ready["receiver_id"].get<std::string>().starts_with("receiver"));
    const std::string token = ready["desktop_token"].get<std::string>();

    // The desktop's token opens the desktop's pairing view on the control port.
    LoopbackClient desktop(serve->control_port(), LoopbackClient::Mode::Plain);
    ASSERT_TRUE(desktop.send(
        fmt::format("GET /api/v1/pairing HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\n\r\n", token)));
    const auto answer = desktop.receive_answer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    const auto payload = nlohmann::json::parse(answer->body);
    // The code in the ready line and the one served on request must agree, as the user may see
    // either.
    EXPECT_EQ(payload["pairing_code"], ready["pairing_code"]);
    EXPECT_EQ(payload["discovery_mode"], "desktop");
    EXPECT_EQ(serve->stop(), 0);
    EXPECT_NE(receiver_log().find(fmt::format("receiver started protocol=2 tls_port={} backup_root={} backup_space=Holiday",
                                              serve->port(), backup_root.string())),
              std::string::npos);
}

TEST_F(ReceiverServe, TakenPreferredPortFallsBackToTheLowestFreeOne) {
    // Hold 8765 ourselves: another test's receiver may hold it now and free it at any moment,
    // which would hand it to the receiver under test.
    const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Bound to all IPv4 addresses, so the port is taken whichever address the receiver tries.
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(8765);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Another receiver may hold the port for a while, so binding is retried every 50 milliseconds.
    // After 20 seconds the test is skipped, since the situation it needs cannot be set up.
    while (::bind(holder, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::close(holder);
            GTEST_SKIP() << "port 8765 stays held by another program";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::listen(holder, 1);

    // The empty list leaves out --port, which is what makes the receiver try its preferred port
    // first.
    auto serve = start({});
    ASSERT_TRUE(serve->started());
    const std::uint16_t port = serve->port();
    // With 8765 held here, the answer has to lie between 8766 and 8795.
    EXPECT_GT(port, 8765);
    EXPECT_LE(port, 8795);
    EXPECT_EQ(serve->ready["receiver_url"], fmt::format("https://127.0.0.1:{}", port));
    // Which port of the range wins is the listener tests' matter: the desktop's tests start
    // receivers in this range in parallel, so a port below may have been freed meanwhile.
    LoopbackClient phone(port, LoopbackClient::Mode::Tls);
    ASSERT_TRUE(phone.send("GET /health HTTP/1.1\r\n\r\n"));
    const auto answer = phone.receive_answer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(serve->stop(), 0);
    ::close(holder);
}

TEST_F(ReceiverServe, ASecondProcessOnTheFolderIsRefusedByTheLock) {
    auto first = start();
    ASSERT_TRUE(first->started());
    // Constructed directly because start() would record the expected failure as an error. It asks
    // for any free port, so a port clash cannot be the reason for the refusal, and it has an error
    // file of its own.
    ServeProcess second(backup_root, data_home, scratch / "second.err");
    EXPECT_FALSE(second.started());
    // The process has already ended by itself. stop() then only collects its status, and the 1 is
    // the program's own exit code, not the result of the signal.
    EXPECT_EQ(second.stop(), 1);
    EXPECT_EQ(kestrova::testing::read_text(scratch / "second.err"),
              "another receiver is already using this backup folder\n");

    // The first still serves; once it has stopped, the folder is free at once.
    LoopbackClient phone(first->port(), LoopbackClient::Mode::Tls);
    ASSERT_TRUE(phone.send("GET /health HTTP/1.1\r\n\r\n"));
    ASSERT_TRUE(phone.receive_answer());
    EXPECT_EQ(first->stop(), 0);
    // Started right after the first has exited and without any retry, so a lock left behind would
    // show here.
    auto third = start();
    EXPECT_TRUE(third->started());
    EXPECT_EQ(third->stop(), 0);
}

TEST_F(ReceiverServe, StartFailureIsReported) {
    // The temporary stream closes at the end of this statement, so the file is on disk before the
    // receiver looks at it.
    std::ofstream(scratch / "not-a-folder") << "x";
    backup_root = scratch / "not-a-folder";
    ServeProcess serve(backup_root, data_home, scratch / "serve.err");
    EXPECT_FALSE(serve.started());
    // 1 rather than 127, the code the child uses when the program cannot be run, so it was the
    // receiver itself that refused.
    EXPECT_EQ(serve.stop(), 1);
    EXPECT_FALSE(kestrova::testing::read_text(scratch / "serve.err").empty());
}

}  // namespace
}  // namespace kestrova::native_receiver
