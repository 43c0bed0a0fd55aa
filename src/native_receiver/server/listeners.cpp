/*
 * Binds the public and control listening sockets and runs an accept loop over a listener, giving
 * each admitted connection a thread. A listener is bound and made non-blocking first, then handed
 * to its loop, which runs until the stop flag is set or it cannot go on. A connection must fit the
 * limits on live workers; its worker then wraps it in a TLS or plain stream and serves requests
 * from it. Loop and workers share the live counts, a finished flag per worker and pointers into
 * the loop's own variables, so the loop shuts and joins its workers before it returns.
 */
#include "native_receiver/server/listeners.hpp"

#include <cerrno>
#include <cstring>
#include <map>
#include <system_error>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/io_error.hpp"
#include "native_receiver/server/loopback_request.hpp"
#include "native_receiver/server/tls_stream.hpp"

namespace kestrova::native_receiver {
namespace {

std::string last_os_error_text() { return os_error_text(errno); }

// Adds O_NONBLOCK to the flags already set, so the others survive. The accept loop relies on it: a
// connection can vanish between poll and accept, and a blocking accept would then hold the loop
// past a stop.
Status set_non_blocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return fail(last_os_error_text());
    return {};
}

// Carries the raw errno rather than a text, because the callers choose by it: another address
// family, another port, or giving up.
struct BindFailure {
    int code = 0;
};

std::expected<OwnedSocket, BindFailure> bind_ipv6_dual_stack(std::uint16_t port) {
    OwnedSocket socket(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket) return std::unexpected(BindFailure{errno});
    const int one = 1;
    const int zero = 0;
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    address.sin6_port = htons(port);
    if (::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        ::setsockopt(socket.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero) != 0 ||
        ::setsockopt(socket.get(), IPPROTO_IPV6, IPV6_UNICAST_HOPS, &one, sizeof one) != 0 ||
        ::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(socket.get(), LISTEN_BACKLOG) != 0) {
        // The errno is copied before `socket` is destroyed, so the close in its destructor cannot
        // replace the code.
        return std::unexpected(BindFailure{errno});
    }
    return socket;
}

// `host` is in host byte order, like INADDR_ANY, and is swapped here together with the port.
std::expected<OwnedSocket, BindFailure> bind_ipv4(in_addr_t host, std::uint16_t port) {
    OwnedSocket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket) return std::unexpected(BindFailure{errno});
    const int one = 1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(host);
    address.sin_port = htons(port);
    if (::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        ::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(socket.get(), LISTEN_BACKLOG) != 0) {
        return std::unexpected(BindFailure{errno});
    }
    return socket;
}

std::expected<OwnedSocket, BindFailure> bind_public_candidate(std::uint16_t port) {
    auto socket = bind_ipv6_dual_stack(port);
    if (socket) return socket;
    const int code = socket.error().code;
    // These codes mean that IPv6 is not usable on this host, so IPv4 alone is tried. Any other
    // failure, EADDRINUSE among them, goes back unchanged, which lets bind_public_listener move on
    // to its next port.
    if (code == EPROTONOSUPPORT || code == EAFNOSUPPORT || code == EADDRNOTAVAIL) {
        return bind_ipv4(INADDR_ANY, port);
    }
    return socket;
}

// Accept failures that concern one connection or none, not the listener. Besides "no
// connection waiting", signals and connections the peer aborted, Linux hands a new
// connection's pending network error to accept (ENETDOWN, EPROTO, …); those must not end the
// listener either.
bool is_transient_accept_error(int code) {
    switch (code) {
        case EAGAIN:
#if EWOULDBLOCK != EAGAIN
        // Compiled only where the two constants differ; with equal values a second case label
        // would not compile.
        case EWOULDBLOCK:
#endif
        case EINTR:
        case ECONNABORTED:
        case ECONNRESET:
        case ENETDOWN:
        case EPROTO:
        case ENOPROTOOPT:
        case EHOSTDOWN:
        case ENONET:
        case EHOSTUNREACH:
        case EOPNOTSUPP:
        case ENETUNREACH:
            return true;
        default:
            return false;
    }
}

void shut_both(int fd) { (void)::shutdown(fd, SHUT_RDWR); }

// Public connections are served over TLS and are also counted per peer address. Control
// connections are plain TCP, and the head of each request must pass the loopback check. Each kind
// has its own worker cap.
enum class ListenerKind { Public, Control };

// The live connections of one peer address (public listener only).
using AddressCount = std::shared_ptr<std::atomic<std::size_t>>;

