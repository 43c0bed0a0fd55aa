#pragma once
// The connection stream the HTTP layer reads requests from and writes answers to. One
// interface for both kinds of connection: plain TCP on the loopback control port and TLS on
// the public port (added with the listeners), so the request loop is written once.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/io_error.hpp"

namespace kestrova::native_receiver {

class ReceiverStream {
public:
    virtual ~ReceiverStream() = default;

    // At most `size` bytes; 0 at the end of the stream. A receive time-out that expires
    // fails with WouldBlock or TimedOut, a signal with Interrupted.
    virtual IoResult<std::size_t> read(char* data, std::size_t size) = 0;
    // Some of the bytes (at least one on success).
    virtual IoResult<std::size_t> write(const char* data, std::size_t size) = 0;
    // Pushes buffered output out; nothing to do on a plain socket.
    virtual IoResult<void> flush() = 0;
    // The receive time-out of the TCP socket (none: wait for ever). Failures are ignored.
    virtual void set_receiver_read_timeout(std::optional<std::chrono::milliseconds> timeout) = 0;
    // An overall bound on the reads that follow, on top of the receive time-out of each one
    // (none: only that time-out). A peer that sends a byte now and then never lets a single
    // read time out; past the deadline a read fails with WouldBlock, as a timed-out one does.
    virtual void set_read_deadline(std::optional<std::chrono::steady_clock::time_point> deadline) = 0;
    // The orderly end: the TLS close-notify (TLS only), then the sending direction shut down;
    // failures are ignored. The socket itself closes when the stream is destroyed.
    virtual void close_gracefully() = 0;
    // The remote end as log lines show it ("192.0.2.7:52114", "[fe80::1%2]:52114").
    virtual const std::string& peer() const = 0;
};

// Writes every byte, retrying partial and interrupted writes; a write of 0 bytes fails with
// WriteZero "failed to write whole buffer".
IoResult<void> write_all(ReceiverStream& stream, std::string_view bytes);

// Waits until the socket is ready for `events` (POLLIN or POLLOUT), at most the socket's own
// receive or send time-out and never past the deadline. Not ready in time: WouldBlock, the
// error an expired socket time-out gives; a signal: Interrupted.
IoResult<void> wait_for_socket(int fd, short events, std::chrono::steady_clock::time_point deadline);

// A connected TCP (or Unix) stream socket, owned: closed when the stream is destroyed.
class TcpReceiverStream final : public ReceiverStream {
public:
    TcpReceiverStream(int fd, std::string peer) : fd_(fd), peer_(std::move(peer)) {}
    ~TcpReceiverStream() override;
    TcpReceiverStream(const TcpReceiverStream&) = delete;
    TcpReceiverStream& operator=(const TcpReceiverStream&) = delete;

    IoResult<std::size_t> read(char* data, std::size_t size) override;
    IoResult<std::size_t> write(const char* data, std::size_t size) override;
    IoResult<void> flush() override { return {}; }
    void set_receiver_read_timeout(std::optional<std::chrono::milliseconds> timeout) override;
    void set_read_deadline(std::optional<std::chrono::steady_clock::time_point> deadline) override {
        deadline_ = deadline;
    }
    void close_gracefully() override;
    const std::string& peer() const override { return peer_; }

    int fd() const { return fd_; }

private:
    int fd_;
    std::string peer_;
    std::optional<std::chrono::steady_clock::time_point> deadline_;
};

}  // namespace kestrova::native_receiver
