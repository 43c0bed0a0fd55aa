/*
 * Drives the HTTP connection loop from the client end of a real socket and checks the answers, the
 * requests the router saw, the log lines and the loop's result. A helper runs the loop on its own
 * thread; a test sends raw bytes, reads until the server closes, then joins the thread and
 * inspects what was recorded. The router, the log callback and the test share the recorded
 * requests and lines under one mutex, while the loop's result is read only after the join. Most
 * limits are tested at their exact edge through tables of raw requests. The last test skips the
 * socket and thread and feeds the request reader from memory to measure heap use.
 */
#include "native_receiver/server/http_connection.hpp"

#include <algorithm>
#include <cerrno>
#include <future>
#include <memory>
#include <mutex>
#include <regex>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "native_receiver/routes/receiver_routes.hpp"

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's count of the heap in use (its allocator replaces malloc's).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

namespace kestrova::native_receiver {
namespace {

using namespace std::chrono_literals;

// One parsed answer. Header names keep the case the server sent, so lookups such as "Connection"
// must match it exactly; a header sent twice would keep its last value.
struct Answer {
    int status = 0;
    std::string reason;
    std::map<std::string, std::string> headers;
    std::string body;

    // Only for error answers: the JSON parser throws when the body is not JSON or has no "error"
    // string, which fails the test at that point.
    std::string error() const { return nlohmann::json::parse(body).at("error").get<std::string>(); }
};

// Splits what the server sent into its answers (the interim 100 Continue included).
std::vector<Answer> parse_answers(std::string_view bytes) {
    std::vector<Answer> answers;
    // Each round removes one head and its body from the front of the view, so the bytes left
    // always start at the next status line.
    while (!bytes.empty()) {
        const auto head_end = bytes.find("\r\n\r\n");
        // Without the empty line there is no complete head to parse. The failure is recorded and
        // the answers parsed so far are still returned.
        if (head_end == std::string_view::npos) {
            ADD_FAILURE() << "incomplete head: " << bytes;
            break;
        }
        std::string_view head = bytes.substr(0, head_end);
        bytes.remove_prefix(head_end + 4);
        Answer answer;
        const auto line_end = head.find("\r\n");
        const std::string_view status_line = head.substr(0, line_end);
        // Fixed offsets work because "HTTP/1.1 " is nine characters: in "HTTP/1.1 200 OK" the
        // status is at 9 to 11 and the reason starts at 13.
        answer.status = std::stoi(std::string(status_line.substr(9, 3)));
        answer.reason = status_line.substr(13);
        // A head with only a status line, such as the interim 100 answer, has no CR LF left in it,
        // so there are no header lines to walk.
        head = line_end == std::string_view::npos ? std::string_view{} : head.substr(line_end + 2);
        while (!head.empty()) {
            // The last header line has no CR LF, since the head was cut before the empty line. The
            // search then gives npos, substr takes the rest and the loop ends.
            const auto end = head.find("\r\n");
            const std::string_view line = head.substr(0, end);
            const auto colon = line.find(": ");
            answer.headers[std::string(line.substr(0, colon))] = line.substr(colon + 2);
            head = end == std::string_view::npos ? std::string_view{} : head.substr(end + 2);
        }
        // An answer without Content-Length counts as having no body. That is what lets a 100
        // Continue be followed directly by the status line of the final answer.
        const auto length = answer.headers.contains("Content-Length")
                                ? std::stoull(answer.headers["Content-Length"])
                                : 0;
        answer.body = bytes.substr(0, length);
        // substr shortens an overlong count by itself, but remove_prefix must not go past the end.
        // A body cut short therefore shows up as a short body in the answer.
        bytes.remove_prefix(std::min<size_t>(length, bytes.size()));
        answers.push_back(std::move(answer));
    }
    return answers;
}

// A copy of what the router was given, kept after the request itself is gone. The shared pointer
// also keeps the body sink alive, so a test can look into it later.
struct Seen {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;
    std::string body;
    std::uint64_t body_bytes = 0;
    std::shared_ptr<RequestBodySink> sink;
};

// One connection: the client end in the test, handle_stream on a thread of its own with a
// router that answers every request 200 and remembers it.
class Connection {
public:
    struct Options {
        // Ten seconds is far longer than the pauses the tests make, so a time-out does not end a
        // connection unless a test sets shorter values.
        HttpTimings timings{.idle_read_timeout = 10s, .body_read_timeout = 10s, .body_stall_limit = 10s,
                            .retry_pause = 25ms};
        bool stop_at_start = false;
        // Called on the server thread after the request is recorded and with the mutex released,
        // so it may block or let the test call seen() meanwhile.
        std::function<void(Connection&)> in_router;  // runs inside the router
        bool loopback_tcp = false;
        RequestHeadCheck head_check;
        RequestBodyLimit body_limit = receiver_body_limit;  // the running receiver's
        RequestBodySinkOpener body_sink;
    };

    Connection() : Connection(Options{}) {}
    // Starts the thread in the constructor body, when the members declared after server_ (the
    // result, the mutex and the two lists) already exist. The thread captures this, so the object
    // must stay in place until it is joined.
    explicit Connection(Options options) : options_(std::move(options)) {
        int server_fd = -1;
        if (options_.loopback_tcp) {
            connect_over_loopback(server_fd);
        } else {
            // A connected pair of local sockets needs no port and no accept: fds[0] stays with the
            // test and fds[1] goes to the server.
            int fds[2];
            EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
            client_ = fds[0];
            server_fd = fds[1];
        }
        // Must be set before the thread starts, or the loop could read a request before it sees
        // the flag.
        stop.store(options_.stop_at_start);
        auto stream = std::make_unique<TcpReceiverStream>(server_fd, "peer-1");
        // The listener sets the idle time-out before the loop starts.
        stream->set_receiver_read_timeout(options_.timings.idle_read_timeout);
        // The lambda is mutable because it moves the stream out of its own capture into
        // handle_stream, which then owns the server end. The test keeps no other handle to it.
        server_ = std::thread([this, stream = std::move(stream)]() mutable {
            result_ = handle_stream(std::move(stream), [this](HttpRequest request) { return route(std::move(request)); },
                                    [this](const std::string& line) {
                                        // The log callback runs on the server thread while a test
                                        // may be copying the list.
                                        const std::lock_guard lock(mutex_);
                                        log_.push_back(line);
                                    },
                                    stop, options_.timings, options_.head_check, options_.body_limit,
                                    options_.body_sink);
        });
    }

