// The accept loops on loopback, spoken to by raw HTTP/1.1 and TLS clients: limits and their
// answers, keep-alive, time-outs, the worker caps, stopping, and peer texts.

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "common/identifiers.hpp"
#include "native_receiver/routes/receiver_routes.hpp"
#include "native_receiver/server/listeners.hpp"
#include "native_receiver/server/loopback_request.hpp"
#include "native_receiver/server/route_table.hpp"
#include "native_receiver/store/receiver_paths.hpp"
#include "native_receiver/server/tls_identity.hpp"
#include "support/loopback_client.hpp"
#include "support/scratch_folder.hpp"

namespace kestrova::native_receiver {
namespace {

using namespace std::chrono_literals;
using testing::HttpAnswer;
using testing::LoopbackClient;
using Mode = LoopbackClient::Mode;

// Gathers the log lines that the loop and its workers write from their own threads, so that a test
// can wait for a line instead of guessing how long it takes. One mutex guards the list. The
// methods that read or change the list directly take that mutex themselves, so none of them may
// call another while holding it.
class LogLines {
public:
    void add(const std::string& line) {
        const std::lock_guard lock(mutex_);
        lines_.push_back(line);
        // Wakes the waiter for each added line, whatever its prefix; the waiter counts again and
        // goes back to sleep if the line was not one of those it wants.
        changed_.notify_all();
    }
    // Returns a copy, so a test can walk the lines or compare sizes later while workers go on
    // adding.
    std::vector<std::string> snapshot() {
        const std::lock_guard lock(mutex_);
        return lines_;
    }
    std::size_t count(std::string_view prefix) {
        const std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(std::count_if(
            lines_.begin(), lines_.end(), [&](const std::string& line) { return line.starts_with(prefix); }));
    }
    // Waits until `wanted` lines start with the prefix.
    bool wait_for(std::string_view prefix, std::size_t wanted = 1, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(mutex_);
        // The predicate counts the whole list from its start, also before the first sleep, so a
        // line logged before the call counts too. To wait for a second line with the same prefix,
        // pass `wanted` as 2; asking for 1 again returns at once. The result is false when the
        // time runs out.
        return changed_.wait_for(lock, timeout, [&] {
            return static_cast<std::size_t>(std::count_if(lines_.begin(), lines_.end(), [&](const std::string& line) {
                       return line.starts_with(prefix);
                   })) >= wanted;
        });
    }
    std::string joined() {
        std::string text;
        // Goes through snapshot and takes no lock here: std::mutex is not recursive, so holding it
        // across that call would hang.
        for (const auto& line : snapshot()) text += line + "\n";
        return text;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
};

// Both identities are made on the first call and shared by the tests after it, so keys are set up
// once for the process. The folder is declared first and therefore outlives the identities at
// exit. `which` must be 0 or 1; nothing checks the index.
const NativeTlsIdentity& test_identity(int which = 0) {
    static testing::ScratchFolder folder;
    static const NativeTlsIdentity identities[2] = {
        load_or_create_tls_identity(folder.path(), "receiver-one", "127.0.0.1", {}).value(),
        load_or_create_tls_identity(folder.path(), "receiver-two", "127.0.0.1", {}).value(),
    };
    return identities[which];
}

// Returns the key fingerprint of the certificate the server showed in this handshake, or an empty
// string when there is no certificate or the fingerprint cannot be computed.
std::string peer_certificate_fingerprint(SSL* ssl) {
    X509* certificate = SSL_get1_peer_certificate(ssl);
    if (certificate == nullptr) return {};
    // The key is borrowed from the certificate (a get0 call), so it has to be used before
    // X509_free. The certificate itself came from a get1 call and carries a reference that this
    // function must give back.
    const auto fingerprint = tls_key_fingerprint(*X509_get0_pubkey(certificate));
    X509_free(certificate);
    return fingerprint.value_or("");
}

// Ten seconds is far more than a healthy loopback exchange needs, so in tests that use these
// options unchanged the limits stay out of the way. Tests about time-outs shorten the fields they
// are after; the fields not set here keep their defaults.
AcceptLoopOptions quick_options() {
    AcceptLoopOptions options;
    options.http.idle_read_timeout = 10s;
    options.http.body_read_timeout = 10s;
    options.http.body_stall_limit = 10s;
    return options;
}

// A loop on its own thread with a router that answers every request 200 with what it saw.
class RunningLoop {
public:
    // Binds the listener and reads its port on the calling thread, and only then starts the loop,
    // so `port` is ready as soon as the constructor returns. The port must be read before the
    // listener is moved into the thread.
    RunningLoop(Mode mode, AcceptLoopOptions options = quick_options(),
                std::optional<ConnectionServices> given = std::nullopt)
        : mode_(mode) {
        // The router and the log callback capture `this` and run on other threads. The object must
        // therefore stay where it is, and the destructor joins the loop before the members they
        // use are destroyed.
        ConnectionServices services{
            [this](HttpRequest request, const std::string& peer) {
                // Runs on a worker thread, before the answer is built. A test has to set the hook
                // before it sends its first request, and whatever the hook touches must cope with
                // several workers.
                if (route_hook) route_hook(request);
                nlohmann::json seen = {{"method", request.method}, {"target", request.target},
                                       {"peer", peer}, {"body_bytes", request.body.size()}};
                return HttpResponse::json(200, std::move(seen));
            },
            [this](const std::string& line) { log.add(line); },
            {},
            receiver_body_limit};
        // Given services replace the router and the head check, even with an empty head check, but
        // the body limit only if one is set; otherwise receiver_body_limit stays. The log callback
        // of the given services is not taken over, so lines still land in `log`.
        if (given) {
            services.router = std::move(given->router);
            services.head_check = std::move(given->head_check);
            if (given->body_limit) services.body_limit = std::move(given->body_limit);
        }
        if (mode == Mode::Tls) {
            // Port 0 lets the system pick a free port, so loops of different tests do not collide;
            // the chosen one is read back below.
            auto listener = bind_public_listener(0, std::nullopt);
            EXPECT_TRUE(listener) << listener.error();
            EXPECT_TRUE(configure_public_listener(listener->get()));
            port = local_port(listener->get()).value();
            // The loop and the test share this lock: through the member a test can swap the
            // configuration or poison the lock while the loop is running.
            tls_config = std::make_shared<TlsConfigurationLock>(test_identity().server_config);
            thread_ = std::thread(tls_accept_loop, std::move(*listener), std::move(services), stop, tls_config, options);
        } else {
            auto listener = bind_control_listener();
            EXPECT_TRUE(listener) << listener.error();
            port = local_port(listener->get()).value();
            thread_ = std::thread(http_accept_loop, std::move(*listener), std::move(services), stop, options);
        }
    }
    ~RunningLoop() { stop_and_join(); }

