#pragma once
// The receiver's two listeners and their accept loops. The public listener (dual-stack, every
// interface) serves the phone over TLS; the control listener on 127.0.0.1 serves the desktop's
// own client in plain HTTP. Each accepted connection gets a worker thread of its own running the
// HTTP connection loop; a loop admits at most 24 (public) or 12 (control) live workers and shuts
// any further connection at once, so a crowd of peers cannot take every thread or descriptor.
// Stopping: the loop sees the stop flag within one 50 ms idle pause (or at once when woken by a
// connection), shuts every live connection down and joins every worker before it returns.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>

#include "common/result.hpp"
#include "native_receiver/server/http_connection.hpp"
#include "native_receiver/server/tls_config_lock.hpp"

namespace kestrova::native_receiver {

inline constexpr std::size_t PUBLIC_WORKER_CAP = 24;
inline constexpr std::size_t CONTROL_WORKER_CAP = 12;
// Live connections of one peer address on the public listener: a phone uses a few at a time,
// so one misbehaving device cannot hold every worker and lock the phone out.
inline constexpr std::size_t PUBLIC_WORKER_CAP_PER_ADDRESS = 8;
inline constexpr int LISTEN_BACKLOG = 128;

// A socket descriptor, owned: closed when destroyed.
class OwnedSocket {
public:
    OwnedSocket() = default;
    explicit OwnedSocket(int fd) : fd_(fd) {}
    OwnedSocket(OwnedSocket&& other) noexcept : fd_(other.release()) {}
    OwnedSocket& operator=(OwnedSocket&& other) noexcept;
    ~OwnedSocket();

    int get() const { return fd_; }
    int release();
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// The port a bound socket listens on, or the error text of getsockname.
Result<std::uint16_t> local_port(int fd);

struct PortRange {
    std::uint16_t first = 0;
    std::uint16_t last = 0;  // inclusive
};

// The public listener: an IPv6 socket that also takes IPv4 (IPv4-mapped), address reuse on,
// unicast hop limit 1, bound to [::] and listening with a backlog of 128; where the system has
// no IPv6, a plain IPv4 listener on 0.0.0.0. Tries the preferred port, then every other port of
// the range in ascending order, moving on only when a port is in use. Errors: "unable to bind
// native receiver port {}: {}", "no receiver port is available (preferred port {} is already in
// use)".
Result<OwnedSocket> bind_public_listener(std::uint16_t preferred_port,
                                         std::optional<PortRange> fallback_ports);
// Non-blocking mode ("unable to configure native receiver listener: {}") and, for an IPv4
// listener, an IP time-to-live of 64 ("unable to configure native receiver ttl: {}").
Status configure_public_listener(int fd);
// 127.0.0.1 on the given port (0: one the system picks), non-blocking. Errors: "unable to bind
// internal receiver control port: {}", "unable to configure internal receiver listener: {}".
Result<OwnedSocket> bind_control_listener(std::uint16_t port = 0);

// A peer address as log lines and the pairing failure counter see it: "192.0.2.7:52114",
// "[2001:db8::1]:52114", "[fe80::1%2]:52114". An IPv4-mapped IPv6 address is written as
// the plain IPv4 address.
std::string peer_text(const sockaddr_storage& address);
// The IPv4 address inside an IPv4-mapped IPv6 address (same port); any other address unchanged.
sockaddr_storage unmap_ipv4(const sockaddr_storage& address);

// An accepted socket made ready for its worker: blocking mode, TCP_NODELAY, a receive time-out
// (15 s) and a send time-out (60 s). Each step's failure is ignored.
void configure_receiver_tcp_stream(int fd, std::chrono::milliseconds read_timeout,
                                   std::chrono::milliseconds write_timeout);

// Routes one complete request of the connection from `peer`; errors come back as answers.
using ConnectionRouter = std::function<HttpResponse(HttpRequest request, const std::string& peer)>;

// What the loops and their workers need of the receiver: the router, the receiver log (skipped
// while the core mutex is poisoned) and, optionally, the check of each request's head before its
// body is read, the body limit of each request (without one, DEFAULT_BODY_LIMIT for all) and
// the sinks of the routes that take their body as it comes. The control loop puts its own
// loopback check (loopback_request.hpp) in front of the head check, on every request.
struct ConnectionServices {
    ConnectionRouter router;
    ReceiverLogSink log;
    RequestHeadCheck head_check;
    RequestBodyLimit body_limit;
    RequestBodySinkOpener body_sink;
};

// The times of the loops and their connections; tests shorten them.
struct AcceptLoopOptions {
    HttpTimings http;  // its idle_read_timeout is the accepted socket's receive time-out
    std::chrono::milliseconds write_timeout{60000};
    std::chrono::milliseconds idle_pause{50};
    // The whole TLS handshake, on top of the socket's time-out for each read and write.
    std::chrono::milliseconds handshake_deadline{10000};
};

using StopFlag = std::shared_ptr<std::atomic<bool>>;

// One accepted connection whose worker runs.
struct ConnectionWorker {
    std::thread thread;
    OwnedSocket socket_handle;  // a duplicate of the connection's socket, to shut it down
    std::shared_ptr<std::atomic<bool>> finished;  // set as the worker's last step
};

// Joins and removes the workers that have ended (the last entry takes a removed one's place).
void reap_finished_connection_workers(std::vector<ConnectionWorker>& workers);
// Shuts every listed connection down in both directions, then joins and removes every worker.
void shutdown_connection_workers(std::vector<ConnectionWorker>& workers);

// The public accept thread: TLS handshakes in the workers, the configuration current at
// accept time kept for the connection's life. Ends on the stop flag, a non-transient accept
// error ("tls_listener_stopped io_kind={}") or a poisoned configuration lock; returns after
// every worker it started has ended and the listener is closed.
void tls_accept_loop(OwnedSocket listener, ConnectionServices services, StopFlag stop,
                     std::shared_ptr<TlsConfigurationLock> tls_config,
                     AcceptLoopOptions options = {});

// The control accept thread: plain HTTP, cap 12, "control_listener_stopped io_kind={}".
void http_accept_loop(OwnedSocket listener, ConnectionServices services, StopFlag stop,
                      AcceptLoopOptions options = {});

}  // namespace kestrova::native_receiver
