/*
 * Lets code written against ReceiverStream run without a socket; a test sets fail_writes_after
 * beforehand and inspects output and closed afterwards.
 */
#pragma once
// An in-memory connection stream: reads come from a fixed input, writes are collected, and
// a write can be made to fail after a number of bytes.

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <string>

#include "native_receiver/server/receiver_stream.hpp"

namespace kestrova::native_receiver::testing {

class MemoryStream final : public ReceiverStream {
public:
    explicit MemoryStream(std::string input = {}) : input_(std::move(input)) {}

    IoResult<std::size_t> read(char* data, std::size_t size) override {
        // at_ never passes the input's size, so the subtraction cannot wrap. Once the input is
        // used up n is 0, which reads as the end of the stream.
        const std::size_t n = std::min(size, input_.size() - at_);
        std::memcpy(data, input_.data() + at_, n);
        at_ += n;
        return n;
    }
    IoResult<std::size_t> write(const char* data, std::size_t size) override {
        if (output.size() >= fail_writes_after) return io_fail(IoError::from_errno(EPIPE));
        // With a limit of 10, a write of 8 is taken whole, a following write of 5 takes 2 and
        // returns that short count, and the next one fails with EPIPE.
        const std::size_t n = std::min(size, fail_writes_after - output.size());
        output.append(data, n);
        return n;
    }
    IoResult<void> flush() override { return {}; }
    // Reads here never wait, so timeouts and deadlines have nothing to act on.
    void set_receiver_read_timeout(std::optional<std::chrono::milliseconds>) override {}
    void set_read_deadline(std::optional<std::chrono::steady_clock::time_point>) override {}
    void close_gracefully() override { closed = true; }
    const std::string& peer() const override { return peer_; }

    std::string output;
    bool closed = false;
    std::size_t fail_writes_after = std::numeric_limits<std::size_t>::max();

private:
    std::string input_;
    std::size_t at_ = 0;
    std::string peer_ = "memory";
};

}  // namespace kestrova::native_receiver::testing
