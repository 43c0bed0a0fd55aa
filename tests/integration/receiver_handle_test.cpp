// The receiver handle in this process, spoken to over loopback: start and status, reuse,
// restart on a changed setting, the folder lock, a new public address without a restart
// (connections made before keep their certificate), a refused thread, and a stop that leaves
// no thread of the receiver and frees the folder at once.

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "integration/phone_session.hpp"
#include "native_receiver/routes/receiver_routes.hpp"
#include "native_receiver/server/receiver_handle.hpp"
#include "native_receiver/server/tls_identity.hpp"
#include "support/file_mode.hpp"
#include "support/loopback_client.hpp"
#include "support/scratch_folder.hpp"

namespace kestrova::native_receiver {
namespace {

namespace fs = std::filesystem;
using kestrova::testing::LoopbackClient;
using kestrova::testing::ScratchFolder;
using Mode = LoopbackClient::Mode;

// Asks for no close, so under HTTP/1.1 the connection stays open and a test can send this again on
// the same client.
constexpr std::string_view HEALTH_REQUEST = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";

// Linux lists one directory per thread of the process here, the calling thread included, so only
// differences between two counts mean anything.
std::size_t thread_count() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task")) ++count;
    return count;
}

// A port nothing listens on right now (the system's choice, released again).
std::uint16_t free_port() {
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0 from the zeroed address, which makes bind choose one; getsockname then
    // reveals the number.
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin6_port);
}

// Whether no listener holds the port (address reuse on, as the receiver binds: connections the
// receiver closed may linger in TIME_WAIT).
bool port_is_free(std::uint16_t port) {
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // With IPV6_V6ONLY off the socket covers IPv4 as well, so a listener on either family makes
    // the bind below fail.
    const int off = 0;
    const int on = 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    address.sin6_port = htons(port);
    const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return bound;
}

// The subject alternative names of the certificate a TLS client was shown, as "IP:…"/"DNS:…".
std::vector<std::string> peer_alt_names(const LoopbackClient& client) {
    std::vector<std::string> out;
    // This call hands over a reference of its own, freed below together with the decoded names. A
    // client without a certificate gives an empty list, and so does a certificate without the
    // extension, since the loop checks for null.
    X509* cert = SSL_get1_peer_certificate(client.ssl());
    if (cert == nullptr) return out;
    auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names); ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
        // The length is passed explicitly because an ASN.1 string need not end at a zero byte.
        // Only IP entries of four bytes, IPv4, are listed; an IPv6 entry is skipped.
        if (name->type == GEN_DNS) {
            out.push_back("DNS:" + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(name->d.dNSName)),
                                               static_cast<std::size_t>(ASN1_STRING_length(name->d.dNSName))));
        } else if (name->type == GEN_IPADD && ASN1_STRING_length(name->d.iPAddress) == 4) {
            const unsigned char* ip = ASN1_STRING_get0_data(name->d.iPAddress);
            out.push_back(fmt::format("IP:{}.{}.{}.{}", ip[0], ip[1], ip[2], ip[3]));
        }
    }
    GENERAL_NAMES_free(names);
    X509_free(cert);
    return out;
}

// The error text of a failed result, "" for a success.
template <class T>
std::string error_of(const Result<T>& result) {
    return result ? std::string() : result.error();
}

// Leaves the connection open, so the caller can ask again later or check that the receiver closes
// it. False covers a failed send, no answer and any status but 200.
bool answers_health(LoopbackClient& client) {
    if (!client.send(std::string(HEALTH_REQUEST))) return false;
    const auto answer = client.receive_answer();
    return answer && answer->status == 200;
}

// Gives each test its own backup folder and a thread count taken before any handle exists. Tests
// that need another folder reassign backup_root, which ensure() and receiver_log() read at each
// call.
class ReceiverHandleTest : public ::testing::Test {
protected:
    void SetUp() override {
        backup_root = scratch / "space";
        ::setenv("XDG_DATA_HOME", (scratch / "data").c_str(), 1);
        // Counted before the test body builds a handle; the checks after a stop or a refused start
        // demand exactly this number again.
        threads_before = thread_count();
    }

    // The host name lookup yields nothing, and no thread is refused unless a test sets
    // refuse_thread on its copy.
    static NativeReceiverServices services() {
        return NativeReceiverServices{.connection_services = receiver_connection_services,
                                      .bonjour_hostname = [] { return std::optional<std::string>(); }};
    }

