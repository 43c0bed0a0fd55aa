#include "native_receiver/server/receiver_stream.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace kestrova::native_receiver {

IoResult<void> write_all(ReceiverStream& stream, std::string_view bytes) {
    while (!bytes.empty()) {
        auto written = stream.write(bytes.data(), bytes.size());
        if (!written) {
            if (written.error().kind == IoErrorKind::Interrupted) continue;
            return io_fail(std::move(written.error()));
        }
        if (*written == 0) {
            return io_fail(IoError::custom(IoErrorKind::WriteZero, "failed to write whole buffer"));
        }
        bytes.remove_prefix(std::min(*written, bytes.size()));
    }
    return {};
}

namespace {

// The socket's receive (SO_RCVTIMEO) or send (SO_SNDTIMEO) time-out; none when it has none or
// it cannot be read.
std::optional<std::chrono::milliseconds> socket_timeout(int fd, int option) {
    timeval value{};
    socklen_t length = sizeof value;
    if (::getsockopt(fd, SOL_SOCKET, option, &value, &length) != 0) return std::nullopt;
    const auto timeout = std::chrono::seconds(value.tv_sec) + std::chrono::microseconds(value.tv_usec);
    if (timeout.count() == 0) return std::nullopt;
    return std::chrono::ceil<std::chrono::milliseconds>(timeout);
}

}  // namespace

IoResult<void> wait_for_socket(int fd, short events, std::chrono::steady_clock::time_point deadline) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return io_fail(IoError::from_errno(EAGAIN));
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    if (const auto own = socket_timeout(fd, (events & POLLOUT) != 0 ? SO_SNDTIMEO : SO_RCVTIMEO); own && *own < wait) {
        wait = *own;
    }
    pollfd pfd{fd, events, 0};
    const int ready = ::poll(&pfd, 1, static_cast<int>(std::min<std::chrono::milliseconds::rep>(wait.count(), INT_MAX)));
    if (ready < 0) return io_fail(IoError::last_os_error());
    if (ready == 0) return io_fail(IoError::from_errno(EAGAIN));
    return {};  // ready, or an error or hang-up that the next call reports
}

TcpReceiverStream::~TcpReceiverStream() {
    if (fd_ >= 0) ::close(fd_);
}

IoResult<std::size_t> TcpReceiverStream::read(char* data, std::size_t size) {
    // A stream socket's read returns as soon as any byte is there: one wait bounds it.
    if (deadline_) {
        if (auto ready = wait_for_socket(fd_, POLLIN, *deadline_); !ready) return io_fail(std::move(ready.error()));
    }
    const ssize_t n = ::recv(fd_, data, size, 0);
    if (n < 0) return io_fail(IoError::last_os_error());
    return static_cast<std::size_t>(n);
}

IoResult<std::size_t> TcpReceiverStream::write(const char* data, std::size_t size) {
    // MSG_NOSIGNAL: a peer that went away must give EPIPE, not kill the process.
    const ssize_t n = ::send(fd_, data, size, MSG_NOSIGNAL);
    if (n < 0) return io_fail(IoError::last_os_error());
    return static_cast<std::size_t>(n);
}

void TcpReceiverStream::set_receiver_read_timeout(std::optional<std::chrono::milliseconds> timeout) {
    timeval value{};
    if (timeout && timeout->count() > 0) {
        value.tv_sec = static_cast<time_t>(timeout->count() / 1000);
        value.tv_usec = static_cast<suseconds_t>((timeout->count() % 1000) * 1000);
    } else if (timeout) {
        value.tv_usec = 1;  // zero would mean no time-out at all
    }
    (void)::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value);
}

void TcpReceiverStream::close_gracefully() { (void)::shutdown(fd_, SHUT_WR); }

}  // namespace kestrova::native_receiver