// The peer's address without its port, as bytes: what the per-address limit counts by.
std::string address_key(const sockaddr_storage& address) {
    // An IPv4 key has 4 bytes and an IPv6 key 16, so the two cannot be equal. The caller unmaps
    // the address first; otherwise an IPv4 peer on the dual-stack listener would be counted under
    // its 16-byte mapped form.
    if (address.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        return std::string(reinterpret_cast<const char*>(&v4.sin_addr), sizeof v4.sin_addr);
    }
    if (address.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        return std::string(reinterpret_cast<const char*>(&v6.sin6_addr), sizeof v6.sin6_addr);
    }
    return {};
}

// Lowers the live-worker count (and its address's) and marks the worker ended, whichever way
// the worker leaves.
class WorkerExit {
public:
    WorkerExit(std::atomic<std::size_t>& live, std::atomic<bool>& finished, AddressCount per_address)
        : live_(live), finished_(finished), per_address_(std::move(per_address)) {}
    ~WorkerExit() {
        // The flag comes last: once it is seen, both counts are already lowered, and the join in
        // the reaper waits only for the rest of the thread's exit.
        if (per_address_) per_address_->fetch_sub(1);
        live_.fetch_sub(1);
        finished_.store(true);
    }
    WorkerExit(const WorkerExit&) = delete;
    WorkerExit& operator=(const WorkerExit&) = delete;

private:
    // Refers to a variable of accept_loop, which stays alive because that function joins its
    // workers before returning.
    std::atomic<std::size_t>& live_;
    std::atomic<bool>& finished_;
    AddressCount per_address_;
};

// Pointers to what accept_loop holds, shared by its workers. The struct is copied into each
// thread, but what it points to is not, so services and options must stay unchanged once the first
// worker runs.
struct WorkerContext {
    ConnectionServices* services;
    const std::atomic<bool>* stop;
    const AcceptLoopOptions* options;
    std::atomic<std::size_t>* live;
};

void serve_stream(std::unique_ptr<ReceiverStream> stream, const WorkerContext& context) {
    // Copied before the stream is moved away, since the router below still needs the text for
    // every request. The router holds references to this copy and to the services, so it must not
    // be kept beyond this call.
    const std::string peer = stream->peer();
    ConnectionServices& services = *context.services;
    const HttpRouter router = [&services, &peer](HttpRequest request) {
        return services.router(std::move(request), peer);
    };
    (void)handle_stream(std::move(stream), router, services.log, *context.stop, context.options->http,
                        services.head_check, services.body_limit, services.body_sink);
}

// The control listener's check of every request: loopback addressing first, then the
// receiver's own check of the head.
RequestHeadCheck control_head_check(RequestHeadCheck inner) {
    return [inner = std::move(inner)](const HttpRequest& head, bool body_follows) -> HttpResult<void> {
        if (auto allowed = require_loopback_request(head); !allowed) return allowed;
        // `inner` may be empty, and calling an empty std::function throws; without one, passing
        // the loopback check is enough.
        if (inner) return inner(head, body_follows);
        return {};
    };
}

void tls_connection_worker(int fd, sockaddr_storage address, TlsServerConfig config, WorkerContext context,
                           std::shared_ptr<std::atomic<bool>> finished, AddressCount per_address) {
    // Declared first and so destroyed last: the stream is gone before the connection's slot is
    // given back.
    const WorkerExit exit(*context.live, *finished, std::move(per_address));
    block_sigpipe_in_this_thread();
    const ReceiverLogSink& log = context.services->log;
    log("tls_connection_accepted");
    TlsConnection connection = new_tls_connection(config, fd);
    if (!connection) {
        // No stream owns the descriptor yet, so this path has to close it by hand. From the
        // construction of the stream onwards a second close here would be wrong, as the number may
        // already belong to another connection.
        log("tls_handshake_failed io_kind=server-config");
        ::close(fd);
        return;
    }
    config.reset();  // the connection holds the configuration itself
    auto stream = std::make_unique<TlsReceiverStream>(fd, peer_text(address), std::move(connection));
    // One fixed point in time for the whole handshake, so the allowance does not start afresh with
    // each read.
    const auto deadline = std::chrono::steady_clock::now() + context.options->handshake_deadline;
    if (auto handshake = stream->accept_handshake(deadline); !handshake) {
        log(fmt::format("tls_handshake_failed io_kind={}", handshake.error().kind_name()));
        return;  // the stream closes the socket
    }
    log("tls_handshake_succeeded");
    serve_stream(std::move(stream), context);
}

