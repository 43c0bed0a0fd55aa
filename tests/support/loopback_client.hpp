#pragma once
// A raw HTTP/1.1 client over loopback TCP, plain or TLS (OpenSSL, no certificate check: the
// tests look at the certificate themselves), and a parser for the answers a receiver sends.
// Only 127.0.0.1 and ::1 are ever connected to.

#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace kestrova::testing {

struct HttpAnswer {
    int status = 0;
    std::string reason;
    std::map<std::string, std::string> headers;  // names as sent
    std::string body;

    std::string header(const std::string& name) const {
        const auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
    std::string error() const {
        const auto value = nlohmann::json::parse(body, nullptr, false);
        if (!value.is_object() || !value.contains("error")) return "<no error member>";
        return value.at("error").get<std::string>();
    }
    std::optional<std::string> error_code() const {
        const auto value = nlohmann::json::parse(body, nullptr, false);
        if (!value.is_object() || !value.contains("error_code")) return std::nullopt;
        return value.at("error_code").get<std::string>();
    }
};

// Splits bytes into complete answers (an interim 100 Continue included); a trailing
// incomplete answer is left in `bytes`.
inline std::vector<HttpAnswer> take_answers(std::string& bytes) {
    std::vector<HttpAnswer> answers;
    for (;;) {
        const auto head_end = bytes.find("\r\n\r\n");
        if (head_end == std::string::npos) break;
        HttpAnswer answer;
        std::string_view head(bytes.data(), head_end);
        const auto line_end = head.find("\r\n");
        const std::string_view status_line = head.substr(0, line_end);
        if (status_line.size() < 12) break;
        answer.status = std::stoi(std::string(status_line.substr(9, 3)));
        answer.reason = status_line.size() > 13 ? std::string(status_line.substr(13)) : std::string();
        std::string_view rest = line_end == std::string_view::npos ? std::string_view{} : head.substr(line_end + 2);
        while (!rest.empty()) {
            const auto end = rest.find("\r\n");
            const std::string_view line = rest.substr(0, end);
            const auto colon = line.find(": ");
            if (colon != std::string_view::npos) {
                answer.headers[std::string(line.substr(0, colon))] = std::string(line.substr(colon + 2));
            }
            rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 2);
        }
        const std::size_t length =
            answer.headers.contains("Content-Length") ? std::stoull(answer.headers["Content-Length"]) : 0;
        if (bytes.size() < head_end + 4 + length) break;
        answer.body = bytes.substr(head_end + 4, length);
        bytes.erase(0, head_end + 4 + length);
        answers.push_back(std::move(answer));
    }
    return answers;
}