    // The default space id is padded with blanks on purpose: the first test expects it back as
    // "space-1". The host enters only the public URL, so passing another one changes the address
    // and no other setting.
    Result<NativeReceiverStatus> ensure(NativeReceiverHandle& handle, std::uint16_t port,
                                        std::string_view archive_rule = "yyyy-mm",
                                        std::optional<std::string> space_id = std::string("  space-1 "),
                                        std::string host = "127.0.0.1") {
        return handle.ensure(fmt::format("https://{}:{}", host, port), port, backup_root, "Desk", "Photos", space_id,
                             archive_rule, std::nullopt);
    }

    std::string receiver_log() {
        // A log that does not exist yet reads as an empty string.
        std::ifstream in(backup_root / ".kestrova" / "logs" / "receiver.log");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    ScratchFolder scratch;
    fs::path backup_root;
    std::size_t threads_before = 0;
};

// Takes one handle through a start, an ensure that changes nothing and one that forces a restart.
// The runtime pointer and the desktop token tell the cases apart: both stay on reuse, and a
// restart issues a new token.
TEST_F(ReceiverHandleTest, StartsReportsAndReusesOnTheSameArguments) {
    NativeReceiverHandle handle(services());
    const std::uint16_t port = free_port();
    const auto status = ensure(handle, port);
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(status->receiver_url, fmt::format("https://127.0.0.1:{}", port));
    EXPECT_EQ(status->port, port);
    EXPECT_EQ(status->protocol_version, 2);
    EXPECT_TRUE(std::regex_match(status->tls_public_key_sha256, std::regex("[0-9a-f]{64}")));
    EXPECT_EQ(status->backup_root, backup_root.string());
    EXPECT_EQ(status->desktop_name, "Desk");
    EXPECT_EQ(status->backup_space_name, "Photos");
    EXPECT_EQ(status->backup_space_id, "space-1");
    EXPECT_TRUE(status->running);
    EXPECT_EQ(status->device_count, 0u);  // the desktop session is no device
    EXPECT_FALSE(status->device_connected);
    EXPECT_TRUE(std::regex_match(status->control_url, std::regex(R"(http://127\.0\.0\.1:\d+)")));
    // A lower bound, not an exact count. A start asks for at least three threads, as the test that
    // refuses indices 0, 1 and 2 in turn shows.
    EXPECT_GE(thread_count(), threads_before + 3);
    EXPECT_NE(receiver_log().find(fmt::format("receiver started protocol=2 tls_port={} backup_root={} backup_space=Photos",
                                              port, backup_root.string())),
              std::string::npos);

    const auto session = handle.desktop_session();
    ASSERT_TRUE(session) << session.error();
    EXPECT_EQ(session->client_device_id, "desktop-ui");
    EXPECT_EQ(session->base_url, status->receiver_url);
    // Kept only to compare identity: the second ensure must leave this very object in place.
    const NativeReceiverRuntime* runtime = handle.runtime();

    // The same arguments (the id blank-padded differently): the running receiver as it is.
    const auto again = ensure(handle, port, "  YYYY-MM ", std::string("space-1"));
    // The rule is spelled differently too, "  YYYY-MM " against "yyyy-mm". Blanks and case must be
    // levelled out before the comparison, or this call would restart the receiver.
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(handle.runtime(), runtime);
    EXPECT_EQ(again->port, port);
    EXPECT_EQ(again->control_url, status->control_url);
    EXPECT_EQ(handle.desktop_session()->token, session->token);

    // Both listeners answer; the desktop's token opens the desktop view on the control port.
    LoopbackClient phone(port, Mode::Tls);
    EXPECT_TRUE(answers_health(phone));
    const auto control_port = static_cast<std::uint16_t>(std::stoul(status->control_url.substr(17)));
    LoopbackClient desktop(control_port, Mode::Plain);
    ASSERT_TRUE(desktop.send(fmt::format(
        "GET /api/v1/pairing HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\n\r\n", session->token)));
    const auto pairing = desktop.receive_answer();
    ASSERT_TRUE(pairing);
    EXPECT_EQ(pairing->status, 200);
    // Matches the raw text, including the blank after the colon, so the check depends on how the
    // JSON is laid out and not only on its content.
    EXPECT_NE(pairing->body.find("\"pairing_code\": \""), std::string::npos) << pairing->body;

    // Another archive rule: a restart, with a new desktop session.
    const auto restarted = ensure(handle, port, "flat");
    ASSERT_TRUE(restarted) << restarted.error();
    EXPECT_EQ(restarted->port, port);
    EXPECT_NE(handle.desktop_session()->token, session->token);
    // The restart reuses the port but not the connections: the one opened before it must be closed
    // within two seconds.
    EXPECT_TRUE(phone.closed_by_server(std::chrono::seconds(2)));
}

TEST_F(ReceiverHandleTest, StopLeavesNoThreadAndFreesTheFolderAtOnce) {
    NativeReceiverHandle handle(services());
    const std::uint16_t port = free_port();
    ASSERT_TRUE(ensure(handle, port));
    // Open connections on both listeners, one of them inside a request.
    LoopbackClient phone(port, Mode::Tls);
    // Waiting for an answer makes sure the connection has been accepted and is being served when
    // stop comes, not merely queued.
    ASSERT_TRUE(answers_health(phone));
    LoopbackClient desktop(static_cast<std::uint16_t>(std::stoul(handle.runtime()->control_url.substr(17))),
                           Mode::Plain);
    // The blank line that ends the head is left out, so the receiver is still waiting for the rest
    // of the request. Stop must not wait with it.
    ASSERT_TRUE(desktop.send("GET /health HTTP/1.1\r\n"));

    // The lock conflicts even within one process, which is what lets this test and the second
    // handle in the next one observe it.
    EXPECT_EQ(error_of(lock_backup_folder(backup_root)), RECEIVER_LOCK_HELD);
    handle.stop();
    EXPECT_FALSE(handle.is_running());
    EXPECT_FALSE(handle.status());
    // Checked straight after stop with no grace period, so stop has to have ended its threads
    // before it returns.
    EXPECT_EQ(thread_count(), threads_before);
    // The lock is held only by a temporary, so the folder is free again for the ensure at the end
    // of the test.
    EXPECT_TRUE(lock_backup_folder(backup_root)) << "the lock outlived the receiver";
    EXPECT_TRUE(port_is_free(port));
    EXPECT_TRUE(phone.closed_by_server(std::chrono::seconds(2)));
    handle.stop();  // stopping a stopped handle does nothing

    // The same folder starts again at once.
    ASSERT_TRUE(ensure(handle, port));
}

TEST_F(ReceiverHandleTest, ASecondReceiverOnTheFolderIsRefusedAndTheFirstKeepsRunning) {
    NativeReceiverHandle first(services());
    const std::uint16_t port = free_port();
    ASSERT_TRUE(ensure(first, port));
    const std::size_t threads_running = thread_count();

    NativeReceiverHandle second(services());
    // Uses a port of its own, so the shared folder is the only thing the two receivers can clash
    // over.
    const auto refused = ensure(second, free_port());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), RECEIVER_LOCK_HELD);
    EXPECT_FALSE(second.is_running());
    // The refused start must not leave a thread behind, nor take one from the first receiver.
    EXPECT_EQ(thread_count(), threads_running);
    ASSERT_TRUE(first.status());
    LoopbackClient phone(port, Mode::Tls);
    EXPECT_TRUE(answers_health(phone));
}