    ~Connection() {
        // After finish() the thread is already joined. Otherwise it must be joined here, since
        // destroying a joinable std::thread terminates the program; the shutdown before it wakes a
        // server still waiting for input.
        if (server_.joinable()) {
            ::shutdown(client_, SHUT_RDWR);
            server_.join();
        }
        ::close(client_);
    }

    // Blocks until the kernel has taken all the bytes, and reads no answers meanwhile. Large
    // bodies therefore depend on the server thread draining the socket.
    void send(std::string_view bytes) {
        while (!bytes.empty()) {
            // MSG_NOSIGNAL turns a write to a closed peer into an error that is reported here,
            // where SIGPIPE would end the whole test program.
            const ssize_t n = ::send(client_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) {
                ADD_FAILURE() << "send failed: " << errno;
                return;
            }
            bytes.remove_prefix(static_cast<size_t>(n));
        }
    }
    // Ends only the sending direction: the server reads an end of stream, while its answers can
    // still be received.
    void close_write() { ::shutdown(client_, SHUT_WR); }
    // Sends one byte at a time, `pause` apart, until all are sent or the server ends the
    // connection; gives the time from the first byte until it did (or until the last was sent).
    std::chrono::milliseconds trickle(std::string_view bytes, std::chrono::milliseconds pause) {
        const auto started = std::chrono::steady_clock::now();
        for (const char byte : bytes) {
            pollfd pfd{client_, POLLIN, 0};
            // The poll is both the pause and the check for the server's reaction: it returns 0
            // after the full pause and more than 0 as soon as there is something to read. The
            // first byte thus goes out after one pause.
            if (::poll(&pfd, 1, static_cast<int>(pause.count())) > 0) break;  // an answer, or the end
            if (::send(client_, &byte, 1, MSG_NOSIGNAL) != 1) break;
        }
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    }
    void close_client() {
        ::close(client_);
        // Keeps the destructor from closing the same number again, which by then could belong to
        // another open descriptor.
        client_ = -1;
    }

    // Everything the server sends until it closes the connection.
    std::string receive_all() {
        std::string bytes;
        // Longer than the ten-second default time-outs, so a connection the test merely leaves
        // idle is ended by the server before this limit makes the test fail.
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        char buffer[65536];
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd pfd{client_, POLLIN, 0};
            // Wakes ten times a second so that the deadline is checked even when nothing arrives.
            if (::poll(&pfd, 1, 100) <= 0) continue;
            const ssize_t n = ::recv(client_, buffer, sizeof buffer, 0);
            if (n > 0) {
                bytes.append(buffer, static_cast<size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            return bytes;  // end of stream, or a reset after the server dropped unread input
        }
        ADD_FAILURE() << "the server did not close the connection";
        return bytes;
    }
    // Waits for the server to close, so the test must first give it a reason: a "Connection:
    // close" request, a refused one, a half-close, a time-out or the stop flag. It uses up the
    // stream, so it is called once per connection.
    std::vector<Answer> answers() { return parse_answers(receive_all()); }

    // Waits for the loop to return without telling it to stop, so the connection must already be
    // ending. Call it at most once, as joining a joined thread throws. The join is also what makes
    // reading result_ without the mutex correct.
    IoResult<void> finish() {
        server_.join();
        return result_;
    }
    // Gives a copy made under the lock, because the server thread may still be adding lines.
    std::vector<std::string> log() {
        const std::lock_guard lock(mutex_);
        return log_;
    }
    std::vector<Seen> seen() {
        const std::lock_guard lock(mutex_);
        return seen_;
    }

    // Atomic because the test or the router hook sets it while the loop reads it. It is public so
    // that in_router can reach it through the connection it is given.
    std::atomic<bool> stop{false};

private:
    void connect_over_loopback(int& server_fd) {
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The zeroed port asks the kernel for a free one on bind. getsockname then writes the
        // chosen port back into this address, and the connect below uses it.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        // The backlog lets connect complete before accept4 is called, so one thread can set up
        // both ends in turn.
        EXPECT_EQ(::listen(listener, 1), 0);
        EXPECT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
        client_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_EQ(::connect(client_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        server_fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        EXPECT_GE(server_fd, 0);
        ::close(listener);
    }

    HttpResponse route(HttpRequest request) {
        {
            // The lock covers only the recording. Holding it during in_router would hang the test
            // that polls seen() while its router hook is blocked.
            const std::lock_guard lock(mutex_);
            seen_.push_back(
                {request.method, request.target, request.headers, request.body, request.body_bytes(), request.body_sink});
        }
        if (options_.in_router) options_.in_router(*this);
        // Echoes the target, so the length of the answer body differs with the request; tests take
        // expected body_bytes from the answer itself.
        return HttpResponse::json(200, {{"target", request.target}});
    }

    Options options_;
    int client_ = -1;
    std::thread server_;
    // Written by the server thread without the lock, so it may be read only after the join in
    // finish().
    IoResult<void> result_;
    // Guards log_ and seen_, the two lists the server thread fills while the test may read them.
    std::mutex mutex_;
    std::vector<std::string> log_;
    std::vector<Seen> seen_;
};

// Makes lines comparable between runs: "elapsed_ms=12" becomes "elapsed_ms=T", and the rest of the
// line stays as it was.
std::vector<std::string> without_times(std::vector<std::string> lines) {
    static const std::regex elapsed("elapsed_ms=[0-9]+");
    for (auto& line : lines) line = std::regex_replace(line, elapsed, "elapsed_ms=T");
    return lines;
}

// Builds header lines with different names (h0, h1 and so on), so none is refused as a duplicate.
// With a one-digit index a line takes value_size + 6 bytes: "h0: " is four and CR LF two, so 8186
// gives a line of 8192 bytes.
std::string headers_of(size_t count, size_t value_size = 1) {
    std::string out;
    for (size_t i = 0; i < count; ++i) out += "h" + std::to_string(i) + ": " + std::string(value_size, 'v') + "\r\n";
    return out;
}

TEST(HandleStream, KeepsTheConnectionAndEarlyBytesAcrossRequests) {
    Connection connection;
    // Three requests in one write: the buffer must hand the second and third on.
    connection.send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n"
                    "POST /b?x=1 HTTP/1.1\r\nContent-Length: 3\r\n\r\nxyz"
                    "GET /c HTTP/1.0\r\n\r\n");
    // Leaves the connection open and quiet for a moment, so the fourth request normally reaches a
    // server that has finished the first three and is waiting.
    std::this_thread::sleep_for(50ms);
    // The header is a list of options compared without regard to case, so "Close" as its second
    // entry must still end the connection.
    connection.send("GET /d HTTP/1.1\r\nConnection: keep-alive, Close\r\n\r\n");
    const auto answers = connection.answers();
    ASSERT_EQ(answers.size(), 4u);
    // The third request is HTTP/1.0 and has no Connection header, yet its connection is kept as
    // well: the version does not decide this.
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(answers[i].headers.at("Connection"), "keep-alive") << i;
    EXPECT_EQ(answers[3].headers.at("Connection"), "close");
    EXPECT_TRUE(connection.finish());

    const auto seen = connection.seen();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].target, "/a");
    // Header names reach the router in lower case, "Host" as "host".
    EXPECT_EQ(seen[0].headers, (std::map<std::string, std::string>{{"host", "x"}}));
    EXPECT_EQ(seen[1].method, "POST");
    EXPECT_EQ(seen[1].target, "/b?x=1");
    EXPECT_EQ(seen[1].body, "xyz");
    EXPECT_EQ(seen[2].target, "/c");
    EXPECT_EQ(seen[3].target, "/d");

