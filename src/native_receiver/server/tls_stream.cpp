/*
 * Carries a receiver connection over TLS and turns OpenSSL's outcomes into the I/O results the
 * request reader expects. A caller gets a connection from new_tls_connection, gives it with the
 * socket to a TlsReceiverStream, runs accept_handshake, then reads and writes. Those three calls
 * share one pattern: clear the thread's error queue and errno, call OpenSSL, and pass a failure to
 * wait_for_retry, which either waits for the socket under deadline_ or lets tls_failure name the
 * error.
 */
#include "native_receiver/server/tls_stream.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

namespace kestrova::native_receiver {

void TlsConnectionFree::operator()(ssl_st* ssl) const { SSL_free(ssl); }

namespace {

// No time-out leaves both fields zero, which the system takes as no limit. 1500 ms becomes 1 s and
// 500000 µs; 0 or a negative value becomes 1 µs, so it can't turn into an endless wait.
timeval to_timeval(std::optional<std::chrono::milliseconds> timeout) {
    timeval value{};
    if (timeout && timeout->count() > 0) {
        value.tv_sec = static_cast<time_t>(timeout->count() / 1000);
        value.tv_usec = static_cast<suseconds_t>((timeout->count() % 1000) * 1000);
    } else if (timeout) {
        value.tv_usec = 1;
    }
    return value;
}

// The I/O error of a failed SSL call. `saved_errno` is errno right after the call.
IoError tls_failure(const SSL* ssl, int ret, int saved_errno) {
    // SSL_get_error also looks at the thread's error queue: an entry left by an earlier call would
    // make a mere retry look like a protocol failure, which is why callers clear the queue first.
    const int code = SSL_get_error(ssl, ret);
    switch (code) {
        case SSL_ERROR_WANT_READ:
        case SSL_ERROR_WANT_WRITE:
            // A blocking socket only asks again when its time-out expired or a signal came.
            if (saved_errno == EINTR) return IoError::from_errno(EINTR);
            return IoError::from_errno(EAGAIN);
        case SSL_ERROR_SYSCALL: {
            ERR_clear_error();
            if (saved_errno != 0) return IoError::from_errno(saved_errno);
            return IoError::custom(IoErrorKind::UnexpectedEof, "tls connection closed without close_notify");
        }
        case SSL_ERROR_SSL: {
            const unsigned long error = ERR_peek_last_error();
            const char* reason = ERR_reason_error_string(error);
            std::string text = fmt::format("tls error: {}", reason != nullptr ? reason : "protocol failure");
            ERR_clear_error();
            // OpenSSL 3 reports a cut connection here rather than as SSL_ERROR_SYSCALL, so it gets
            // the same kind as above. `error` is a copied code and stays usable after the queue is
            // cleared.
            if (ERR_GET_LIB(error) == ERR_LIB_SSL && ERR_GET_REASON(error) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
                return IoError::custom(IoErrorKind::UnexpectedEof, std::move(text));
            }
            return IoError::custom(IoErrorKind::InvalidData, std::move(text));
        }
        case SSL_ERROR_ZERO_RETURN:
            return IoError::custom(IoErrorKind::UnexpectedEof, "tls connection closed");
        default:
            ERR_clear_error();
            return IoError::custom(IoErrorKind::Other, fmt::format("tls error {}", code));
    }
}

// A socket read takes in this much at most: several records of a body at once instead of a
// header read and a payload read for every 16 KiB record.
constexpr std::size_t TLS_READ_BUFFER = 65536;

int clamp_size(std::size_t size) { return static_cast<int>(std::min<std::size_t>(size, INT_MAX)); }

void set_non_blocking(int fd, bool non_blocking) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return;
    (void)::fcntl(fd, F_SETFL, non_blocking ? flags | O_NONBLOCK : flags & ~O_NONBLOCK);
}

}  // namespace

void set_socket_read_timeout(int fd, std::optional<std::chrono::milliseconds> timeout) {
    const timeval value = to_timeval(timeout);
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value);
}

void set_socket_write_timeout(int fd, std::chrono::milliseconds timeout) {
    const timeval value = to_timeval(timeout);
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof value);
}