void control_connection_worker(int fd, sockaddr_storage address, WorkerContext context,
                               std::shared_ptr<std::atomic<bool>> finished) {
    // Control connections have no per-address count, hence the null pointer, which WorkerExit
    // skips.
    const WorkerExit exit(*context.live, *finished, nullptr);
    block_sigpipe_in_this_thread();
    serve_stream(std::make_unique<TcpReceiverStream>(fd, peer_text(address)), context);
}

// Runs on the caller's thread until the stop flag is set, accept fails for good or no TLS
// configuration can be had. Being the only thread that adds workers or raises the counts, it needs
// no lock for `workers` and `per_address`.
void accept_loop(ListenerKind kind, OwnedSocket listener, ConnectionServices services, StopFlag stop,
                 TlsConfigurationLock* tls_config, AcceptLoopOptions options) {
    const bool is_public = kind == ListenerKind::Public;
    const std::size_t cap = is_public ? PUBLIC_WORKER_CAP : CONTROL_WORKER_CAP;
    std::atomic<std::size_t> live{0};
    std::vector<ConnectionWorker> workers;
    // Public: the live connections of each peer address; an entry goes once no worker holds it.
    std::map<std::string, AddressCount> per_address;
    // Joins the workers that ended and forgets the addresses none of them holds any more.
    const auto reap = [&workers, &per_address] {
        reap_finished_connection_workers(workers);
        // A use count of 1 means that only the map still holds the counter. This also clears
        // entries made for a connection that was then turned away at the overall cap, whose count
        // stayed 0.
        std::erase_if(per_address, [](const auto& entry) { return entry.second.use_count() == 1 && *entry.second == 0; });
    };
    // Must come before the first worker starts, because workers read `services` without a lock.
    if (!is_public) services.head_check = control_head_check(std::move(services.head_check));
    const WorkerContext context{&services, stop.get(), &options, &live};

    while (!stop->load()) {
        // Wait at most one idle pause for a connection. A non-blocking accept that finds none
        // still has the kernel make a socket and throw it away, twenty times a second per
        // listener; a poll that times out costs nothing, and a connection is taken at once.
        pollfd waiting{.fd = listener.get(), .events = POLLIN, .revents = 0};
        // The idle pause also bounds how long a stop request can go unnoticed here, and how long
        // ended workers wait to be joined on a quiet listener. A poll error other than EINTR falls
        // through to accept, whose own error then decides.
        const int ready = ::poll(&waiting, 1, static_cast<int>(options.idle_pause.count()));
        if (ready == 0 || (ready < 0 && errno == EINTR)) {
            reap();
            continue;
        }
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        const int fd = ::accept4(listener.get(), reinterpret_cast<sockaddr*>(&address), &length, SOCK_CLOEXEC);
        if (fd < 0) {
            const int code = errno;
            if (is_transient_accept_error(code)) {
                reap();
                // An error that persists would otherwise make the loop spin, since poll may report
                // the listener ready again at once.
                std::this_thread::sleep_for(options.idle_pause);
                continue;
            }
            services.log(fmt::format("{}_listener_stopped io_kind={}", is_public ? "tls" : "control",
                                     io_error_kind_name(io_error_kind_from_errno(code))));
            break;
        }
        // Owns the descriptor until a worker takes over, so every `continue` or `break` before
        // that closes it.
        OwnedSocket socket(fd);
        if (stop->load()) {
            shut_both(fd);
            break;
        }
        // Has to precede the family test and the address key: a mapped IPv4 peer then skips the
        // IPv6 hop limit and is counted by its 4-byte address.
        address = unmap_ipv4(address);
        if (is_public && address.ss_family == AF_INET6) {
            // Phones on the local link only: an IPv6 answer must not be routed further.
            const int hops = 1;
            if (::setsockopt(fd, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &hops, sizeof hops) != 0) {
                shut_both(fd);
                continue;
            }
        }
        configure_receiver_tcp_stream(fd, options.http.idle_read_timeout, options.write_timeout);

        // Only this thread raises an address's count, so a plain test before the raise holds.
        AddressCount address_count;
        if (is_public) {
            auto& slot = per_address[address_key(address)];
            if (!slot) slot = std::make_shared<std::atomic<std::size_t>>(0);
            if (slot->load() >= PUBLIC_WORKER_CAP_PER_ADDRESS) {
                shut_both(fd);
                continue;
            }
            address_count = slot;
        }
        // Takes a slot without ever passing the cap. Workers may lower the count meanwhile: if 5
        // was read and one worker ends, the exchange fails, `count` becomes 4, the cap is tested
        // again and 5 is stored.
        std::size_t count = live.load();
        bool admitted = false;
        while (count < cap) {
            if (live.compare_exchange_weak(count, count + 1)) {
                admitted = true;
                break;
            }
        }
        if (!admitted) {
            shut_both(fd);
            continue;
        }
        // Raised only once an overall slot is held, so a connection refused at the cap leaves its
        // address's count untouched.
        if (address_count) address_count->fetch_add(1);
        // Undoes both raises on paths where no worker was started. Once a worker runs, its
        // WorkerExit does this; doing both would lower the unsigned counts twice and could wrap
        // them round.
        const auto give_back = [&] {
            if (address_count) address_count->fetch_sub(1);
            live.fetch_sub(1);
        };
        // A second descriptor for the same connection, kept by the loop. Shutdown acts on the
        // connection, so through this one the loop can wake a worker blocked in a read, even
        // though the worker owns and may close the first; using the worker's number instead could
        // hit a reused descriptor.
        OwnedSocket handle(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
        if (!handle) {
            shut_both(fd);
            give_back();
            continue;
        }
        TlsServerConfig config;
        if (is_public) {
            // Asked for anew with each connection, so a worker gets the configuration that is
            // current when its connection arrives. Failure ends the whole listener, not just this
            // connection. The control loop passes a null `tls_config`, so it must not be reached
            // there.
            auto current = tls_config->current();
            if (!current) {
                shut_both(fd);
                give_back();
                break;
            }
            config = std::move(*current);
        }
        try {
            auto finished = std::make_shared<std::atomic<bool>>(false);
            // A std::thread destroyed while still joinable ends the process, so nothing may throw
            // between starting the thread and storing it.
            workers.reserve(workers.size() + 1);  // so that keeping the started worker cannot fail
            std::thread thread = is_public
                ? std::thread(tls_connection_worker, fd, address, std::move(config), context, finished, address_count)
                : std::thread(control_connection_worker, fd, address, context, finished);
            (void)socket.release();  // the worker owns the connection now
            workers.push_back(ConnectionWorker{std::move(thread), std::move(handle), std::move(finished)});
        } catch (const std::exception&) {
            // No thread (the system refused one, or memory ran out): the connection is shut and
            // closed here and its slot given back.
            shut_both(fd);
            give_back();
            continue;
        }
        reap();
    }
    // Reached from every `break` as well as from a stop. The workers use `live`, `services` and
    // `options`, so they must be joined before these go out of scope.
    shutdown_connection_workers(workers);
}

}  // namespace