    // As the receiver's stop does it: the flag, then one connection to wake the loop.
    void stop_and_join() {
        // Makes a second call harmless: a test may stop the loop itself and the destructor then
        // finds nothing left to join.
        if (!thread_.joinable()) return;
        // The flag has to be up before the connection is made. A loop woken while the flag is
        // still down would take the connection for an ordinary client and go on.
        stop->store(true);
        const int fd = testing::connect_loopback(port);
        // The connection may fail when the loop has already ended by itself and its listener is
        // gone; the join below works either way.
        if (fd >= 0) ::close(fd);
        thread_.join();
    }

    // The flag without the wake-up connection: the loop sees it within its idle pause.
    void stop_by_flag_and_join() {
        stop->store(true);
        thread_.join();
    }

    std::unique_ptr<LoopbackClient> client(bool ipv6 = false, std::uint32_t source = 0) {
        return std::make_unique<LoopbackClient>(port, mode_, ipv6, source);
    }

    std::uint16_t port = 0;
    StopFlag stop = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<TlsConfigurationLock> tls_config;
    LogLines log;
    std::function<void(const HttpRequest&)> route_hook;

private:
    Mode mode_;
    std::thread thread_;
};

// The control listener answers only requests addressed to a loopback name.
std::string get(std::string_view target, std::string_view extra = "") {
    // `extra` must hold whole header lines, each with its own CRLF, because the format adds only
    // the blank line that ends the head. With an empty `extra` the Host line is followed directly
    // by that blank line.
    return fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\n{}\r\n", target, extra);
}

// The first flight of a TLS client, its ClientHello, as a real client sends it.
std::string client_hello() {
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(context);
    BIO* unread = BIO_new(BIO_s_mem());
    BIO* written = BIO_new(BIO_s_mem());
    // The connection now owns both memory buffers, so SSL_free releases them. With nothing to read
    // in the first, SSL_connect writes its hello into the second and returns.
    SSL_set_bio(ssl, unread, written);
    SSL_set_tlsext_host_name(ssl, "localhost");
    (void)SSL_connect(ssl);  // stops where it waits for the server
    char* data = nullptr;
    const long size = BIO_get_mem_data(written, &data);
    // `data` points into the memory buffer, so the bytes must be copied before SSL_free takes the
    // buffer away.
    std::string hello(data, static_cast<std::size_t>(size));
    SSL_free(ssl);
    SSL_CTX_free(context);
    // OpenSSL keeps its error queue per thread, and SSL_get_error looks at it. Clearing it keeps
    // this unfinished handshake from colouring the result of a later TLS call on the test's
    // thread.
    ERR_clear_error();
    return hello;
}

// The TLS records that carry `text` on the client's connection, to be put on the wire by hand.
std::string tls_records(LoopbackClient& client, std::string_view text) {
    BIO* captured = BIO_new(BIO_s_mem());
    // The connection takes ownership of the new buffer and lets go of its old write side. The
    // handshake must be complete by now, and anything still to be sent through the client has to
    // go first; afterwards the caller puts the returned bytes on `fd()` itself.
    SSL_set0_wbio(client.ssl(), captured);  // from here on the client's writes stay in memory
    std::size_t written = 0;
    EXPECT_EQ(SSL_write_ex(client.ssl(), text.data(), text.size(), &written), 1);
    char* data = nullptr;
    const long size = BIO_get_mem_data(captured, &data);
    return std::string(data, static_cast<std::size_t>(size));
}

// Each TEST_P of this suite runs once over plain HTTP and once over TLS, so its expectations have
// to hold for both loops unless the test asks GetParam() for the difference.
class BothListeners : public ::testing::TestWithParam<Mode> {};
INSTANTIATE_TEST_SUITE_P(Loops, BothListeners, ::testing::Values(Mode::Plain, Mode::Tls),
                         [](const auto& info) { return info.param == Mode::Tls ? "Tls" : "Plain"; });

TEST_P(BothListeners, LimitsAnswerWithTheirStatusAndTextAndClose) {
    RunningLoop loop(GetParam());
    std::string many_headers;
    // 65 lines of 9 or 10 bytes make only 640 bytes, so it is their number and not their size that
    // is refused.
    for (int i = 0; i < 65; ++i) many_headers += fmt::format("x-h{}: v\r\n", i);
    std::string large_headers;
    // Each line is 7010 bytes, shorter than the single long header line in the cases below, and
    // there are only five of them. Together they come to 35050 bytes, so the refusal is about the
    // total.
    for (int i = 0; i < 5; ++i) large_headers += fmt::format("x-big{}: {}\r\n", i, std::string(7000, 'h'));
    std::string trailers;
    for (int i = 0; i < 17; ++i) trailers += fmt::format("t{}: v\r\n", i);
    // Ends after the last header line without the blank line; each case adds that itself before
    // its chunks.
    const std::string chunked = "Host: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n";
    struct Case {
        std::string request;
        int status;
        std::string error;
    };
    // Sizes sit just past a limit: 4194305 is 4 MiB plus one, 16777217 is 16 MiB plus one and 4097
    // is 4 KiB plus one, so the body limit depends on the target, with or without a query. The
    // chunk size 400001 is hexadecimal for the same 4194305. In the terminator case the chunk
    // holds one byte, `a`, and `bc` stands where its CRLF belongs.
    const std::vector<Case> cases = {
        {"GET /" + std::string(8185, 'a') + " HTTP/1.1\r\n\r\n", 431, "request line is too large"},
        {"GET\r\n\r\n", 400, "invalid request line"},
        {"GET /health HTTP/1.1\r\nx-long: " + std::string(8190, 'v') + "\r\n\r\n", 431, "header line is too large"},
        {"GET /health HTTP/1.1\r\n" + many_headers + "\r\n", 431, "too many request headers"},
        {"GET /health HTTP/1.1\r\n" + large_headers + "\r\n", 431, "request headers are too large"},
        {"GET /health HTTP/1.1\r\nHost: a\r\nhost: b\r\n\r\n", 400, "duplicate or empty request header"},
        {"POST /api/v1/pair HTTP/1.1\r\nContent-Length: 4194305\r\n\r\n", 413, "request body is too large"},
        {"PUT /api/v1/uploads/u/resources/r/chunk?offset=0 HTTP/1.1\r\nContent-Length: 16777217\r\n\r\n", 413,
         "request body is too large"},
        {"POST /api/v1/backup-directories/list?x=1 HTTP/1.1\r\nContent-Length: 4097\r\n\r\n", 413,
         "request body is too large"},
        {"POST /x HTTP/1.1\r\nContent-Length: 0x10\r\n\r\n", 400, "invalid content-length header"},
        {"POST /x HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 400, "unsupported transfer-encoding"},
        {"POST /x HTTP/1.1\r\n" + chunked + "\r\n" + std::string(129, '1') + "\r\n", 431,
         "chunk size line is too large"},
        {"POST /x HTTP/1.1\r\n" + chunked + "\r\n400001\r\n", 413, "request body is too large"},
        {"POST /x HTTP/1.1\r\n" + chunked + "\r\n1\r\nabc", 400, "invalid chunk terminator"},
        {"POST /x HTTP/1.1\r\n" + chunked + "\r\n0\r\n" + trailers + "\r\n", 431, "too many chunk trailers"},
        {"GET /h\xff HTTP/1.1\r\n\r\n", 400, "stream did not contain valid UTF-8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        // Every case needs a connection of its own, since each of these answers ends the
        // connection.
        auto client = loop.client();
        ASSERT_TRUE(client->connected());
        ASSERT_TRUE(client->send(c.request));
        const auto answer = client->receive_answer();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, c.status);
        EXPECT_EQ(answer->error(), c.error);
        EXPECT_EQ(answer->header("Connection"), "close");
        EXPECT_TRUE(client->closed_by_server());
    }
}

TEST_P(BothListeners, InterimContinueOnlyAfterTheSizeCheck) {
    RunningLoop loop(GetParam());
    {
        auto client = loop.client();
        ASSERT_TRUE(client->send("POST /x HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
        const auto interim = client->receive_answer();
        ASSERT_TRUE(interim);
        EXPECT_EQ(interim->status, 100);
        EXPECT_EQ(interim->reason, "Continue");
        ASSERT_TRUE(client->send("hello"));
        const auto answer = client->receive_answer();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 200);
        EXPECT_EQ(nlohmann::json::parse(answer->body).at("body_bytes"), 5);
    }
    {
        auto client = loop.client();
        // The request has no Host line, yet the plain listener is expected to answer 413 and not
        // its refusal of a foreign host: the size is judged before the host is.
        ASSERT_TRUE(client->send("POST /x HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 4194305\r\n\r\n"));
        // Asks for two answers although one is expected. An interim 100 sent ahead of the 413
        // would show up as a second one and fail the size check below.
        const auto answers = client->receive_answers(2);
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0].status, 413);
        EXPECT_EQ(answers[0].header("Connection"), "close");
    }
}

TEST_P(BothListeners, KeepAliveServesTwoHundredRequestsThenCloses) {
    RunningLoop loop(GetParam());
    auto client = loop.client();
    for (int i = 1; i <= 200; ++i) {
        ASSERT_TRUE(client->send(get(fmt::format("/r{}", i))));
        const auto answer = client->receive_answer();
        ASSERT_TRUE(answer) << "request " << i;
        EXPECT_EQ(answer->status, 200);
        // The 200th answer itself announces the close, so a client knows not to send a 201st
        // request on this connection.
        EXPECT_EQ(answer->header("Connection"), i < 200 ? "keep-alive" : "close") << "request " << i;
    }
    EXPECT_TRUE(client->closed_by_server());
    if (GetParam() == Mode::Tls) {
        // Over TLS the server must say goodbye before it closes; otherwise the client could not
        // tell the end from a cut connection.
        EXPECT_TRUE(client->saw_close_notify());
    }
    ASSERT_TRUE(loop.log.wait_for("http_response"));
    // The prefix includes ` peer=` so that http_request_error lines are not counted as requests.
    EXPECT_EQ(loop.log.count("http_request peer="), 200u);

    // "Connection: keep-alive, Close" ends the connection after the first answer.
    auto second = loop.client();
    ASSERT_TRUE(second->send(get("/once", "Connection: keep-alive, Close\r\n")));
    const auto answer = second->receive_answer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->header("Connection"), "close");
    EXPECT_TRUE(second->closed_by_server());
}

TEST_P(BothListeners, StalledReadsTimeOut) {
    AcceptLoopOptions options = quick_options();
    // All three limits are far below the 5 s the test waits for an answer, and also below the 10 s
    // defaults of quick_options, so an answer in time shows that the shortened limit was applied.
    options.http.idle_read_timeout = 300ms;
    options.http.body_read_timeout = 300ms;
    options.http.body_stall_limit = 200ms;
    RunningLoop loop(GetParam(), options);
    {
        // Silent inside the headers: 408.
        auto client = loop.client();
        // The blank line that would end the headers is missing, so the worker goes on waiting for
        // more of the head.
        ASSERT_TRUE(client->send("GET /health HTTP/1.1\r\nHost: a\r\n"));
        const auto answer = client->receive_answer(5s);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 408);
        EXPECT_EQ(answer->reason, "Request Timeout");
        EXPECT_EQ(answer->error(), "request read timed out");
        EXPECT_EQ(answer->header("Connection"), "close");
    }
    {
        // Silent inside a body of known length: 500 with the byte counts.
        auto client = loop.client();
        ASSERT_TRUE(client->send("POST /x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\nabc"));
        const auto answer = client->receive_answer(5s);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 500);
        EXPECT_EQ(answer->error(), "timed out reading request body after 3 bytes of 10");
    }
    {
        // Silent inside chunk data: bounded the same way.
        auto client = loop.client();
        // The first chunk brings 2 bytes and the second declares 8 but brings 4. That gives 2 + 4
        // = 6 bytes read, out of the 2 + 8 = 10 declared so far, which is what the error text
        // counts.
        ASSERT_TRUE(client->send(
            "POST /x HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n8\r\nabcd"));
        const auto answer = client->receive_answer(5s);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 500);
        EXPECT_EQ(answer->error(), "timed out reading request body after 6 bytes of 10");
    }
    {
        // Idle between requests: closed without an answer.
        auto client = loop.client();
        ASSERT_TRUE(client->send(get("/one")));
        ASSERT_TRUE(client->receive_answer());
        EXPECT_TRUE(client->closed_by_server(5s));
        // Nothing may be left over after the first answer: a 408 sent to a merely idle client
        // could be mistaken for the answer to its next request.
        EXPECT_TRUE(client->unparsed().empty());
        ASSERT_TRUE(loop.log.wait_for("http_connection_closed"));
        EXPECT_NE(loop.log.joined().find("http_connection_closed peer=127.0.0.1:"), std::string::npos);
    }
}