void block_sigpipe_in_this_thread() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    (void)pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// SSL_set_fd doesn't hand over ownership: SSL_free leaves the socket open, so after a null result
// fd still needs an owner that closes it.
TlsConnection new_tls_connection(const TlsServerConfig& config, int fd) {
    if (!config) return nullptr;
    ERR_clear_error();
    TlsConnection ssl(SSL_new(config.get()));
    if (!ssl || SSL_set_fd(ssl.get(), fd) != 1) {
        ERR_clear_error();
        return nullptr;
    }
    // The large buffer only helps with read-ahead on. Bytes may then already sit inside OpenSSL
    // while the socket looks empty, so poll only after OpenSSL has asked for more.
    SSL_set_read_ahead(ssl.get(), 1);
    SSL_set_default_read_buffer_len(ssl.get(), TLS_READ_BUFFER);
    return ssl;
}

TlsReceiverStream::TlsReceiverStream(int fd, std::string peer, TlsConnection connection)
    : fd_(fd), peer_(std::move(peer)), ssl_(std::move(connection)) {}

TlsReceiverStream::~TlsReceiverStream() {
    ssl_.reset();
    if (fd_ >= 0) ::close(fd_);
}

std::optional<IoError> TlsReceiverStream::wait_for_retry(int ret, int saved_errno) {
    const int code = SSL_get_error(ssl_.get(), ret);
    if (deadline_ && (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE)) {
        ERR_clear_error();
        // The direction comes from OpenSSL, not from the calling method: a TLS write can need
        // incoming data first, and a read can need to send.
        auto ready = wait_for_socket(fd_, code == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, *deadline_);
        if (ready) return std::nullopt;
        return std::move(ready.error());
    }
    return tls_failure(ssl_.get(), ret, saved_errno);
}

IoResult<void> TlsReceiverStream::accept_handshake(std::chrono::steady_clock::time_point deadline) {
    set_read_deadline(deadline);
    IoResult<void> result;
    for (;;) {
        ERR_clear_error();
        errno = 0;
        const int ret = SSL_accept(ssl_.get());
        const int saved_errno = errno;
        if (ret == 1) break;
        auto failure = wait_for_retry(ret, saved_errno);
        // Nothing returned means the socket is ready, Interrupted means a signal came; either way
        // SSL_accept resumes where it stopped, still under the same deadline.
        if (!failure || failure->kind == IoErrorKind::Interrupted) continue;
        result = io_fail(std::move(*failure));
        break;
    }
    set_read_deadline(std::nullopt);
    return result;
}

IoResult<std::size_t> TlsReceiverStream::read(char* data, std::size_t size) {
    if (size == 0) return std::size_t{0};
    for (;;) {
        ERR_clear_error();
        errno = 0;
        std::size_t n = 0;
        const int ret = SSL_read_ex(ssl_.get(), data, static_cast<std::size_t>(clamp_size(size)), &n);
        const int saved_errno = errno;
        if (ret == 1) return n;
        // Only the close-notify alert is the end of the stream.
        if (SSL_get_error(ssl_.get(), ret) == SSL_ERROR_ZERO_RETURN) return std::size_t{0};
        auto failure = wait_for_retry(ret, saved_errno);
        if (failure) return io_fail(std::move(*failure));
    }
}

IoResult<std::size_t> TlsReceiverStream::write(const char* data, std::size_t size) {
    if (size == 0) return std::size_t{0};
    for (;;) {
        ERR_clear_error();
        errno = 0;
        std::size_t n = 0;
        const int ret = SSL_write_ex(ssl_.get(), data, static_cast<std::size_t>(clamp_size(size)), &n);
        const int saved_errno = errno;
        if (ret == 1) return n;
        // OpenSSL wants an unfinished write repeated with the same data, as this loop does. After
        // a WouldBlock the caller must do so too, unless the configuration permits a moved buffer.
        auto failure = wait_for_retry(ret, saved_errno);
        if (failure) return io_fail(std::move(*failure));
    }
}

void TlsReceiverStream::set_read_deadline(std::optional<std::chrono::steady_clock::time_point> deadline) {
    // Only a change between none and some switches the mode; moving a deadline leaves it alone.
    // The mode belongs to the socket, so writes also wait under this deadline.
    if (deadline.has_value() != deadline_.has_value()) set_non_blocking(fd_, deadline.has_value());
    deadline_ = deadline;
}

void TlsReceiverStream::set_receiver_read_timeout(std::optional<std::chrono::milliseconds> timeout) {
    set_socket_read_timeout(fd_, timeout);
}

// Must come before destruction, since SSL_free sends no close-notify. The descriptor stays open,
// and the receiving side with it, until the destructor closes it.
void TlsReceiverStream::close_gracefully() {
    ERR_clear_error();
    (void)SSL_shutdown(ssl_.get());  // sends close-notify; the peer's answer is not awaited
    ERR_clear_error();
    (void)::shutdown(fd_, SHUT_WR);
}

}  // namespace kestrova::native_receiver