OwnedSocket& OwnedSocket::operator=(OwnedSocket&& other) noexcept {
    // Without this test, assigning a socket to itself would close the descriptor it is meant to
    // keep.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.release();
    }
    return *this;
}

OwnedSocket::~OwnedSocket() {
    if (fd_ >= 0) ::close(fd_);
}

// Hands the descriptor to the caller, who must close it from then on; -1 marks this object as
// empty, so its destructor does nothing.
int OwnedSocket::release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

// Asks the kernel for the port actually bound, which also works after binding to port 0, where the
// kernel picks one.
Result<std::uint16_t> local_port(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return fail(last_os_error_text());
    if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    return fail("unexpected socket address family");
}

// Tries the preferred port, then the range in rising order without repeating it: 8443 with 8440 to
// 8444 gives 8443, 8440, 8441, 8442, 8444. Only a port in use leads on to the next; any other
// failure ends the search.
Result<OwnedSocket> bind_public_listener(std::uint16_t preferred_port, std::optional<PortRange> fallback_ports) {
    std::vector<std::uint16_t> candidates{preferred_port};
    if (fallback_ports) {
        // The counter is wider than a port so that a range ending at 65535 finishes; a 16-bit one
        // would wrap to 0 and loop forever.
        for (std::uint32_t port = fallback_ports->first; port <= fallback_ports->last; ++port) {
            if (port != preferred_port) candidates.push_back(static_cast<std::uint16_t>(port));
        }
    }
    for (const std::uint16_t port : candidates) {
        auto socket = bind_public_candidate(port);
        if (socket) return std::move(*socket);
        if (socket.error().code == EADDRINUSE) continue;
        return fail(fmt::format("unable to bind native receiver port {}: {}", port, os_error_text(socket.error().code)));
    }
    return fail(fmt::format("no receiver port is available (preferred port {} is already in use)", preferred_port));
}