    const auto log = without_times(connection.log());
    // The first request has no body and writes three lines (start, request, response), so the
    // POST's six lines are at index 3 to 8.
    const std::vector<std::string> post_lines(log.begin() + 3, log.begin() + 9);
    EXPECT_EQ(post_lines, (std::vector<std::string>{
        "http_request_start peer=peer-1 method=POST target=/b?x=1 content_length=3 transfer_encoding=identity",
        "http_body_read_start peer=peer-1 method=POST target=/b?x=1 expected_bytes=3",
        "http_body_read_progress peer=peer-1 method=POST target=/b?x=1 read_bytes=3 expected_bytes=3 waits=0",
        "http_body_read_done peer=peer-1 method=POST target=/b?x=1 body_bytes=3",
        "http_request peer=peer-1 request_count=2 method=POST target=/b?x=1 body_bytes=3 keep_alive_candidate=true",
        "http_response peer=peer-1 request_count=2 method=POST target=/b?x=1 status=200 keep_alive=true "
        "elapsed_ms=T body_bytes=" + std::to_string(answers[1].body.size()),
    }));
    // Cut before the elapsed time, which varies. The response is also the last line: a connection
    // ended by a "close" answer adds no http_connection_closed line.
    EXPECT_EQ(log.back().substr(0, log.back().find(" elapsed_ms")),
              "http_response peer=peer-1 request_count=4 method=GET target=/d status=200 keep_alive=false");
}

TEST(HandleStream, PeerThatLeavesEndsTheConnectionWithoutAnAnswer) {
    Connection connection;
    connection.send("GET /health\r\n\r\n");
    // The server answers the request it has, then finds the end of the stream where the next
    // request line would start. That is a normal end, not an error.
    connection.close_write();
    const auto answers = connection.answers();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].status, 200);
    EXPECT_TRUE(connection.finish());
    EXPECT_EQ(without_times(connection.log()).back(),
              "http_connection_closed peer=peer-1 requests=1 elapsed_ms=T");
}

TEST(HandleStream, IdleConnectionEndsSilentlyAfterTheReceiveTimeOut) {
    Connection::Options options;
    options.timings.idle_read_timeout = 50ms;
    Connection connection(options);
    // No request line ever started, so the time-out brings no 408. The only trace is the closing
    // line with requests=0.
    EXPECT_EQ(connection.receive_all(), "");
    EXPECT_TRUE(connection.finish());
    EXPECT_EQ(without_times(connection.log()),
              std::vector<std::string>{"http_connection_closed peer=peer-1 requests=0 elapsed_ms=T"});
}

TEST(HandleStream, TheTwoHundredthAnswerClosesTheConnection) {
    Connection connection;
    std::string requests;
    // One request more than the limit, all sent at once: the 201st is already waiting when the
    // 200th answer closes the connection, and it gets no answer.
    for (int i = 0; i < 201; ++i) requests += "GET /r" + std::to_string(i) + " HTTP/1.1\r\n\r\n";
    connection.send(requests);
    const auto answers = connection.answers();
    ASSERT_EQ(answers.size(), 200u);
    EXPECT_EQ(answers[198].headers.at("Connection"), "keep-alive");
    EXPECT_EQ(answers[199].headers.at("Connection"), "close");
    EXPECT_TRUE(connection.finish());
}