// A connection from `source` is closed without a byte, long before the 5 s read limit.
void expect_shut_at_once(std::uint16_t port, std::uint32_t source) {
    const int extra = testing::connect_loopback(port, false, source);
    // ASSERT macros need a function that returns void, and a failure leaves only this helper; the
    // calling test goes on.
    ASSERT_GE(extra, 0);
    char byte;
    timeval limit{5, 0};
    ::setsockopt(extra, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    const auto started = std::chrono::steady_clock::now();
    // An orderly close gives 0 and a reset gives -1, and both count as shut. The receive time-out
    // also gives -1, which is why the elapsed time is checked as well.
    EXPECT_LE(::recv(extra, &byte, 1, 0), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    ::close(extra);
}

TEST_P(BothListeners, TheCapShutsTheNextConnectionAtOnce) {
    RunningLoop loop(GetParam());
    const bool is_public = GetParam() == Mode::Tls;
    const std::size_t cap = is_public ? PUBLIC_WORKER_CAP : CONTROL_WORKER_CAP;
    // The public listener counts each address on its own too: spread over enough of them.
    const auto source_of = [&](std::size_t i) {
        return is_public ? static_cast<std::uint32_t>(INADDR_LOOPBACK + i / PUBLIC_WORKER_CAP_PER_ADDRESS) : 0u;
    };
    std::vector<std::unique_ptr<LoopbackClient>> clients;
    for (std::size_t i = 0; i < cap; ++i) {
        clients.push_back(loop.client(false, source_of(i)));
        ASSERT_TRUE(clients.back()->connected()) << i;
        ASSERT_TRUE(clients.back()->send(get("/hold")));
        // An answer proves that a worker has taken the connection. Without this wait, some clients
        // could still be queued and the cap not yet reached when the extra one arrives.
        ASSERT_TRUE(clients.back()->receive_answer()) << i;
    }
    // An answer can reach the client before its log line is written. All `cap` lines must be in
    // before the log is measured, or a late one would look like a line about the refused
    // connection.
    ASSERT_TRUE(loop.log.wait_for("http_response", cap));
    const std::size_t lines_before = loop.log.snapshot().size();

    // One more, from an address of its own: shut at once, nothing sent, nothing logged.
    expect_shut_at_once(loop.port, source_of(cap));
    // Gives an unwanted log line time to appear; there is no event to wait for when the
    // expectation is that nothing happens.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(loop.log.snapshot().size(), lines_before) << loop.log.joined();

    // One of them leaves: the next connection is served.
    clients.front().reset();
    ASSERT_TRUE(loop.log.wait_for("http_connection_closed"));
    std::optional<HttpAnswer> answer;
    // The worker's slot may come free slightly after its closing line is logged, and a connection
    // made in between is shut again. Hence up to 50 attempts, 20 ms apart, of which one has to be
    // answered.
    for (int attempt = 0; attempt < 50 && !answer; ++attempt) {
        auto next = loop.client();
        if (next->connected() && next->send(get("/next"))) answer = next->receive_answer(2s);
        if (!answer) std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
}

TEST(AcceptLoops, OneAddressHoldsAtMostItsShareOfThePublicWorkers) {
    RunningLoop loop(Mode::Tls);
    constexpr std::uint32_t BUSY = INADDR_LOOPBACK + 1;  // 127.0.0.2
    std::vector<std::unique_ptr<LoopbackClient>> clients;
    for (std::size_t i = 0; i < PUBLIC_WORKER_CAP_PER_ADDRESS; ++i) {
        clients.push_back(loop.client(false, BUSY));
        ASSERT_TRUE(clients.back()->connected()) << i;
        ASSERT_TRUE(clients.back()->send(get("/hold")));
        // As in the cap test, the answer shows that the connection is held by a worker, so the
        // address has used up its share when the loop ends.
        ASSERT_TRUE(clients.back()->receive_answer()) << i;
    }
    // The ninth from that address: shut at once, before any handshake.
    expect_shut_at_once(loop.port, BUSY);

    // Another address is served meanwhile, and the busy one again once one of its own leaves.
    auto other = loop.client();
    ASSERT_TRUE(other->send(get("/other")));
    const auto answer = other->receive_answer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    clients.front().reset();
    std::optional<HttpAnswer> again;
    for (int attempt = 0; attempt < 50 && !again; ++attempt) {
        auto next = loop.client(false, BUSY);
        if (next->connected() && next->send(get("/next"))) again = next->receive_answer(2s);
        if (!again) std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 200);
}

// Linux lists one entry per live thread of the process in this folder, so the count covers the
// test's own threads as well as those of the loop.
std::size_t thread_count() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
    return count;
}

TEST_P(BothListeners, StoppingShutsEveryConnectionAndJoinsEveryWorker) {
    // Taken before the loop starts, because the process may already have other threads; the checks
    // below compare with this number and not with a fixed one.
    const std::size_t threads_before = thread_count();
    RunningLoop loop(GetParam());
    std::vector<std::unique_ptr<LoopbackClient>> clients;
    for (int i = 0; i < 5; ++i) {
        clients.push_back(loop.client());
        ASSERT_TRUE(clients.back()->send(get("/idle")));
        ASSERT_TRUE(clients.back()->receive_answer());
    }
    // A sixth sits inside its request: a worker blocked in a read.
    clients.push_back(loop.client());
    ASSERT_TRUE(clients.back()->send("GET /half HTTP/1.1\r\n"));
    // The sixth client gets no answer to wait for, so this pause gives the loop time to accept it
    // and start its worker before the threads are counted.
    std::this_thread::sleep_for(100ms);

    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(thread_count(), threads_before + 7);  // the loop and its six workers
    loop.stop_and_join();
    // The read limits are 10 s here, so a stop that waited for the workers to time out would miss
    // this bound.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    // The workers were blocked in reads; the loop shut them and joined them before it returned.
    EXPECT_EQ(thread_count(), threads_before);
    const auto lines = loop.log.snapshot();
    if (GetParam() == Mode::Plain) {
        // Plain sockets read the shutdown as the end of the stream; TLS as a failed read, which
        // a stopping receiver does not answer or log.
        EXPECT_EQ(loop.log.count("http_connection_closed"), 5u) << loop.log.joined();
    }
    EXPECT_EQ(loop.log.count("http_request_error"), 0u) << loop.log.joined();
    for (auto& client : clients) EXPECT_TRUE(client->closed_by_server(2s));
    // The snapshot above was taken after the join. An equal size after the clients have been
    // checked shows that no thread was left to log anything more.
    EXPECT_EQ(loop.log.snapshot().size(), lines.size());  // nothing ran on after the join
}

// An idle loop waits in poll between connections: a connection after a quiet spell is still
// served, and the stop flag alone still ends the loop, as when the receiver's wake-up connection
// fails.
TEST_P(BothListeners, AnIdleLoopStillServesAndEndsOnTheFlagAlone) {
    RunningLoop loop(GetParam());
    for (int i = 0; i < 3; ++i) {
        std::this_thread::sleep_for(120ms);  // the loop idles past two of its pauses
        auto client = loop.client();
        ASSERT_TRUE(client->send(get("/idle")));
        ASSERT_TRUE(client->receive_answer());
    }
    const auto started = std::chrono::steady_clock::now();
    loop.stop_by_flag_and_join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

TEST(AcceptLoops, IPv4PeerOnTheDualStackListenerIsDotted) {
    RunningLoop loop(Mode::Tls);
    auto v4 = loop.client();
    ASSERT_TRUE(v4->send(get("/who")));
    const auto answer = v4->receive_answer();
    ASSERT_TRUE(answer);
    const std::string peer = nlohmann::json::parse(answer->body).at("peer");
    EXPECT_TRUE(peer.starts_with("127.0.0.1:")) << peer;
    ASSERT_TRUE(loop.log.wait_for("http_response"));
    EXPECT_NE(loop.log.joined().find("http_request peer=127.0.0.1:"), std::string::npos);
    EXPECT_EQ(loop.log.joined().find("ffff"), std::string::npos);

    auto v6 = loop.client(true);
    // Skips only the IPv6 half: the IPv4 checks above have already run.
    if (!v6->connected()) GTEST_SKIP() << "no IPv6 loopback here";
    ASSERT_TRUE(v6->send(get("/who")));
    const auto v6_answer = v6->receive_answer();
    ASSERT_TRUE(v6_answer);
    const std::string v6_peer = nlohmann::json::parse(v6_answer->body).at("peer");
    EXPECT_TRUE(v6_peer.starts_with("[::1]:")) << v6_peer;
}

TEST(AcceptLoops, TlsWorkerLogsTheHandshake) {
    RunningLoop loop(Mode::Tls);
    auto client = loop.client();
    ASSERT_TRUE(client->connected());
    EXPECT_EQ(peer_certificate_fingerprint(client->ssl()), test_identity().fingerprint);
    const int version = SSL_version(client->ssl());
    EXPECT_TRUE(version == TLS1_3_VERSION || version == TLS1_2_VERSION);
    // Once this second line is in, the first must be there too, so the two at() calls below have
    // lines to read.
    ASSERT_TRUE(loop.log.wait_for("tls_handshake_succeeded"));
    const auto lines = loop.log.snapshot();
    EXPECT_EQ(lines.at(0), "tls_connection_accepted");
    EXPECT_EQ(lines.at(1), "tls_handshake_succeeded");
}

TEST(AcceptLoops, TlsHandshakeThatNeverCompletesTimesOutAndFreesItsSlot) {
    AcceptLoopOptions options = quick_options();
    options.http.idle_read_timeout = 300ms;
    RunningLoop loop(Mode::Tls, options);
    // Connects and sends nothing, so the worker waits for a ClientHello until the shortened read
    // limit ends the handshake.
    const int silent = testing::connect_loopback(loop.port);
    ASSERT_GE(silent, 0);
    ASSERT_TRUE(loop.log.wait_for("tls_handshake_failed", 1, 5s));
    // A receive time-out on a socket is reported as EAGAIN, which is the WouldBlock in this line.
    EXPECT_EQ(loop.log.snapshot().back(), "tls_handshake_failed io_kind=WouldBlock");
    ::close(silent);

    // Plain HTTP on the TLS port is a handshake failure too.
    const int plain = testing::connect_loopback(loop.port);
    ASSERT_GE(plain, 0);
    const std::string request = get("/health");
    ASSERT_GT(::send(plain, request.data(), request.size(), MSG_NOSIGNAL), 0);
    // Waits for two lines because the failure of the silent client is still in the log and would
    // satisfy a wait for one.
    ASSERT_TRUE(loop.log.wait_for("tls_handshake_failed", 2, 5s));
    EXPECT_EQ(loop.log.snapshot().back(), "tls_handshake_failed io_kind=InvalidData");
    ::close(plain);
}

// A peer that goes away without the orderly end (no close-notify over TLS, a bare FIN or a
// reset): before the first byte of a request the connection just ends; inside one the request
// was cut short and is an error.
TEST_P(BothListeners, APeerThatLeavesAbruptlyIsAnErrorOnlyInsideARequest) {
    const bool tls = GetParam() == Mode::Tls;
    struct Case {
        std::string_view name;
        std::string answered;  // a request answered before leaving
        std::string partial;   // bytes sent just before leaving
        bool reset;
        std::string_view error;  // the http_request_error's tail, or empty for a clean end
    };
    const std::vector<Case> cases = {
        {"before any request", "", "", false, ""},
        {"after an answer", get("/one"), "", false, ""},
        {"reset after an answer", get("/one"), "", true, ""},
        {"inside the headers", "", "GET /two HTTP/1.1\r\nHost: 127", false,
         tls ? "status=500 error=tls error: unexpected eof while reading" : "status=400 error=request headers ended unexpectedly"},
        {"inside a body", "", "POST /x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\nabc", false,
         tls ? "status=500 error=tls error: unexpected eof while reading" : "status=400 error=client closed request body early"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh loop per case starts with an empty log, so the counts below concern this one
        // connection.
        RunningLoop loop(GetParam());
        {
            auto client = loop.client();
            ASSERT_TRUE(client->connected());
            if (!c.answered.empty()) {
                ASSERT_TRUE(client->send(c.answered));
                ASSERT_TRUE(client->receive_answer());
            }
            if (!c.partial.empty()) {
                ASSERT_TRUE(client->send(c.partial));
            }
            // Lets the worker read what was sent before the client goes. This matters most for the
            // reset, which can make the system discard data that has not been read yet.
            std::this_thread::sleep_for(50ms);
            if (c.reset) {
                // Lingering switched on with a time of zero makes the close send a reset instead
                // of an orderly FIN.
                const linger abort{1, 0};
                ::setsockopt(client->fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
            }
            client->drop();
        }
        // The two endings exclude each other: a clean end logs the closing line and no error, a
        // cut request logs the error and no closing line. The branches below check both halves.
        const std::string_view end = c.error.empty() ? "http_connection_closed" : "http_request_error";
        ASSERT_TRUE(loop.log.wait_for(end)) << loop.log.joined();
        const std::string log = loop.log.joined();
        if (c.error.empty()) {
            EXPECT_EQ(loop.log.count("http_request_error"), 0u) << log;
            EXPECT_EQ(log.find("status=500"), std::string::npos) << log;
            EXPECT_NE(log.find("http_connection_closed peer=127.0.0.1:"), std::string::npos) << log;
            // The closing line carries the number of requests served, 1 where an answer was
            // received first and otherwise 0.
            EXPECT_NE(log.find(fmt::format("requests={}", c.answered.empty() ? 0 : 1)), std::string::npos) << log;
        } else {
            EXPECT_NE(log.find(c.error), std::string::npos) << log;
            EXPECT_EQ(loop.log.count("http_connection_closed"), 0u) << log;
        }
    }
}

TEST(AcceptLoops, TlsPeerThatEndsWithCloseNotifyBetweenRequestsEndsCleanly) {
    RunningLoop loop(Mode::Tls);
    {
        auto client = loop.client();
        ASSERT_TRUE(client->send(get("/one")));
        ASSERT_TRUE(client->receive_answer());
        // Sends the close-notify while the socket stays open, so the server sees an orderly end of
        // TLS and then closes its side.
        SSL_shutdown(client->ssl());
        EXPECT_TRUE(client->closed_by_server());
    }
    ASSERT_TRUE(loop.log.wait_for("http_connection_closed"));
}

TEST(AcceptLoops, ANewConfigurationOnlyReachesLaterConnections) {
    RunningLoop loop(Mode::Tls);
    auto before = loop.client();
    ASSERT_TRUE(before->connected());
    {
        // The guard lives in its own block so that the write lock is released before the next
        // client connects; the accept loop needs the same lock to read the configuration.
        auto guard = loop.tls_config->write();
        ASSERT_TRUE(guard);
        guard->config() = test_identity(1).server_config;
    }
    auto after = loop.client();
    ASSERT_TRUE(after->connected());
    // The first connection finished its handshake before the change, so it shows the first
    // identity. It also keeps working under that one, as the request below checks.
    EXPECT_EQ(peer_certificate_fingerprint(before->ssl()), test_identity(0).fingerprint);
    EXPECT_EQ(peer_certificate_fingerprint(after->ssl()), test_identity(1).fingerprint);
    ASSERT_TRUE(before->send(get("/still")));
    const auto answer = before->receive_answer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
}

TEST(AcceptLoops, PoisonedConfigurationLockEndsThePublicLoop) {
    RunningLoop loop(Mode::Tls);
    auto served = loop.client();
    ASSERT_TRUE(served->send(get("/first")));
    // Makes sure a worker is serving a live connection at the moment the loop ends, so that
    // shutting and joining it is really exercised.
    ASSERT_TRUE(served->receive_answer());
    loop.tls_config->poison();
    // The loop notices the poisoned lock when it handles a new connection; this one triggers that
    // and is closed without a byte.
    const int next = testing::connect_loopback(loop.port);
    ASSERT_GE(next, 0);
    char byte;
    timeval limit{5, 0};
    ::setsockopt(next, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    EXPECT_LE(::recv(next, &byte, 1, 0), 0);
    ::close(next);
    // The loop ends by itself, with the live connection shut and its worker joined.
    EXPECT_TRUE(served->closed_by_server(5s));
    // The loop has ended already, so this only collects its thread, and the wake-up connection is
    // allowed to fail.
    loop.stop_and_join();
    EXPECT_EQ(loop.log.count("tls_listener_stopped"), 0u);
}

// A loaded core on a scratch folder whose token `token` belongs to "phone-1".
SharedCore core_with_phone_token(const testing::ScratchFolder& folder, const std::string& token) {
    auto loaded = NativeReceiverCore::load_with_archive_rule("https://127.0.0.1:8765", folder.path(),
                                                             receiver_metadata_folder(folder.path()) / "tmp", "Desk",
                                                             "Space", std::nullopt, "yyyy-mm");
    EXPECT_TRUE(loaded) << loaded.error();
    // The table is keyed by the hash of the token, not by the token itself. The entry is added
    // before share_core, while this function is still the only user of the core.
    loaded->token_hashes[token_hash(token)] = "phone-1";
    return share_core(std::move(*loaded));
}

TEST(AcceptLoops, TheRouteTableRefusesAnUnknownTokenBeforeTheBody) {
    testing::ScratchFolder folder;
    const std::string token = random_token().value();
    const SharedCore core = core_with_phone_token(folder, token);
    std::atomic<int> handled{0};
    // Takes the receiver's real route with its access rules and replaces only the handler below,
    // so the test covers the checks made ahead of a handler.
    auto manifest = receiver_route("POST", "/api/v1/manifest");
    ASSERT_TRUE(manifest);
    manifest->handler = [&handled](RouteCall& call) {
        ++handled;
        // The device is dereferenced without a check: a request should get here only after its
        // token has been matched to one.
        return HttpResponse::json(200, nlohmann::json{{"device", *call.device}});
    };
    // The router callback has to stay copyable, so it holds the table through a shared pointer;
    // being const, the table can be read by several workers at once.
    auto table = std::make_shared<const RouteTable>(RouteTable{std::move(*manifest)});
    ConnectionServices services{[core, table](HttpRequest request, const std::string& peer) {
                                    return route_request_from_source(std::move(request), core, peer, *table);
                                },
                                {}};
    RunningLoop loop(Mode::Tls, quick_options(), std::move(services));
    // `authorization` is a whole header line with its CRLF, or empty. Each call opens a connection
    // of its own, so one refusal cannot affect the next request.
    const auto post = [&](std::string_view authorization, std::string_view body) {
        auto client = loop.client();
        EXPECT_TRUE(client->send(fmt::format("POST /api/v1/manifest HTTP/1.1\r\n{}Content-Length: {}\r\n\r\n{}",
                                             authorization, body.size(), body)));
        return client->receive_answer();
    };
    // The body is malformed as well, so the answer shows which check comes first: 401 means the
    // token was judged before the JSON. The same body with a known token gives 400 below.
    const auto unknown = post("Authorization: Bearer ks2-unknown\r\n", "{malformed");
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->status, 401);
    EXPECT_EQ(unknown->error(), "authorization token is required");
    const auto malformed = post("Authorization: Bearer " + token + "\r\n", "{malformed");
    ASSERT_TRUE(malformed);
    EXPECT_EQ(malformed->status, 400);
    EXPECT_TRUE(malformed->error().starts_with("invalid JSON: "));
    const auto accepted = post("Authorization: Bearer " + token + "\r\n", "{}");
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->status, 200);
    // Of the three requests only the last reached the handler; the malformed one was refused
    // before it.
    EXPECT_EQ(handled.load(), 1);
}

TEST(AcceptLoops, FatalAcceptErrorEndsTheLoopWithOneLine) {
    // A socket that is not listening: accept fails with EINVAL.
    OwnedSocket not_listening(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    ASSERT_TRUE(not_listening);
    LogLines log;
    auto stop = std::make_shared<std::atomic<bool>>(false);
    ConnectionServices services{[](HttpRequest, const std::string&) { return HttpResponse::json(200, {}); },
                                [&log](const std::string& line) { log.add(line); }};
    std::thread loop(http_accept_loop, std::move(not_listening), services, stop, quick_options());
    loop.join();  // ends without the stop flag
    // Compares the whole log, so the loop must write this line exactly once and nothing else.
    EXPECT_EQ(log.snapshot(), std::vector<std::string>{"control_listener_stopped io_kind=InvalidInput"});
}

// A peer that sends a byte now and then, each within the receive time-out, is dropped at the
// deadline of the TLS handshake or of the request head instead of holding its worker for as
// long as it keeps sending (a crowd of them would hold every worker).
TEST(AcceptLoops, TrickledHandshakesAndHeadsEndAtTheirDeadlines) {
    AcceptLoopOptions options = quick_options();
    options.http.idle_read_timeout = 400ms;  // far above the pause between bytes
    options.http.head_deadline = 700ms;
    options.handshake_deadline = 700ms;
    constexpr auto pause = 100ms;
    const std::string head_start = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    const std::string slow = "x-slow: " + std::string(60, 'a');  // 6 s at one byte per pause
    // The ways to trickle differ in what the worker sees. With a record per byte, every read
    // yields one byte of the request. With one record sent in pieces, the socket is busy but no
    // byte can be decrypted until the record is complete, so a deadline checked only between
    // successful reads would not be enough.
    enum class Drip { handshake, plain_bytes, tls_record_per_byte, bytes_of_one_tls_record };
    // The expected status depends on how far the head got. Where `at_once` is empty the request
    // line is never finished and the connection just ends; where it brings the request line and a
    // header, the answer is 408.
    const struct {
        std::string name;
        Mode mode;
        Drip drip;
        std::string at_once;
        int status;  // 408, or 0: the connection ends without an answer
    } cases[] = {
        {"handshake", Mode::Tls, Drip::handshake, "", 0},
        {"plain request line", Mode::Plain, Drip::plain_bytes, "", 0},
        {"plain headers", Mode::Plain, Drip::plain_bytes, head_start, 408},
        {"tls request line, a record per byte", Mode::Tls, Drip::tls_record_per_byte, "", 0},
        {"tls headers, a record per byte", Mode::Tls, Drip::tls_record_per_byte, head_start, 408},
        {"tls headers, one record a byte at a time", Mode::Tls, Drip::bytes_of_one_tls_record, head_start, 408},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunningLoop loop(c.mode, options);
        const auto started = std::chrono::steady_clock::now();
        bool ended = false;
        if (c.drip == Drip::handshake) {
            const int fd = testing::connect_loopback(loop.port);
            ASSERT_GE(fd, 0);
            for (const char byte : client_hello()) {
                pollfd pfd{fd, POLLIN, 0};
                // The poll is both the pause between bytes and the watch for the end. If the
                // socket becomes readable, recv tells a close (0 or less) from bytes sent by the
                // server, which would leave `ended` false.
                if (::poll(&pfd, 1, static_cast<int>(pause.count())) > 0) {
                    char answer;
                    ended = ::recv(fd, &answer, 1, 0) <= 0;
                    break;
                }
                if (::send(fd, &byte, 1, MSG_NOSIGNAL) != 1) break;
            }
            ::close(fd);
            EXPECT_TRUE(loop.log.wait_for("tls_handshake_failed", 1, 1s));
            EXPECT_EQ(loop.log.snapshot().back(), "tls_handshake_failed io_kind=WouldBlock");
        } else {
            auto client = loop.client();
            ASSERT_TRUE(client->connected());
            if (!c.at_once.empty()) {
                ASSERT_TRUE(client->send(c.at_once));
            }
            // Without a head sent at once, the slow text is put behind `GET /` and has no line
            // end, so the server stays inside the request line all the way.
            std::string bytes = c.at_once.empty() ? "GET /" + slow : slow;
            // Has to come after `at_once` was sent, because from this call on the client's own
            // writes no longer reach the socket.
            if (c.drip == Drip::bytes_of_one_tls_record) bytes = tls_records(*client, bytes);
            for (const char byte : bytes) {
                if (client->closed_by_server(pause)) {
                    ended = true;
                    break;
                }
                // The bytes of the single record are already encrypted and go straight to the
                // socket. In the other cases the client sends the byte itself, which over TLS
                // wraps each one in its own record.
                const bool sent = c.drip == Drip::bytes_of_one_tls_record
                                      ? ::send(client->fd(), &byte, 1, MSG_NOSIGNAL) == 1
                                      : client->send(std::string_view(&byte, 1));
                if (!sent) break;
            }
            const auto answers = client->receive_answers(1, 10ms);  // what came before the end
            if (c.status == 0) {
                EXPECT_TRUE(answers.empty());
            } else {
                ASSERT_EQ(answers.size(), 1u);
                EXPECT_EQ(answers[0].status, c.status);
                EXPECT_EQ(answers[0].error(), "request read timed out");
            }
        }
        EXPECT_TRUE(ended);
        // The slow header is 68 bytes long, so at 100 ms each it would take well over 6 s. Ending
        // within 2.5 s therefore shows the 700 ms deadline at work and not the end of the data.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 2500ms);
    }
}

// Only a route that exists, and a caller it accepts, get their body read: the answer comes at
// once, with the body never sent (nor invited by an interim answer).
TEST(AcceptLoops, ABodyIsReadOnlyForARouteAndACallerItAccepts) {
    testing::ScratchFolder folder;
    const std::string token = random_token().value();
    const SharedCore core = core_with_phone_token(folder, token);
    // Uses the receiver's own services, so the real route table, head check and body limits decide
    // here.
    RunningLoop loop(Mode::Tls, quick_options(), receiver_connection_services(core));
    const std::string phone = "Authorization: Bearer " + token + "\r\n";
    const std::string chunk = "PUT /api/v1/uploads/u/resources/r/chunk?offset=0 HTTP/1.1\r\n";
    // The largest lengths, 16777216 and 4194304, are exactly at the limits that the limits test
    // exceeds by one. They pass the size check, so the answer comes from the check of the route or
    // the caller.
    const struct {
        std::string head;
        int status;
        std::string error;
    } cases[] = {
        {chunk + "Content-Length: 16777216\r\n\r\n", 401, "authorization token is required"},
        {chunk + "Expect: 100-continue\r\nContent-Length: 16777216\r\n\r\n", 401, "authorization token is required"},
        {chunk + "Authorization: Bearer ks2-unknown\r\nTransfer-Encoding: chunked\r\n\r\n", 401,
         "authorization token is required"},
        {"POST /api/v1/manifest HTTP/1.1\r\nContent-Length: 4194304\r\n\r\n", 401, "authorization token is required"},
        {"POST /api/v1/library/audit HTTP/1.1\r\nContent-Length: 100\r\n\r\n", 401, "authorization token is required"},
        {"POST /api/v1/library/discovery/refresh HTTP/1.1\r\n" + phone + "Content-Length: 10\r\n\r\n", 403,
         "only the local Desktop session can audit the backup library"},
        {"POST /api/v1/nowhere HTTP/1.1\r\n" + phone + "Content-Length: 10\r\n\r\n", 404, "endpoint not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.head);
        auto client = loop.client();
        ASSERT_TRUE(client->send(c.head));
        // Asks for two answers so that an interim 100 before the refusal would be noticed. The 2 s
        // wait is far below the 10 s body limits, so an answer that waited for the body would come
        // too late.
        const auto answers = client->receive_answers(2, 2s);
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0].status, c.status);
        EXPECT_EQ(answers[0].error(), c.error);
        // The connection cannot be reused after such an answer: the unread body, if it came, would
        // be taken for the next request.
        EXPECT_EQ(answers[0].header("Connection"), "close");
        EXPECT_TRUE(client->closed_by_server(2s));
    }

    // The phone's own chunk is read, then judged by its handler.
    auto client = loop.client();
    ASSERT_TRUE(client->send(chunk + phone + "Content-Length: 5\r\n\r\n"));
    // Silence for 300 ms means that the head was accepted and the worker is waiting for the five
    // bytes; a refusal would have arrived by now.
    EXPECT_FALSE(client->receive_answer(300ms));
    ASSERT_TRUE(client->send("hello"));
    const auto answer = client->receive_answer();
    ASSERT_TRUE(answer);
    // The 404 here is the handler's own answer, as its text tells: no upload `u` exists. An
    // unknown route would say `endpoint not found`.
    EXPECT_EQ(answer->status, 404);
    EXPECT_EQ(answer->error(), "upload not found");
}

// The control port answers only what this computer's own client sends: a web page that reached
// 127.0.0.1 under a name of its own, or scripted it from another origin, is refused before any
// route or body. The public port serves the phone under whatever name it used.
TEST(AcceptLoops, TheControlListenerAnswersOnlyLoopbackRequests) {
    RunningLoop control(Mode::Plain);
    std::atomic<int> routed{0};
    // Counts the requests that reach the router. It is set before the first client connects, since
    // the workers read the hook without a lock.
    control.route_hook = [&routed](const HttpRequest&) { ++routed; };
    // Built at run time because the system picks the port; a Host line that names the port must be
    // accepted just like one without.
    const std::string loopback = fmt::format("Host: 127.0.0.1:{}\r\n", control.port);
    const struct {
        std::string request;
        int status;
        std::string error;
    } cases[] = {
        {"GET /api/v1/pairing HTTP/1.1\r\nHost: evil.example\r\nOrigin: http://evil.example\r\n\r\n", 403,
         std::string(FOREIGN_HOST_REFUSED)},
        {"POST /api/v1/pair HTTP/1.1\r\nHost: evil.example:80\r\nContent-Length: 4096\r\n\r\n", 403,
         std::string(FOREIGN_HOST_REFUSED)},
        {"GET /api/v1/pairing HTTP/1.1\r\n\r\n", 403, std::string(FOREIGN_HOST_REFUSED)},
        {"GET /api/v1/pairing HTTP/1.1\r\n" + loopback + "Origin: http://evil.example\r\n\r\n", 403,
         std::string(FOREIGN_ORIGIN_REFUSED)},
        {"GET /api/v1/pairing HTTP/1.1\r\n" + loopback + "Origin: null\r\n\r\n", 403,
         std::string(FOREIGN_ORIGIN_REFUSED)},
        // A TLS client on the plain port: its ClientHello is no request line, the client's
        // fault. Mostly its bytes up to the first LF are not UTF-8; when its random bytes
        // happen to be, they make an invalid request line ("" below: either error).
        {client_hello(), 400, ""},
        {"GET /api/v1/pairing HTTP/1.1\r\n" + loopback + "\r\n", 200, ""},
        {"GET /api/v1/pairing HTTP/1.1\r\nHost: localhost\r\nOrigin: http://localhost:5173\r\n\r\n", 200, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request.substr(0, 60));
        const int routed_before = routed.load();
        auto client = control.client();
        ASSERT_TRUE(client->send(c.request));
        const auto answer = client->receive_answer(2s);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, c.status);
        if (c.status == 200) {
            // The hook runs before the router returns its answer, so the counter is already up to
            // date when the client has received that answer.
            EXPECT_EQ(routed.load(), routed_before + 1);
        } else {
            if (c.error.empty()) {
                EXPECT_TRUE(answer->error() == "stream did not contain valid UTF-8" ||
                            answer->error() == "invalid request line")
                    << answer->error();
            } else {
                EXPECT_EQ(answer->error(), c.error);
            }
            // The refusal must come before routing: an unchanged counter shows that the router was
            // not called for this request.
            EXPECT_EQ(routed.load(), routed_before);
            EXPECT_TRUE(client->closed_by_server(2s));
        }
    }

    RunningLoop public_loop(Mode::Tls);
    auto phone = public_loop.client();
    // Host and Origin here are of the kind that the control listener refuses with 403 above; the
    // public loop of the same fixture answers them with 200.
    ASSERT_TRUE(phone->send("GET /health HTTP/1.1\r\nHost: kestrova.local:8765\r\nOrigin: http://evil.example\r\n\r\n"));
    const auto answer = phone->receive_answer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
}

}  // namespace
}  // namespace kestrova::native_receiver
