// Feeds arbitrary bytes to the request reader and to the whole connection loop, as a peer on
// the public port could. Beyond the sanitizers' findings it checks what the reader promises of
// every request it accepts, and that the loop only ever writes whole answers.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "native_receiver/server/http_connection.hpp"
#include "native_receiver/server/http_reader.hpp"
#include "native_receiver/server/loopback_request.hpp"

namespace {

using namespace kestrova;
using namespace kestrova::native_receiver;

// The input, handed out in reads of at most `step` bytes so that request parts fall across
// buffer refills at varying places; what is written goes to `output`.
class InputStream final : public ReceiverStream {
public:
    InputStream(std::string_view input, std::size_t step, std::string& output)
        : input_(input), step_(step), output_(output) {}
    IoResult<std::size_t> read(char* data, std::size_t size) override {
        const std::size_t n = std::min({size, step_, input_.size() - at_});
        std::copy_n(input_.data() + at_, n, data);
        at_ += n;
        return n;
    }
    IoResult<std::size_t> write(const char* data, std::size_t size) override {
        output_.append(data, size);
        return size;
    }
    IoResult<void> flush() override { return {}; }
    void set_receiver_read_timeout(std::optional<std::chrono::milliseconds>) override {}
    void set_read_deadline(std::optional<std::chrono::steady_clock::time_point>) override {}
    void close_gracefully() override {}
    const std::string& peer() const override { return peer_; }

private:
    std::string_view input_;
    std::size_t step_;
    std::string& output_;
    std::size_t at_ = 0;
    std::string peer_ = "fuzz";
};

// Body limits as a route table gives them: the largest for a PUT, the smallest for a path of
// one letter, the default otherwise.
std::uint64_t body_limit(std::string_view method, std::string_view target) {
    if (method == "PUT") return CHUNK_BODY_LIMIT;
    if (target.size() == 2) return DIRECTORY_BODY_LIMIT;
    return DEFAULT_BODY_LIMIT;
}

void check(bool condition) {
    if (!condition) std::abort();
}

bool is_lower_ascii_name(std::string_view name) {
    for (const char c : name) {
        if (c >= 'A' && c <= 'Z') return false;
    }
    return !name.empty();
}

// Every answer the loop wrote: a status line, a head ending in a blank line, and exactly the
// announced number of body bytes.
void check_answers(std::string_view output) {
    while (!output.empty()) {
        check(output.starts_with("HTTP/1.1 "));
        const auto head_end = output.find("\r\n\r\n");
        check(head_end != std::string_view::npos);
        const std::string_view head = output.substr(0, head_end);
        std::size_t length = 0;
        if (const auto at = head.find("\r\nContent-Length: "); at != std::string_view::npos) {
            length = std::strtoull(std::string(head.substr(at + 18, 20)).c_str(), nullptr, 10);
        } else {
            check(head.starts_with("HTTP/1.1 100 Continue"));
        }
        check(output.size() >= head_end + 4 + length);
        output.remove_prefix(head_end + 4 + length);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t step = 1 + data[0] % 64 * 131;  // 1 … 8254 bytes per read
    // The two high bits of the first byte: the control port's loopback check, and a check that
    // refuses every body before it is read.
    const bool loopback_only = (data[0] & 0x40) != 0;
    const bool refuse_bodies = (data[0] & 0x80) != 0;
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    const ReceiverLogSink no_log = [](const std::string&) {};
    HttpTimings timings;
    timings.retry_pause = std::chrono::milliseconds(0);

    std::string output;
    {
        InputStream stream(input, step, output);
        BufferedReader reader(stream);
        for (int requests = 0; requests < 64; ++requests) {
            auto read = read_http_request(reader, no_log, "fuzz", timings, {}, body_limit);
            if (!read || !*read) break;
            const HttpRequest& request = **read;
            check(!request.method.empty() && !request.target.empty());
            check(request.headers.size() <= HEADER_COUNT_LIMIT);
            for (const auto& [name, value] : request.headers) check(is_lower_ascii_name(name));
            check(request.body.size() <= body_limit(request.method, request.target));
        }
    }
    output.clear();
    const HttpRouter router = [](HttpRequest request) {
        return HttpResponse::json(200, {{"body_bytes", request.body.size()}});
    };
    const RequestHeadCheck head_check = [&](const HttpRequest& head, bool body_follows) -> HttpResult<void> {
        if (loopback_only) {
            if (auto allowed = require_loopback_request(head); !allowed) return allowed;
        }
        if (refuse_bodies && body_follows) return http_fail(HttpError{401, "refused", std::nullopt});
        return {};
    };
    const std::atomic<bool> stop{false};
    (void)handle_stream(std::make_unique<InputStream>(input, step, output), router, no_log, stop, timings,
                        head_check, body_limit);
    check_answers(output);
    return 0;
}