// Requests refused while reading: each gets one error answer with Connection "close", and
// nothing after it on the connection is read.
TEST(HandleStream, RequestLimitsAndMalformedRequests) {
    // Added to each case to show whether the connection goes on: an accepted request is followed
    // by a second answer, a refused one is not. Its "close" also ends the accepted cases without
    // waiting for a time-out.
    const std::string ok_tail = "GET /next HTTP/1.1\r\nConnection: close\r\n\r\n";
    // "GET /" is 5 bytes and " HTTP/1.1" with CR LF is 11, so 16 are taken off. The limit counts
    // the line end too; a "G" in front makes the 8193-byte case.
    const std::string line_8192 = "GET /" + std::string(8192 - 16, 'a') + " HTTP/1.1\r\n";
    ASSERT_EQ(line_8192.size(), 8192u);
    // Where the sizes come from: "h: " + 8188 + CR LF is 8193 bytes. Four header lines of 8192
    // make 32768, and the closing empty line adds two more. 18446744073709551616 is 2^64, one more
    // than 64 bits hold. 16777217 is 16 MiB + 1, 4194305 is 4 MiB + 1 and 4097 is 4 KiB + 1. The
    // lower-case "put" and the upper-case "CHUNK" are refused far below 16 MiB, so the larger
    // chunk limit depends on the exact case of method and path.
    const struct {
        std::string name;
        std::string request;
        int status;
        std::string error;  // empty: answered 200
    } cases[] = {
        {"no version word", "GET /health\r\n\r\n", 200, ""},
        {"request line of 8192 bytes", line_8192 + "\r\n", 200, ""},
        {"request line of 8193 bytes", "G" + line_8192 + "\r\n", 431, "request line is too large"},
        {"method alone", "GET\r\n\r\n", 400, "invalid request line"},
        {"empty first line", "\r\nGET / HTTP/1.1\r\n\r\n", 400, "invalid request line"},
        {"unicode white space between words", "GET\xE3\x80\x80/x\r\n\r\n", 200, ""},
        {"bare LF line ends", "GET / HTTP/1.1\nA: b\n\n", 200, ""},
        {"header line of 8193 bytes", "GET / HTTP/1.1\r\nh: " + std::string(8188, 'v') + "\r\n\r\n", 431,
         "header line is too large"},
        {"64 headers", "GET / HTTP/1.1\r\n" + headers_of(64) + "\r\n", 200, ""},
        {"65 headers", "GET / HTTP/1.1\r\n" + headers_of(65) + "\r\n", 431, "too many request headers"},
        {"headers over 32768 bytes", "GET / HTTP/1.1\r\n" + headers_of(4, 8186) + "\r\n", 431,
         "request headers are too large"},
        {"names differing in case", "GET / HTTP/1.1\r\nHost: a\r\nhost: b\r\n\r\n", 400,
         "duplicate or empty request header"},
        {"empty name", "GET / HTTP/1.1\r\n: x\r\n\r\n", 400, "duplicate or empty request header"},
        {"blank header line", "GET / HTTP/1.1\r\n   \r\n\r\n", 400, "invalid request header"},
        {"no colon", "GET / HTTP/1.1\r\nfoo\r\n\r\n", 400, "invalid request header"},
        {"bytes that are not UTF-8", "GET / HTTP/1.1\r\nx: \xFF\r\n\r\n", 400, "stream did not contain valid UTF-8"},
        {"request line that is not UTF-8", "GET /h\xC3( HTTP/1.1\r\n\r\n", 400, "stream did not contain valid UTF-8"},
        {"content-length +5", "POST / HTTP/1.1\r\nContent-Length: +5 \r\n\r\nabcde", 200, ""},
        {"content-length -5", "POST / HTTP/1.1\r\nContent-Length: -5\r\n\r\n", 400, "invalid content-length header"},
        {"content-length 0x10", "POST / HTTP/1.1\r\nContent-Length: 0x10\r\n\r\n", 400,
         "invalid content-length header"},
        {"content-length 5,5", "POST / HTTP/1.1\r\nContent-Length: 5,5\r\n\r\n", 400, "invalid content-length header"},
        {"content-length empty", "POST / HTTP/1.1\r\nContent-Length:\r\n\r\n", 400, "invalid content-length header"},
        {"content-length beyond 64 bits", "POST / HTTP/1.1\r\nContent-Length: 18446744073709551616\r\n\r\n", 400,
         "invalid content-length header"},
        {"both lengths", "POST / HTTP/1.1\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n", 400,
         "content-length and transfer-encoding cannot be combined"},
        {"two codings", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 400,
         "unsupported transfer-encoding"},
        {"stray comma", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked,\r\n\r\n", 400, "unsupported transfer-encoding"},
        {"PUT chunk over 16 MiB", "PUT /api/v1/uploads/u1/resources/r1/chunk?offset=0 HTTP/1.1\r\nContent-Length: 16777217\r\n\r\n",
         413, "request body is too large"},
        {"lower-case put", "put /api/v1/uploads/u1/resources/r1/chunk HTTP/1.1\r\nContent-Length: 4194305\r\n\r\n", 413,
         "request body is too large"},
        {"upper-case CHUNK", "PUT /api/v1/uploads/u1/resources/r1/CHUNK HTTP/1.1\r\nContent-Length: 4194305\r\n\r\n",
         413, "request body is too large"},
        {"directory list with a query", "POST /api/v1/backup-directories/list?x=1 HTTP/1.1\r\nContent-Length: 4097\r\n\r\n",
         413, "request body is too large"},
        {"20 MiB announced", "POST /api/v1/manifest HTTP/1.1\r\nContent-Length: 20971520\r\n\r\n", 413,
         "request body is too large"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Connection connection;
        connection.send(c.request + ok_tail);
        const auto answers = connection.answers();
        // Stops here when nothing came, because answers[0] below needs at least one.
        ASSERT_FALSE(answers.empty());
        EXPECT_EQ(answers[0].status, c.status);
        if (c.error.empty()) {
            EXPECT_EQ(answers.size(), 2u);
        } else {
            EXPECT_EQ(answers.size(), 1u);
            EXPECT_EQ(answers[0].error(), c.error);
            EXPECT_EQ(answers[0].headers.at("Connection"), "close");
            // A refused request never gets to the router.
            EXPECT_TRUE(connection.seen().empty());
            const auto log = without_times(connection.log());
            // Just these two lines, with no http_request_start. The response line says "unknown"
            // for method and target even when the request line itself was well formed, and
            // requests=0 shows that the refused request is not counted.
            ASSERT_EQ(log.size(), 2u);
            EXPECT_EQ(log[0], "http_request_error peer=peer-1 requests=0 status=" + std::to_string(c.status) +
                                  " error=" + c.error);
            EXPECT_EQ(log[1], "http_response peer=peer-1 method=unknown target=unknown status=" +
                                  std::to_string(c.status) + " keep_alive=false elapsed_ms=T body_bytes=" +
                                  std::to_string(answers[0].body.size()));
        }
        EXPECT_TRUE(connection.finish());
    }
}

TEST(HandleStream, ChunkUploadMayCarrySixteenMebibytes) {
    Connection connection;
    // Exactly 16 MiB, the largest length accepted on this route; one byte more is the 413 case in
    // the table above.
    connection.send("PUT /api/v1/uploads/u1/resources/r1/chunk?offset=0 HTTP/1.1\r\n"
                    "Content-Length: 16777216\r\nConnection: close\r\n\r\n");
    std::string body(16777216, 'b');
    // The last byte of the first 8 MiB differs from the others, so a body put together in the
    // wrong order would not compare equal.
    body[8388607] = 'x';
    connection.send(body);
    const auto answers = connection.answers();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].status, 200);
    EXPECT_TRUE(connection.finish());
    ASSERT_EQ(connection.seen().size(), 1u);
    EXPECT_EQ(connection.seen()[0].body, body);
    // The final line, and one at the 8 MiB boundary at most once.
    size_t progress = 0;
    for (const auto& line : connection.log()) progress += line.starts_with("http_body_read_progress");
    EXPECT_GE(progress, 1u);
    EXPECT_LE(progress, 3u);
}