TEST_F(ReceiverHandleTest, MetadataThatIsNotAPlainFolderOrFileIsRefused) {
    // Each case prepares its folder before the handle exists. The error is compared as a prefix,
    // because the last text ends in a colon and is followed by further detail.
    struct Case {
        const char* what;
        std::function<void(const fs::path& root)> arrange;
        std::string_view error;
    };
    const Case cases[] = {
        {"metadata folder is a link",
         [&](const fs::path& root) {
             // The link's target exists and is a real folder, so simply following it would
             // succeed; the refusal has to come from noticing the link itself.
             fs::create_directories(scratch / "elsewhere");
             fs::create_directories(root);
             fs::create_directory_symlink(scratch / "elsewhere", root / ".kestrova");
         },
         "unable to open backup receiver lock: invalid backup metadata directory"},
        {"lock file is a folder",
         [](const fs::path& root) { fs::create_directories(root / ".kestrova" / "receiver.lock"); },
         "unable to open backup receiver lock: invalid backup receiver lock file"},
        {"backup folder is a file",
         [](const fs::path& root) {
             fs::create_directories(root.parent_path());
             std::ofstream(root) << "x";
         },
         "unable to create backup folder: "},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh folder for each case keeps one arrangement from disturbing the next.
        backup_root = scratch / fmt::format("case-{}", index++);
        c.arrange(backup_root);
        NativeReceiverHandle handle(services());
        const auto status = ensure(handle, free_port());
        ASSERT_FALSE(status);
        EXPECT_TRUE(status.error().starts_with(c.error)) << status.error();
        EXPECT_FALSE(handle.is_running());
    }
}

