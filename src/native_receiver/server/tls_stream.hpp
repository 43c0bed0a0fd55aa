#pragma once
// The public port's connection stream: a TLS server connection (OpenSSL) over a blocking TCP
// socket. The socket's receive time-out surfaces as WouldBlock, like a plain socket's, so the
// request reader treats both kinds alike. Only a peer that ends with the TLS close-notify
// reaches the end of the stream; a connection cut without it is a read failure
// (UnexpectedEof), so a truncated request or body is never taken as a clean end.
//
// OpenSSL writes to the socket with write(2), which raises SIGPIPE on a connection the peer
// has reset; a thread that uses this stream blocks SIGPIPE first (block_sigpipe_in_this_thread)
// so such a write fails with EPIPE instead of ending the process.

#include <memory>
#include <string>

#include "native_receiver/server/receiver_stream.hpp"
#include "native_receiver/server/tls_identity.hpp"

struct ssl_st;

namespace kestrova::native_receiver {

struct TlsConnectionFree {
    void operator()(ssl_st* ssl) const;
};
using TlsConnection = std::unique_ptr<ssl_st, TlsConnectionFree>;

class TlsReceiverStream final : public ReceiverStream {
public:
    // Takes the accepted socket (owned from here on, also when creating the connection
    // fails) and the configuration the connection keeps for its whole life.
    TlsReceiverStream(int fd, std::string peer, TlsConnection connection);
    ~TlsReceiverStream() override;
    TlsReceiverStream(const TlsReceiverStream&) = delete;
    TlsReceiverStream& operator=(const TlsReceiverStream&) = delete;

    IoResult<std::size_t> read(char* data, std::size_t size) override;
    IoResult<std::size_t> write(const char* data, std::size_t size) override;
    // Records go to the socket as they are written; nothing is held back.
    IoResult<void> flush() override { return {}; }
    void set_receiver_read_timeout(std::optional<std::chrono::milliseconds> timeout) override;
    // A TLS record can be trickled in a byte at a time, each byte within the receive time-out,
    // so one read may wait on many socket reads: while a deadline is set the socket is switched
    // to non-blocking mode and every wait is bounded by what is left of it.
    void set_read_deadline(std::optional<std::chrono::steady_clock::time_point> deadline) override;
    // Sends the close-notify alert once, then shuts the sending direction down.
    void close_gracefully() override;
    const std::string& peer() const override { return peer_; }

    // Runs the server side of the handshake over the socket, each wait bounded by the socket's
    // time-outs and the whole handshake by the deadline (past it: WouldBlock, as a read that
    // timed out gives).
    IoResult<void> accept_handshake(std::chrono::steady_clock::time_point deadline);

    int fd() const { return fd_; }

private:
    // After a failed call: with a deadline set, waits for the socket as OpenSSL asked and gives
    // nothing (call again); otherwise, or when the wait fails, the failure to report.
    std::optional<IoError> wait_for_retry(int ret, int saved_errno);

    int fd_;
    std::string peer_;
    TlsConnection ssl_;
    std::optional<std::chrono::steady_clock::time_point> deadline_;
};

// A server-side connection of the configuration bound to the socket, or none when OpenSSL
// cannot make one.
TlsConnection new_tls_connection(const TlsServerConfig& config, int fd);

// The receive and send time-outs of a socket (none: wait for ever; zero is taken as the
// smallest time-out, since the system reads zero as none). Failures are ignored.
void set_socket_read_timeout(int fd, std::optional<std::chrono::milliseconds> timeout);
void set_socket_write_timeout(int fd, std::chrono::milliseconds timeout);

void block_sigpipe_in_this_thread();

}  // namespace kestrova::native_receiver