// Keeps what it is handed, piece by piece.
struct RecordingSink final : RequestBodySink {
    // Copies the bytes, so nothing here depends on the caller's buffer after the call returns.
    void take(std::string_view bytes) override {
        pieces.push_back(bytes.size());
        taken.append(bytes);
    }
    std::vector<std::size_t> pieces;
    std::string taken;
};

TEST(HandleStream, ABodyItsRouteTakesAsItComesReachesTheSinkInPieces) {
    // Weak pointers, so the test itself keeps no sink alive and expired() tells whether the server
    // side has let go of it. Declared before the connection because the opener fills it from the
    // server thread.
    std::vector<std::weak_ptr<RecordingSink>> opened;
    Connection::Options options;
    options.body_sink = [&](const HttpRequest& head, std::uint64_t length) -> std::shared_ptr<RequestBodySink> {
        // A null sink means that the body is collected in the request as usual. This opener gives
        // one only for targets starting with "/sink" that announce a body.
        if (!head.target.starts_with("/sink") || length == 0) return nullptr;
        auto sink = std::make_shared<RecordingSink>();
        opened.push_back(sink);
        return sink;
    };
    Connection connection(options);
    // Two full pieces and a rest of 12345 bytes, so the last, shorter piece is covered too.
    std::string body(2 * BODY_PIECE_SIZE + 12345, '\0');
    // The pattern repeats only every 251 bytes (0, 31, 62 and so on up to 248, then 28), so a
    // dropped or doubled byte makes the comparison fail.
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 31 % 251);
    connection.send(fmt::format("PUT /sink HTTP/1.1\r\nContent-Length: {}\r\n\r\n", body.size()));
    // Split after 1000 bytes with a pause, so the server reads a part far from a piece boundary.
    // The sink must still get full pieces, which shows that they are filled up before they are
    // handed on.
    connection.send(body.substr(0, 1000));
    std::this_thread::sleep_for(20ms);
    connection.send(body.substr(1000));
    connection.send("POST /other HTTP/1.1\r\nContent-Length: 3\r\n\r\nxyz");
    // Cut off inside its body: the sink goes without its request ever being routed.
    connection.send("PUT /sink HTTP/1.1\r\nContent-Length: 100\r\n\r\nabc");
    connection.close_write();
    const auto answers = connection.answers();
    // Two routed requests and the 400 for the body that was cut off.
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_EQ(answers[2].status, 400);

    const auto seen = connection.seen();
    ASSERT_EQ(seen.size(), 2u);
    // With a sink the request carries no body text, but body_bytes still gives the full length.
    EXPECT_EQ(seen[0].body, "");
    EXPECT_EQ(seen[0].body_bytes, body.size());
    const auto* sink = dynamic_cast<const RecordingSink*>(seen[0].sink.get());
    ASSERT_NE(sink, nullptr);
    EXPECT_EQ(sink->taken, body);
    EXPECT_EQ(sink->pieces, (std::vector<std::size_t>{BODY_PIECE_SIZE, BODY_PIECE_SIZE, 12345}));
    EXPECT_EQ(seen[1].body, "xyz");
    EXPECT_EQ(seen[1].sink, nullptr);
    // Opened for the two "/sink" requests and not for "/other". The second sink is already freed,
    // since its request never reached the router and so was not copied into the recorded ones.
    ASSERT_EQ(opened.size(), 2u);
    EXPECT_TRUE(opened[1].expired());

    // The lines are those of a body read into memory.
    const auto log = without_times(connection.log());
    const auto has = [&](const std::string& line) { return std::find(log.begin(), log.end(), line) != log.end(); };
    EXPECT_TRUE(has(fmt::format("http_body_read_done peer=peer-1 method=PUT target=/sink body_bytes={}", body.size())));
    EXPECT_TRUE(has(fmt::format("http_request peer=peer-1 request_count=1 method=PUT target=/sink body_bytes={} "
                                "keep_alive_candidate=true",
                                body.size())));
    // waits stays 0 in spite of the pause: 20 ms is well within the ten-second body time-out, and
    // only a read that times out counts as a wait.
    EXPECT_TRUE(has(fmt::format("http_body_read_progress peer=peer-1 method=PUT target=/sink read_bytes={} "
                                "expected_bytes={} waits=0",
                                body.size(), body.size())));
    EXPECT_TRUE(has("http_body_read_eof peer=peer-1 method=PUT target=/sink read_bytes=3 expected_bytes=100"));
}

TEST(HandleStream, ExpectContinueGetsTheInterimAnswerUnlessTheBodyIsRefused) {
    {
        Connection connection;
        // The value is matched without regard to case, and the interim answer comes even for a
        // body of length 0.
        connection.send("POST /x HTTP/1.1\r\nExpect: 100-Continue\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        const auto answers = connection.answers();
        ASSERT_EQ(answers.size(), 2u);
        EXPECT_EQ(answers[0].status, 100);
        EXPECT_EQ(answers[0].reason, "Continue");
        EXPECT_EQ(answers[1].status, 200);
    }
    {
        Connection connection;
        // One byte over the 4096 allowed on this route. The refusal comes first, so the 413 is the
        // only answer and no 100 invites the body.
        connection.send("POST /api/v1/backup-directories/create HTTP/1.1\r\nExpect: 100-continue\r\n"
                        "Content-Length: 4097\r\n\r\n");
        const auto answers = connection.answers();
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0].status, 413);
    }
}

