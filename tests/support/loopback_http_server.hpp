/*
 * Binds a listening socket to a port the kernel picks, then runs an accept loop on a background
 * thread that reads a request, calls the hook, records the request and answers. The test thread
 * and the server thread share the recorded requests under a mutex, and an atomic stop flag; the
 * port and the script are set before the thread starts and not changed after. The waits for a
 * connection, for request bytes and on a held reply look at that flag again every few
 * milliseconds, which lets the destructor join.
 */
#pragma once
// A tiny HTTP/1.1 server on 127.0.0.1 for client tests: one thread, one connection at a time,
// each answered with the next scripted reply (the last one repeats) and closed. A reply of
// std::nullopt holds the connection open without answering until the server stops. An optional
// hook sees each request before its reply goes out, as a server's own work would.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace kestrova::testing {

inline std::string http_reply(int status, std::string_view body,
                              std::string_view content_type = "application/json") {
    // The length counts the bytes of the body: "{}" gives Content-Length: 2.
    return fmt::format("HTTP/1.1 {} Reply\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                       status, content_type, body.size(), body);
}

// A loopback port with nothing listening on it.
inline uint16_t closed_loopback_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    // The port was left 0 for bind, so the kernel picked a free one; getsockname reads it back.
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

class LoopbackHttpServer {
public:
    // `replies` needs at least one entry, since serve() indexes up to size() - 1.
    explicit LoopbackHttpServer(std::vector<std::optional<std::string>> replies,
                                std::function<void(const std::string& request)> before_reply = {})
        : replies_(std::move(replies)), before_reply_(std::move(before_reply)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 16);
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        // Started last, since serve() uses the listener at once.
        thread_ = std::thread([this] { serve(); });
    }
    ~LoopbackHttpServer() {
        // The flag must be up before the join, or serve() would go on waiting for connections.
        stop_ = true;
        thread_.join();
        ::close(listener_);
    }
    LoopbackHttpServer(const LoopbackHttpServer&) = delete;
    LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

    uint16_t port() const { return port_; }
    std::string base_url() const { return fmt::format("http://127.0.0.1:{}", port_); }

    // The raw requests received so far (head and body).
    std::vector<std::string> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    bool wait_readable(int fd) const {
        while (!stop_) {
            pollfd p{fd, POLLIN, 0};
            // A hang-up or socket error also counts as readable; the recv that follows then
            // reports it.
            if (::poll(&p, 1, 20) > 0) return true;
        }
        return false;
    }

    std::string read_request(int fd) const {
        std::string data;
        char buffer[4096];
        size_t wanted = std::string::npos;
        while (wanted == std::string::npos || data.size() < wanted) {
            // On a stop or a closed connection the bytes read so far are returned, so a partial
            // request is possible.
            if (!wait_readable(fd)) break;
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            data.append(buffer, static_cast<size_t>(n));
            const size_t head_end = data.find("\r\n\r\n");
            if (wanted == std::string::npos && head_end != std::string::npos) {
                size_t body = 0;
                const size_t at = data.find("Content-Length: ");
                // 16 is the length of "Content-Length: "; a match behind the head belongs to the
                // body and does not count.
                if (at != std::string::npos && at < head_end) body = std::stoul(data.substr(at + 16));
                // With the blank line at offset 96 and a length of 5, reading stops at 96 + 4 + 5
                // = 105 bytes.
                wanted = head_end + 4 + body;
            }
        }
        return data;
    }

    void serve() {
        size_t next = 0;
        while (wait_readable(listener_)) {
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            std::string request = read_request(fd);
            if (before_reply_) before_reply_(request);
            {
                // Recorded before the reply goes out, so a client that has its answer finds its
                // request in requests(). The hook ran earlier, outside the lock.
                std::lock_guard lock(mutex_);
                requests_.push_back(std::move(request));
            }
            // With two replies, requests one to four get entries 0, 1, 1, 1.
            const auto& reply = replies_[std::min(next++, replies_.size() - 1)];
            if (reply) {
                ::send(fd, reply->data(), reply->size(), MSG_NOSIGNAL);
            } else {
                while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            ::close(fd);
        }
    }

    std::vector<std::optional<std::string>> replies_;
    std::function<void(const std::string&)> before_reply_;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

}  // namespace kestrova::testing