Status configure_public_listener(int fd) {
    if (auto done = set_non_blocking(fd); !done) {
        return fail(fmt::format("unable to configure native receiver listener: {}", done.error()));
    }
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    // Applies to the IPv4 fallback listener only; a dual-stack listener reports AF_INET6 and is
    // left as it is. If the address cannot be read, the step is skipped without an error.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 && address.ss_family == AF_INET) {
        const int ttl = 64;
        if (::setsockopt(fd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl) != 0) {
            return fail(fmt::format("unable to configure native receiver ttl: {}", last_os_error_text()));
        }
    }
    return {};
}

Result<OwnedSocket> bind_control_listener(std::uint16_t port) {
    OwnedSocket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    // The socket itself is tested only here, so that one message covers all three calls; nothing
    // in between changes errno.
    if (!socket || ::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(socket.get(), LISTEN_BACKLOG) != 0) {
        return fail(fmt::format("unable to bind internal receiver control port: {}", last_os_error_text()));
    }
    if (auto done = set_non_blocking(socket.get()); !done) {
        return fail(fmt::format("unable to configure internal receiver listener: {}", done.error()));
    }
    return socket;
}

sockaddr_storage unmap_ipv4(const sockaddr_storage& address) {
    if (address.ss_family != AF_INET6) return address;
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    if (!IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) return address;
    sockaddr_storage plain{};
    auto& v4 = reinterpret_cast<sockaddr_in&>(plain);
    v4.sin_family = AF_INET;
    v4.sin_port = v6.sin6_port;
    // The IPv4 address is the last 4 of the 16 bytes, here 192, 0, 2 and 5. They are already in
    // network order, as is the port, so neither is swapped.
    std::memcpy(&v4.sin_addr, v6.sin6_addr.s6_addr + 12, 4);
    return plain;
}

std::string peer_text(const sockaddr_storage& address) {
    const sockaddr_storage plain = unmap_ipv4(address);
    char text[INET6_ADDRSTRLEN] = {};
    if (plain.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(plain);
        ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
        return fmt::format("{}:{}", text, ntohs(v4.sin_port));
    }
    if (plain.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(plain);
        ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
        if (v6.sin6_scope_id != 0) return fmt::format("[{}%{}]:{}", text, v6.sin6_scope_id, ntohs(v6.sin6_port));
        return fmt::format("[{}]:{}", text, ntohs(v6.sin6_port));
    }
    return "unknown";
}

void configure_receiver_tcp_stream(int fd, std::chrono::milliseconds read_timeout,
                                   std::chrono::milliseconds write_timeout) {
    // The time-outs set below take effect on a blocking socket; a non-blocking one would return at
    // once when no data is there. A failure here or in the options is ignored and the connection
    // goes on.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    const int one = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    set_socket_read_timeout(fd, read_timeout);
    set_socket_write_timeout(fd, write_timeout);
}

void reap_finished_connection_workers(std::vector<ConnectionWorker>& workers) {
    // Fills each gap with the last worker, so order is not kept. From [A ended, B running, C
    // ended], A goes and C takes its place; C is then looked at, goes too, and B moves up and
    // stays.
    std::size_t at = 0;
    while (at < workers.size()) {
        if (!workers[at].finished->load()) {
            ++at;
            continue;
        }
        ConnectionWorker done = std::move(workers[at]);
        if (at + 1 != workers.size()) workers[at] = std::move(workers.back());
        workers.pop_back();
        if (done.thread.joinable()) done.thread.join();
        // `done` closes its duplicate descriptor here; the same position is looked at again.
    }
}

void shutdown_connection_workers(std::vector<ConnectionWorker>& workers) {
    // All connections are shut before the first join, so the workers wind down side by side;
    // shutting and joining one at a time would add up their waits.
    for (const ConnectionWorker& worker : workers) shut_both(worker.socket_handle.get());
    while (!workers.empty()) {
        ConnectionWorker last = std::move(workers.back());
        workers.pop_back();
        if (last.thread.joinable()) last.thread.join();
    }
}

void tls_accept_loop(OwnedSocket listener, ConnectionServices services, StopFlag stop,
                     std::shared_ptr<TlsConfigurationLock> tls_config, AcceptLoopOptions options) {
    // The shared pointer stays in this function's parameter for the whole call, which keeps the
    // raw pointer valid inside the loop.
    accept_loop(ListenerKind::Public, std::move(listener), std::move(services), std::move(stop),
                tls_config.get(), options);
}

void http_accept_loop(OwnedSocket listener, ConnectionServices services, StopFlag stop,
                      AcceptLoopOptions options) {
    accept_loop(ListenerKind::Control, std::move(listener), std::move(services), std::move(stop), nullptr,
                options);
}

}  // namespace kestrova::native_receiver