TEST(HandleStream, ContentLengthMismatches) {
    {
        // Fewer bytes than announced, then the peer leaves.
        Connection connection;
        connection.send("POST /x HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc");
        connection.close_write();
        const auto answers = connection.answers();
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0].status, 400);
        EXPECT_EQ(answers[0].error(), "client closed request body early");
        EXPECT_TRUE(connection.finish());
        const auto log = connection.log();
        EXPECT_NE(std::find(log.begin(), log.end(),
                            "http_body_read_eof peer=peer-1 method=POST target=/x read_bytes=3 expected_bytes=10"),
                  log.end());
    }
    {
        // More bytes than announced: the rest is read as the next request.
        Connection connection;
        // The body takes "abc" and leaves "def" as the next request line. A single word is not a
        // valid request line, hence the 400.
        connection.send("POST /x HTTP/1.1\r\nContent-Length: 3\r\n\r\nabcdef\r\n\r\n");
        const auto answers = connection.answers();
        ASSERT_EQ(answers.size(), 2u);
        EXPECT_EQ(answers[0].status, 200);
        EXPECT_EQ(answers[1].status, 400);
        EXPECT_EQ(answers[1].error(), "invalid request line");
        EXPECT_EQ(connection.seen().at(0).body, "abc");
    }
}

TEST(HandleStream, ChunkedBodies) {
    // The lengths match the first case's hexadecimal sizes: 1A is 26 and +10 is 16. With the last
    // chunk of 3 the decoded body is 45 bytes.
    const std::string data26(26, 'q'), data16(16, 'r');
    const struct {
        std::string name;
        std::string target;
        // Sizes are hexadecimal. 10000000000000000 is 2^64, while twenty digits that are mostly
        // leading zeros still give 3. 127 zeros, a "1" and CR LF make a line of 130 bytes, refused
        // for its length though its value is small. "t: " + 8190 + CR LF is 8195 bytes; two
        // trailers of 4096 make 8192 before the closing empty line. 800 and 801 are 2048 + 2049 =
        // 4097, refused at the second size line, before any of its data.
        std::string chunks;  // after the head
        int status;
        std::string result;  // the decoded body, or the error
    } cases[] = {
        {"sizes with extensions, signs and leading zeros", "/x",
         "1A;name=value\r\n" + data26 + "\r\n+10\r\n" + data16 + "\r\n00000000000000000003 \r\nabc\r\n0\r\nA: b\r\n\r\n",
         200, data26 + data16 + "abc"},
        {"sixteen trailers", "/x", "1\r\nz\r\n0\r\n" + headers_of(16) + "\r\n", 200, "z"},
        {"bad size", "/x", "xyz\r\n", 400, "invalid chunk size"},
        {"size line that is not UTF-8", "/x", "1\xFF\r\n", 400, "stream did not contain valid UTF-8"},
        {"negative size", "/x", "-1\r\n", 400, "invalid chunk size"},
        {"size beyond 64 bits", "/x", "10000000000000000\r\n", 400, "invalid chunk size"},
        {"no CR LF after the data", "/x", "3\r\nabcd\r\n0\r\n\r\n", 400, "invalid chunk terminator"},
        {"size line over 128 bytes", "/x", std::string(127, '0') + "1\r\n", 431, "chunk size line is too large"},
        {"seventeen trailers", "/x", "0\r\n" + headers_of(17) + "\r\n", 431, "too many chunk trailers"},
        {"trailer line over 8192", "/x", "0\r\nt: " + std::string(8190, 'v') + "\r\n\r\n", 431,
         "chunk trailer line is too large"},
        {"trailers over 8192 together", "/x", "0\r\n" + headers_of(2, 4090) + "\r\n", 431, "chunk trailers are too large"},
        {"over the route's limit", "/api/v1/backup-directories/list", "800\r\n" + std::string(2048, 'a') + "\r\n801\r\n",
         413, "request body is too large"},
        {"ends at a size line", "/x", "3\r\nabc\r\n", 400, "chunked body ended unexpectedly"},
        {"ends inside the data", "/x", "5\r\nabc", 400, "client closed request body early"},
        {"ends in the trailers", "/x", "0\r\nA: b\r\n", 400, "chunk trailer ended unexpectedly"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Connection connection;
        // The odd spelling shows that the coding is matched without regard to case; the start line
        // in the log repeats it as it was sent.
        connection.send("POST " + c.target + " HTTP/1.1\r\nTransfer-Encoding: cHuNkEd\r\nConnection: close\r\n\r\n" +
                        c.chunks);
        // Lets the cases that stop midway meet the end of the stream at once, so they give the
        // "ended" errors and not a time-out.
        connection.close_write();
        const auto answers = connection.answers();
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0].status, c.status);
        if (c.status == 200) {
            ASSERT_EQ(connection.seen().size(), 1u);
            EXPECT_EQ(connection.seen()[0].body, c.result);
            const auto log = connection.log();
            // A chunked body has no announced length, so content_length is logged as 0, and no
            // progress line stands between the start and the end of the body.
            EXPECT_EQ(log[0], "http_request_start peer=peer-1 method=POST target=/x content_length=0 "
                              "transfer_encoding=cHuNkEd");
            EXPECT_EQ(log[1], "http_body_read_start peer=peer-1 method=POST target=/x mode=chunked");
            EXPECT_EQ(log[2], "http_body_read_done peer=peer-1 method=POST target=/x body_bytes=" +
                                  std::to_string(c.result.size()));
        } else {
            EXPECT_EQ(answers[0].error(), c.result);
        }
        EXPECT_TRUE(connection.finish());
    }
}