TEST_F(ReceiverHandleTest, ARefusedThreadLeavesNothingBoundLockedOrRunning) {
    // All rounds share one backup folder, so a lock left over from one would make the next fail
    // with the wrong error.
    for (std::size_t refused_index : {0u, 1u, 2u}) {
        SCOPED_TRACE(refused_index);
        NativeReceiverServices with_refusal = services();
        // Refuses just the one index. With 2, the threads at 0 and 1 have been let through already
        // and must be wound down again before ensure returns its error.
        with_refusal.refuse_thread = [refused_index](std::size_t index) { return index == refused_index; };
        NativeReceiverHandle handle(with_refusal);
        const std::uint16_t port = free_port();
        const auto status = ensure(handle, port);
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error(), THREAD_SPAWN_FAILED);
        EXPECT_FALSE(handle.is_running());
        EXPECT_EQ(thread_count(), threads_before);
        // Tried while the handle still exists, so the failed ensure itself must have released the
        // port and the lock, not the handle's destruction.
        EXPECT_TRUE(port_is_free(port));
        EXPECT_TRUE(lock_backup_folder(backup_root));
    }
    // Nothing of the attempts is in the way of a real start.
    NativeReceiverHandle handle(services());
    EXPECT_TRUE(ensure(handle, free_port()));
}

// Follows one receiver through a change of host, three addresses it must turn down and a missing
// key file. After each refusal the endpoint must be the one last accepted.
TEST_F(ReceiverHandleTest, ANewAddressSwapsTheCertificateWithoutRestartingListeners) {
    NativeReceiverHandle handle(services());
    const std::uint16_t port = free_port();
    const auto status = ensure(handle, port);
    ASSERT_TRUE(status) << status.error();
    const std::string token = handle.desktop_session()->token;
    const NativeReceiverRuntime* runtime = handle.runtime();
    // The thread's id is compared after the move: an unchanged id shows that the public listener
    // kept running, which the port number alone would not.
    const auto tls_thread = runtime->tls_thread.thread.get_id();

    LoopbackClient before(port, Mode::Tls);
    ASSERT_TRUE(answers_health(before));
    // The whole list is compared, so the certificate must name the host of the base URL and
    // nothing else this helper lists.
    EXPECT_EQ(peer_alt_names(before), std::vector<std::string>{"IP:127.0.0.1"});

    // Only the base URL differs: ensure moves the receiver instead of restarting it.
    const auto moved = ensure(handle, port, "yyyy-mm", std::string("space-1"), "localhost");
    ASSERT_TRUE(moved) << moved.error();
    EXPECT_EQ(moved->receiver_url, fmt::format("https://localhost:{}", port));
    // Only the certificate changes. The key behind it stays, and with it the hash that the status
    // reports.
    EXPECT_EQ(moved->tls_public_key_sha256, status->tls_public_key_sha256);
    EXPECT_EQ(handle.runtime(), runtime);
    EXPECT_EQ(handle.runtime()->tls_thread.thread.get_id(), tls_thread);
    EXPECT_EQ(handle.desktop_session()->token, token);
    EXPECT_EQ(handle.desktop_session()->base_url, moved->receiver_url);
    EXPECT_NE(receiver_log().find("receiver TLS address updated without restarting listeners"), std::string::npos);

    // A new connection is needed to see the new certificate, because TLS settles the certificate
    // in the handshake.
    LoopbackClient after(port, Mode::Tls);
    ASSERT_TRUE(answers_health(after));
    EXPECT_EQ(peer_alt_names(after), std::vector<std::string>{"DNS:localhost"});
    // The connection made before keeps its certificate and is still served.
    EXPECT_TRUE(answers_health(before));
    EXPECT_EQ(peer_alt_names(before), std::vector<std::string>{"IP:127.0.0.1"});

    // Addresses that cannot be this listener's: refused, the receiver as it was.
    for (const std::string& bad : {fmt::format("https://127.0.0.1:{}", port + 1), fmt::format("http://127.0.0.1:{}", port),
                                  fmt::format("https://8.8.8.8:{}", port)}) {
        // The three differ from a good address in one respect each: the port, the scheme, and a
        // host that is not this computer's. All get the same error.
        const auto refused = handle.refresh_public_endpoint(bad);
        ASSERT_FALSE(refused) << bad;
        EXPECT_EQ(refused.error(), TLS_HOST_REQUIRED);
    }
    EXPECT_EQ(handle.status()->receiver_url, moved->receiver_url);

    // A key file that is gone or replaced keeps the current endpoint.
    const fs::path key_folder = NativeReceiverHandle::tls_identity_root();
    // Takes the folder's first entry rather than a known name, so the test relies on the key being
    // the only thing in there.
    const fs::path key = fs::directory_iterator(key_folder)->path();
    fs::rename(key, scratch / "key.bak");
    // The address itself would be acceptable, so the failure can come only from the key. It also
    // shows that a refresh reads the key file again instead of relying on what the running
    // receiver holds.
    const auto missing = handle.refresh_public_endpoint(fmt::format("https://127.0.0.1:{}", port));
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("unable to read Kestrova TLS private key: ")) << missing.error();
    EXPECT_EQ(handle.status()->receiver_url, moved->receiver_url);
    // New handshakes must still work with the certificate in use, although its key file is gone.
    LoopbackClient still(port, Mode::Tls);
    EXPECT_EQ(peer_alt_names(still), std::vector<std::string>{"DNS:localhost"});
}