// `source`: an IPv4 loopback address (host order) to connect from, 0 for the system's choice.
inline int connect_loopback(std::uint16_t port, bool ipv6 = false, std::uint32_t source = 0) {
    const int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (!ipv6 && source != 0) {
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = htonl(source);
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0) {
            ::close(fd);
            return -1;
        }
    }
    int rc;
    if (ipv6) {
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_loopback;
        address.sin6_port = htons(port);
        rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } else {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    }
    if (rc != 0) {
        ::close(fd);
        return -1;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// One client connection. Reads wait at most `timeout` for each piece of data.
class LoopbackClient {
public:
    enum class Mode { Plain, Tls };

    LoopbackClient(std::uint16_t port, Mode mode, bool ipv6 = false, std::uint32_t source = 0) : mode_(mode) {
        // OpenSSL writes with write(2): a peer that went away must not end the test process.
        ::signal(SIGPIPE, SIG_IGN);
        fd_ = connect_loopback(port, ipv6, source);
        if (fd_ < 0 || mode_ == Mode::Plain) return;
        ctx_ = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
        ssl_ = SSL_new(ctx_);
        SSL_set_fd(ssl_, fd_);
        SSL_set_tlsext_host_name(ssl_, "localhost");
        if (SSL_connect(ssl_) != 1) {
            ERR_clear_error();
            handshake_failed_ = true;
        }
    }
    // A well-behaved client: TLS ends with close-notify unless the test dropped the connection.
    ~LoopbackClient() {
        if (ssl_ != nullptr && !dropped_ && !handshake_failed_) {
            SSL_shutdown(ssl_);
            ERR_clear_error();
        }
        if (ssl_ != nullptr) SSL_free(ssl_);
        if (ctx_ != nullptr) SSL_CTX_free(ctx_);
        if (fd_ >= 0) ::close(fd_);
    }
    LoopbackClient(const LoopbackClient&) = delete;
    LoopbackClient& operator=(const LoopbackClient&) = delete;

    bool connected() const { return fd_ >= 0 && !handshake_failed_; }
    int fd() const { return fd_; }
    SSL* ssl() const { return ssl_; }

    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            ssize_t n;
            if (mode_ == Mode::Tls) {
                std::size_t written = 0;
                n = SSL_write_ex(ssl_, bytes.data(), bytes.size(), &written) == 1 ? static_cast<ssize_t>(written) : -1;
            } else {
                n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            }
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // Some bytes; empty at the end of the stream, on a failure or when nothing came in time.
    std::string receive_some(std::chrono::milliseconds timeout) {
        char buffer[65536];
        if (mode_ == Mode::Tls && SSL_pending(ssl_) > 0) return read_tls(buffer, sizeof buffer);
        pollfd pfd{fd_, POLLIN, 0};
        if (::poll(&pfd, 1, static_cast<int>(timeout.count())) <= 0) {
            timed_out_ = true;
            return {};
        }
        if (mode_ == Mode::Tls) {
            // A record that is not data (a session ticket) may leave nothing to return yet.
            timeval limit{static_cast<time_t>(timeout.count() / 1000),
                          static_cast<suseconds_t>((timeout.count() % 1000) * 1000 + 1)};
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            return read_tls(buffer, sizeof buffer);
        }
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0) {
            closed_ = true;
            return {};
        }
        return std::string(buffer, static_cast<std::size_t>(n));
    }

    // The next `count` answers, or fewer when the connection ends or stays silent.
    std::vector<HttpAnswer> receive_answers(std::size_t count,
                                            std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::vector<HttpAnswer> answers;
        for (;;) {
            for (auto& answer : take_answers(pending_)) answers.push_back(std::move(answer));
            if (answers.size() >= count) return answers;
            const std::string more = receive_some(timeout);
            if (more.empty()) return answers;
            pending_ += more;
        }
    }
    std::optional<HttpAnswer> receive_answer(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        auto answers = receive_answers(1, timeout);
        if (answers.empty()) return std::nullopt;
        return std::move(answers.front());
    }

    // Whether the server ends the connection (end of stream or reset) within the time.
    bool closed_by_server(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            timed_out_ = false;
            const std::string more = receive_some(std::chrono::milliseconds(100));
            if (!more.empty()) {
                pending_ += more;
                continue;
            }
            if (!timed_out_) return true;
        }
        return false;
    }
    // True when the TLS peer ended with close-notify (after closed_by_server).
    bool saw_close_notify() const {
        return ssl_ != nullptr && (SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN) != 0;
    }
    const std::string& unparsed() const { return pending_; }

    // Drops the TCP connection without a TLS close-notify.
    void drop() {
        dropped_ = true;
        if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    }

private:
    std::string read_tls(char* buffer, std::size_t size) {
        std::size_t n = 0;
        const int rc = SSL_read_ex(ssl_, buffer, size, &n);
        if (rc == 1) return std::string(buffer, n);
        const int error = SSL_get_error(ssl_, rc);
        ERR_clear_error();
        if (error == SSL_ERROR_WANT_READ) {
            timed_out_ = true;
        } else {
            closed_ = true;
        }
        return {};
    }

    Mode mode_;
    int fd_ = -1;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    bool handshake_failed_ = false;
    bool timed_out_ = false;
    bool closed_ = false;
    bool dropped_ = false;
    std::string pending_;
};

}  // namespace kestrova::testing