// A peer that goes silent inside a body is given up after the stall limit, chunked or not;
// one that goes silent inside the headers gets 408.
TEST(HandleStream, StalledReadsEndWithAnError) {
    Connection::Options options;
    // One read gives up after 40 ms, but a body is abandoned only after 150 ms without progress,
    // so several timed-out reads fit in before the error.
    options.timings = {.idle_read_timeout = 40ms, .body_read_timeout = 40ms, .body_stall_limit = 150ms,
                       .retry_pause = 5ms};
    const struct {
        std::string name;
        // In the first case 4 + 3 bytes have come of the 4 + 16 known from the two size lines (10
        // is hexadecimal), hence "7 bytes of 20". A missing chunk terminator counts as body, so it
        // gives 500 with "3 bytes of 3". A missing size line is read as a line, so it gives 408 as
        // the headers do.
        std::string request;
        int status;
        std::string error;
    } cases[] = {
        {"chunk data", "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n10\r\nabc", 500,
         "timed out reading request body after 7 bytes of 20"},
        {"chunk terminator", "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc", 500,
         "timed out reading request body after 3 bytes of 3"},
        {"chunk size line", "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n", 408,
         "request read timed out"},
        {"content-length body", "POST /x HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", 500,
         "timed out reading request body after 3 bytes of 10"},
        {"headers", "GET / HTTP/1.1\r\nHost: x\r\n", 408, "request read timed out"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Connection connection(options);
        connection.send(c.request);
        const auto answers = connection.answers();  // the client stays silent, it never closes
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0].status, c.status);
        EXPECT_EQ(answers[0].error(), c.error);
        EXPECT_TRUE(connection.finish());
        // The first timed-out read is logged as waits=1, with the system's text for a receive
        // time-out on a socket, and the body is still waited for.
        if (c.name == "content-length body") {
            const auto log = connection.log();
            EXPECT_NE(std::find(log.begin(), log.end(),
                                "http_body_read_wait peer=peer-1 method=POST target=/x read_bytes=3 "
                                "expected_bytes=10 waits=1 error=Resource temporarily unavailable (os error 11)"),
                      log.end());
        }
    }
}

TEST(HandleStream, StopFlagEndsTheConnectionAtItsCheckpoints) {
    {
        Connection::Options options;
        options.stop_at_start = true;
        Connection connection(options);
        connection.send("GET / HTTP/1.1\r\n\r\n");
        // The flag is seen before anything is read, so there is neither an answer nor a log line,
        // not even the closing one.
        EXPECT_EQ(connection.receive_all(), "");
        EXPECT_TRUE(connection.finish());
        EXPECT_TRUE(connection.log().empty());
        EXPECT_TRUE(connection.seen().empty());
    }
    {
        // Set while a request is routed: that answer goes out, nothing more is read.
        Connection::Options options;
        options.in_router = [](Connection& connection) { connection.stop.store(true); };
        Connection connection(options);
        connection.send("GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n");
        const auto answers = connection.answers();
        ASSERT_EQ(answers.size(), 1u);
        // The answer still says "keep-alive", because the flag is looked at between requests and
        // does not change the answer being written. The second request is already there but is
        // left alone.
        EXPECT_EQ(answers[0].headers.at("Connection"), "keep-alive");
        EXPECT_TRUE(connection.finish());
        EXPECT_EQ(connection.seen().size(), 1u);
    }
}

TEST(HandleStream, FailedWriteEndsTheConnectionAtOnceAndIsReturned) {
    std::promise<void> client_gone;
    // Shared, because std::function needs a callable that can be copied and a plain future cannot
    // be.
    auto gone = client_gone.get_future().share();
    Connection::Options options;
    options.in_router = [gone](Connection&) { gone.wait(); };
    Connection connection(options);
    connection.send("GET /a HTTP/1.1\r\n\r\n");
    while (connection.seen().empty()) std::this_thread::sleep_for(5ms);
    // The order matters: the request must have reached the router, then the client goes, and only
    // then may the router return. The answer is thus written to a peer that is surely gone.
    connection.close_client();
    client_gone.set_value();
    const auto result = connection.finish();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, IoErrorKind::BrokenPipe);
    const auto log = connection.log();
    // The space after "http_request" keeps http_request_start from matching. A failed write leaves
    // neither a response line nor a closing line.
    EXPECT_TRUE(log.back().starts_with("http_request ")) << log.back();
}

TEST(HandleStream, ServesKeepAliveOverLoopbackTcp) {
    Connection::Options options;
    options.loopback_tcp = true;
    Connection connection(options);
    connection.send("POST /a HTTP/1.1\r\nContent-Length: 5\r\n\r\nhel");
    std::this_thread::sleep_for(20ms);
    // The last two bytes of the body and the next request arrive together, so the server must take
    // exactly two and keep the rest for the next head.
    connection.send("loGET /b HTTP/1.1\r\nConnection: close\r\n\r\n");
    const auto answers = connection.answers();
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0].headers.at("Connection"), "keep-alive");
    EXPECT_EQ(answers[1].headers.at("Connection"), "close");
    EXPECT_TRUE(connection.finish());
    EXPECT_EQ(connection.seen().at(0).body, "hello");
}

// A peer that keeps a byte coming within every receive time-out is still held to the deadline
// of the whole head: inside the request line the connection just ends, as an idle one does;
// inside the headers it gets 408.
TEST(HandleStream, AHeadTrickledInIsCutOffAtItsDeadline) {
    Connection::Options options;
    // Bytes come every 50 ms, well inside the 300 ms receive time-out, so that one never fires;
    // only the 600 ms head deadline can end these connections.
    options.timings = {.idle_read_timeout = 300ms, .body_read_timeout = 300ms, .body_stall_limit = 300ms,
                       .retry_pause = 5ms, .head_deadline = 600ms};
    const struct {
        std::string name;
        std::string sent_at_once;
        int status;  // 0: no answer
    } cases[] = {
        {"request line", "", 0},
        {"headers", "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n", 408},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Connection connection(options);
        connection.send(c.sent_at_once);
        // The text has no line end, so the line being read is never complete however long the
        // bytes keep coming.
        const auto held = connection.trickle("X-Slow-Header-Or-Target-" + std::string(100, 'a'), 50ms);
        EXPECT_LT(held, 2s);  // 100 bytes at 50 ms would take 5 s
        const auto answers = connection.answers();
        EXPECT_TRUE(connection.finish());
        const auto log = connection.log();
        if (c.status == 0) {
            EXPECT_TRUE(answers.empty());
            ASSERT_FALSE(log.empty());
            EXPECT_TRUE(log.back().starts_with("http_connection_closed peer=peer-1 requests=0 ")) << log.back();
        } else {
            ASSERT_EQ(answers.size(), 1u);
            EXPECT_EQ(answers[0].status, c.status);
            EXPECT_EQ(answers[0].error(), "request read timed out");
        }
    }
}