TEST_F(ReceiverHandleTest, AReceiverWhoseAcceptLoopEndedIsStoppedByTheNextStatus) {
    NativeReceiverHandle handle(services());
    const std::uint16_t port = free_port();
    ASSERT_TRUE(ensure(handle, port));
    // A broken configuration lock ends the public loop at its next connection.
    handle.runtime()->tls_config->poison();
    // Connecting is the trigger; whether the handshake succeeds does not matter here.
    LoopbackClient phone(port, Mode::Tls);
    // Polls for up to 200 × 10 ms, two seconds, because the loop ends on another thread. The
    // assertion after it tells an ended loop from a wait that ran out.
    for (int i = 0; i < 200 && !handle.runtime()->accept_thread_ended(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(handle.runtime()->accept_thread_ended());
    // The order counts: this status call is what notices the dead loop and stops the receiver, and
    // the two checks after it look at the result.
    EXPECT_FALSE(handle.status());
    EXPECT_FALSE(handle.is_running());
    EXPECT_EQ(thread_count(), threads_before);
    // The next ensure starts it anew.
    EXPECT_TRUE(ensure(handle, port));
}

TEST_F(ReceiverHandleTest, OperationsOnAStoppedHandle) {
    NativeReceiverHandle handle(services());
    EXPECT_FALSE(handle.status());
    EXPECT_EQ(error_of(handle.desktop_session()), RECEIVER_NOT_RUNNING);
    EXPECT_EQ(error_of(handle.refresh_public_endpoint("https://127.0.0.1:8765")), RECEIVER_NOT_RUNNING);
    EXPECT_EQ(error_of(handle.authorize_desktop_session()), RECEIVER_NOT_RUNNING);
    EXPECT_EQ(error_of(handle.refresh_pairing_credentials()), RECEIVER_NOT_RUNNING);
    EXPECT_EQ(error_of(handle.set_pairing_invitation(true)), RECEIVER_NOT_RUNNING);
    // Closing the invitation succeeds on a stopped handle, with no payload, whereas opening it
    // above is an error.
    const auto closed = handle.set_pairing_invitation(false);
    ASSERT_TRUE(closed);
    EXPECT_FALSE(*closed);
    // The fallback is true, so an error would fail the comparison; only a successful answer of
    // false passes.
    EXPECT_EQ(handle.revoke_ios_devices().value_or(true), false);
    EXPECT_EQ(error_of(handle.directory_pairing_binding("phone")), "Backup receiver is not running");
    EXPECT_EQ(error_of(handle.directory_grant_name("phone")), "Backup receiver is not running");
    EXPECT_EQ(error_of(handle.set_directory_grant("phone", "x", backup_root, std::nullopt)),
              "Backup receiver is not running");
    handle.update_archive_rule("flat");  // nothing to do, nothing reported
}

TEST_F(ReceiverHandleTest, OperationsOnARunningReceiver) {
    NativeReceiverHandle handle(services());
    ASSERT_TRUE(ensure(handle, free_port(), "flat"));

    // An unchanged rule (spelled differently) does nothing; another one is logged and rewrites
    // the device index files.
    fs::remove(backup_root / ".kestrova" / "devices.json");
    // The index file has just been deleted, so its continued absence shows that nothing was
    // rewritten. "  FLAT " has to count as the "flat" the receiver was started with.
    handle.update_archive_rule("  FLAT ");
    EXPECT_EQ(receiver_log().find("archive_rule_updated"), std::string::npos);
    EXPECT_FALSE(fs::exists(backup_root / ".kestrova" / "devices.json"));
    handle.update_archive_rule("yyyy");
    EXPECT_NE(receiver_log().find("archive_rule_updated archive_rule=yyyy"), std::string::npos);
    EXPECT_TRUE(fs::exists(backup_root / ".kestrova" / "devices.json"));
    // The rule is held twice, in the runtime and in the core behind its mutex, and an update has
    // to reach both.
    EXPECT_EQ(handle.runtime()->archive_rule, "yyyy");
    EXPECT_EQ((*handle.runtime()->core->lock())->archive_rule, "yyyy");

    // Opening the invitation gives the desktop's payload with the code.
    const auto opened = handle.set_pairing_invitation(true);
    ASSERT_TRUE(opened) << opened.error();
    // The result holds an optional: the first star reaches the optional, the second the payload.
    ASSERT_TRUE(*opened);
    EXPECT_EQ((**opened)["pairing_code"], (*handle.runtime()->core->lock())->pairing_code);
    EXPECT_EQ((**opened)["discovery_mode"], "desktop");

    // A new desktop session replaces the old one in the runtime.
    const std::string old_token = handle.desktop_session()->token;
    const auto renewed = handle.authorize_desktop_session();
    ASSERT_TRUE(renewed) << renewed.error();
    EXPECT_NE(renewed->token, old_token);
    // The handle must hand out the renewed session from now on, not the one made at the start.
    EXPECT_EQ(handle.desktop_session()->token, renewed->token);

    // The desktop's own device has no pairing binding.
    EXPECT_EQ(error_of(handle.directory_pairing_binding(" desktop-ui ")), "Paired iPhone is unavailable");
    EXPECT_EQ(error_of(handle.directory_grant_name("unknown")), "Paired iPhone is unavailable");
    EXPECT_EQ(error_of(handle.set_directory_grant("unknown", "x", backup_root / "other", std::nullopt)),
              "Backup space or device pairing changed");

    // A poisoned core mutex.
    handle.runtime()->core->poison();
    // The two operations word this error differently, down to the capital letter, and the
    // comparison is exact.
    EXPECT_EQ(error_of(handle.authorize_desktop_session()), "receiver lock failed");
    EXPECT_EQ(error_of(handle.directory_grant_name("unknown")), "Receiver lock failed");
    handle.update_archive_rule("flat");  // the runtime takes it; the core cannot
    EXPECT_EQ(handle.runtime()->archive_rule, "flat");
    // Status still has to answer while the core cannot be locked.
    const auto status = handle.status();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->device_count, 0u);
    // Cleared before the handle goes out of scope at the end of the test.
    handle.runtime()->core->mutex().clear_poison();
}

TEST_F(ReceiverHandleTest, AFolderGrantForThePairedPhone) {
    NativeReceiverHandle handle(services());
    const std::uint16_t port = free_port();
    ASSERT_TRUE(ensure(handle, port));
    const auto opened = handle.set_pairing_invitation(true);
    ASSERT_TRUE(opened && *opened);
    kestrova::testing::Phone phone(port);
    // Pairing needs the code from the opened invitation, and the binding asked for next exists
    // only once a phone has paired.
    ASSERT_TRUE(phone.pair((**opened)["pairing_code"].get<std::string>()));

    const auto binding = handle.directory_pairing_binding("phone-1");
    ASSERT_TRUE(binding) << binding.error();
    fs::create_directories(backup_root / "Family" / "Trips");
    // The three refusals each spoil one argument of an otherwise good call: the binding, the
    // backup folder, then the directory to grant. The last has its own error text.
    EXPECT_EQ(error_of(handle.set_directory_grant("phone-1", "stale", backup_root, backup_root / "Family")),
              "Backup space or device pairing changed");
    EXPECT_EQ(error_of(handle.set_directory_grant("phone-1", *binding, scratch / "other", backup_root / "Family")),
              "Backup space or device pairing changed");
    EXPECT_EQ(error_of(handle.set_directory_grant("phone-1", *binding, backup_root, scratch / "outside")),
              "Backup directory access is unavailable");
    // The fallback "x" makes an error differ from the expected empty name, so this passes only if
    // the lookup worked and found no grant.
    EXPECT_EQ(handle.directory_grant_name("phone-1").value_or("x"), std::nullopt);

    // A doubled or trailing separator in the backup folder makes no difference.
    const auto granted = handle.set_directory_grant("phone-1", *binding, fs::path(backup_root.string() + "//"),
                                                    backup_root / "Family");
    ASSERT_TRUE(granted) << granted.error();
    EXPECT_EQ(*granted, "Family");
    // Here the fallback is empty, for the same reason turned round: an error can never look like
    // "Family".
    EXPECT_EQ(handle.directory_grant_name("phone-1").value_or(std::nullopt), "Family");
    // An empty parent list means the top of the granted folder, so the answer shows "Trips" from
    // inside "Family".
    const auto listed = phone.call("POST", "/api/v1/backup-directories/list", R"({"parent": []})");
    EXPECT_EQ(listed.status, 200) << listed.text;
    EXPECT_NE(listed.text.find("Trips"), std::string::npos) << listed.text;

    const auto removed = handle.set_directory_grant("phone-1", *binding, backup_root, std::nullopt);
    ASSERT_TRUE(removed) << removed.error();
    EXPECT_FALSE(*removed);
    EXPECT_EQ(handle.directory_grant_name("phone-1").value_or("x"), std::nullopt);
    // The same request with the same token got 200 before, so the removal takes effect without a
    // new pairing.
    EXPECT_EQ(phone.call("POST", "/api/v1/backup-directories/list", R"({"parent": []})").status, 403);
}

// The metadata folder holds device names, paths and the receiver's log: other accounts of the
// computer read none of it. A metadata folder someone else made keeps its mode; the files the
// receiver writes into it are the owner's alone either way.
TEST_F(ReceiverHandleTest, MetadataIsForTheOwnerAlone) {
    const kestrova::testing::UsualUmask mask;
    const struct {
        const char* folder;
        std::optional<mode_t> existing_metadata;
        const char* metadata_mode;
    } cases[] = {
        {"fresh backup folder", std::nullopt, "700"},
        {"metadata folder already there", 0755, "755"},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        backup_root = scratch / fmt::format("space-{}", index++);
        if (c.existing_metadata) {
            // Creating a folder is subject to the umask, so the chmod after it sets the mode the
            // case asks for exactly.
            fs::create_directories(backup_root / ".kestrova");
            ::chmod((backup_root / ".kestrova").c_str(), *c.existing_metadata);
        }
        NativeReceiverHandle handle(services());
        ASSERT_TRUE(ensure(handle, free_port()));
        const fs::path metadata = backup_root / ".kestrova";
        EXPECT_EQ(kestrova::testing::mode_of(metadata), c.metadata_mode);
        for (const char* name : {"index.sqlite3", "devices.json", "DeviceInfos.md", "logs/receiver.log",
                                 "receiver.lock"}) {
            // Read while the receiver is running, so the modes must be right from the start and
            // not only after a stop.
            EXPECT_EQ(kestrova::testing::mode_of(metadata / name), "600") << name;
        }
        handle.stop();
    }
}

TEST(SamePathComponents, IgnoresDoubledAndTrailingSeparators) {
    EXPECT_TRUE(same_path_components("/a/b", "/a//b/"));
    EXPECT_TRUE(same_path_components("/a/b/", "/a/b"));
    // One path is the beginning of the other here, so the comparison has to reach the end of both.
    // In the last case only the leading root differs, and it counts as a component.
    EXPECT_FALSE(same_path_components("/a/b", "/a/b/c"));
    EXPECT_FALSE(same_path_components("/a/b", "/a/c"));
    EXPECT_FALSE(same_path_components("/a/b", "a/b"));
}

}  // namespace
}  // namespace kestrova::native_receiver
