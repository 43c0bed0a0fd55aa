#include "native_receiver/server/receiver_stream.hpp"

#include <algorithm>
#include <cerrno>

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

TcpReceiverStream::~TcpReceiverStream() {
    if (fd_ >= 0) ::close(fd_);
}

IoResult<std::size_t> TcpReceiverStream::read(char* data, std::size_t size) {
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