// A head refused by the check gets its answer before the body, without the interim answer, and
// the body is never read; an accepted one goes on as before.
TEST(HandleStream, RefusedHeadsAreAnsweredBeforeTheirBody) {
    std::vector<std::pair<std::string, bool>> checked;
    std::mutex checked_mutex;
    Connection::Options options;
    // Runs on the server thread, so the list has its own mutex. Both are declared outside the two
    // blocks below and outlive their connections.
    options.head_check = [&](const HttpRequest& head, bool body_follows) -> HttpResult<void> {
        {
            const std::lock_guard lock(checked_mutex);
            checked.emplace_back(head.target, body_follows);
        }
        if (head.target == "/refused/chunk") return http_fail(HttpError{401, "authorization token is required", std::nullopt});
        return {};
    };
    {
        Connection connection(options);
        connection.send("GET /free HTTP/1.1\r\n\r\n"
                        "PUT /refused/chunk HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 16777216\r\n\r\n");
        // Two answers without a 100 between them: the check comes before the interim answer, so
        // the client is never asked for its 16 MiB.
        const auto answers = connection.answers();  // the body never comes, and is not waited for
        ASSERT_EQ(answers.size(), 2u);
        EXPECT_EQ(answers[0].status, 200);
        EXPECT_EQ(answers[1].status, 401);
        EXPECT_EQ(answers[1].headers.at("Connection"), "close");
        EXPECT_TRUE(connection.finish());
        EXPECT_EQ(connection.seen().size(), 1u);
        const auto log = connection.log();
        EXPECT_NE(std::find(log.begin(), log.end(),
                            "http_request_error peer=peer-1 requests=1 status=401 error=authorization token is required"),
                  log.end());
        EXPECT_EQ(std::count_if(log.begin(), log.end(),
                                [](const std::string& line) { return line.starts_with("http_request_start"); }),
                  1);  // only the request that was let through
    }
    {
        Connection connection(options);
        // A chunked request announces no length, yet the check must be told that a body follows.
        connection.send("POST /taken HTTP/1.1\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                        "3\r\nabc\r\n0\r\n\r\n");
        const auto answers = connection.answers();
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0].status, 200);
        EXPECT_EQ(connection.seen().at(0).body, "abc");
    }
    const std::lock_guard lock(checked_mutex);
    // One entry for each head in the order they came, the refused one included. Only "/free",
    // which has neither a length nor a coding, is marked as having no body.
    EXPECT_EQ(checked, (std::vector<std::pair<std::string, bool>>{{"/free", false}, {"/refused/chunk", true}, {"/taken", true}}));
}

// Heap bytes in use now (the sanitizer's count when it replaces the allocator).
std::size_t heap_bytes_in_use() {
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 info = mallinfo2();
    // uordblks counts what the allocator's own arenas have handed out, hblkhd the large blocks
    // mapped one by one. A 16 MiB buffer would normally be such a block, so the first number alone
    // could miss it.
    return info.uordblks + info.hblkhd;
#endif
}

// Hands out a fixed input in small reads, noting the heap in use at every read, then ends.
class HeapWatchingStream final : public ReceiverStream {
public:
    explicit HeapWatchingStream(std::string input) : input_(std::move(input)) {}
    IoResult<std::size_t> read(char* data, std::size_t size) override {
        // Measured before the bytes are handed over, so memory taken after one read shows at the
        // next, and memory reserved before the first read shows at once.
        most_in_use = std::max(most_in_use, heap_bytes_in_use());
        // Capped at 4096 bytes, so 100 KiB take at least 25 reads and the heap is sampled that
        // often. Once the input is used up this gives 0, which the reader takes as the end of the
        // stream.
        const std::size_t n = std::min({size, input_.size() - at_, std::size_t{4096}});
        std::memcpy(data, input_.data() + at_, n);
        at_ += n;
        return n;
    }
    IoResult<std::size_t> write(const char*, std::size_t size) override { return size; }
    IoResult<void> flush() override { return {}; }
    // Time limits can be ignored, since read() returns at once.
    void set_receiver_read_timeout(std::optional<std::chrono::milliseconds>) override {}
    void set_read_deadline(std::optional<std::chrono::steady_clock::time_point>) override {}
    void close_gracefully() override {}
    const std::string& peer() const override { return peer_; }

    std::size_t most_in_use = 0;

private:
    std::string input_;
    std::size_t at_ = 0;
    std::string peer_ = "heap";
};

// A body buffer grows with the bytes that came: a head announcing 16 MiB followed by 100 KiB
// holds a few hundred KiB at most, never the announced size.
TEST(ReadHttpRequest, AnnouncedLengthsReserveNoMemory) {
    const std::string some(100 * 1024, 'b');
    // Both inputs promise 16 MiB, the second through the chunk size 1000000, which is hexadecimal,
    // and then end after 100 KiB.
    const struct {
        std::string name;
        std::string input;
        std::string error;
    } cases[] = {
        {"content-length", "PUT /api/v1/uploads/u/resources/r/chunk HTTP/1.1\r\nContent-Length: 16777216\r\n\r\n" + some,
         "client closed request body early"},
        {"chunk size", "PUT /api/v1/uploads/u/resources/r/chunk HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                       "1000000\r\n" + some,
         "client closed request body early"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HeapWatchingStream stream(c.input);
        BufferedReader reader(stream);
        // Taken after the stream and the reader exist, so the copy of the input and the reader's
        // own buffer are not counted.
        const std::size_t before = heap_bytes_in_use();
        // Called directly, with no server thread, so no other connection's memory gets into the
        // process-wide count.
        const auto read = read_http_request(reader, [](const std::string&) {}, "heap", HttpTimings{}, {}, receiver_body_limit);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().message, c.error);
        // The min keeps the unsigned subtraction from wrapping round when the peak is below the
        // starting value; the growth is then 0. The limit of 1 MiB leaves room for a buffer that
        // grows to 100 KiB, but not for the 16 MiB announced.
        EXPECT_LT(stream.most_in_use - std::min(stream.most_in_use, before), std::size_t{1} << 20);
    }
}

}  // namespace
}  // namespace kestrova::native_receiver
