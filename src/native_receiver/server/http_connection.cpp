#include "native_receiver/server/http_connection.hpp"

#include <chrono>
#include <limits>
#include <string>

#include <malloc.h>

#include <fmt/format.h>

namespace kestrova::native_receiver {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int LARGE_BLOCK_THRESHOLD = 1048576;

long long elapsed_ms(Clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

// Bodies of up to 16 MiB come and go on many worker threads. Once a block above glibc's mmap
// threshold is freed, the threshold rises to its size, so later bodies are carved from the
// threads' arenas, whose top glibc never hands back: after a crowd of uploads the process
// kept hundreds of MiB. A fixed threshold keeps every block of 1 MiB or more mapped on its own,
// returned to the system as it is freed.
void keep_large_blocks_mapped() {
    static const bool done = [] { return ::mallopt(M_MMAP_THRESHOLD, LARGE_BLOCK_THRESHOLD) == 1; }();
    (void)done;
}

// What is left of a connection's bodies in the arenas' free lists (their smaller first
// buffers) goes back when a connection that carried bodies ends.
class ReleaseMemoryAtEnd {
public:
    explicit ReleaseMemoryAtEnd(const BufferedReader& reader) : reader_(reader) {}
    ~ReleaseMemoryAtEnd() {
        if (reader_.stream_bytes() >= MEMORY_RELEASE_THRESHOLD) (void)::malloc_trim(0);
    }
    ReleaseMemoryAtEnd(const ReleaseMemoryAtEnd&) = delete;
    ReleaseMemoryAtEnd& operator=(const ReleaseMemoryAtEnd&) = delete;

private:
    const BufferedReader& reader_;
};

}  // namespace

IoResult<void> handle_stream(std::unique_ptr<ReceiverStream> stream, const HttpRouter& router,
                             const ReceiverLogSink& log, const std::atomic<bool>& stop,
                             const HttpTimings& timings, const RequestHeadCheck& head_check,
                             const RequestBodyLimit& body_limit, const RequestBodySinkOpener& body_sink) {
    keep_large_blocks_mapped();
    const auto connection_start = Clock::now();
    const std::string& peer = stream->peer();
    BufferedReader reader(*stream);
    const ReleaseMemoryAtEnd release(reader);
    std::uint64_t request_count = 0;

    while (!stop.load()) {
        const auto request_start = Clock::now();
        auto read = read_http_request(reader, log, peer, timings, head_check, body_limit, body_sink);
        if (!read) {
            if (stop.load()) break;
            const HttpError& error = read.error();
            log(fmt::format("http_request_error peer={} requests={} status={} error={}", peer,
                            request_count, error.status, error.message));
            const HttpResponse answer = HttpResponse::from(std::move(read.error()));
            // The connection closes after an error answer whether or not it got through.
            if (answer.write_to(*stream, false)) (void)stream->flush();
            log(fmt::format("http_response peer={} method=unknown target=unknown status={} "
                            "keep_alive=false elapsed_ms={} body_bytes={}",
                            peer, answer.status, elapsed_ms(request_start), answer.body_length()));
            break;
        }
        if (!*read) {
            log(fmt::format("http_connection_closed peer={} requests={} elapsed_ms={}", peer,
                            request_count, elapsed_ms(connection_start)));
            break;
        }
        HttpRequest request = std::move(**read);
        if (request_count < std::numeric_limits<std::uint64_t>::max()) ++request_count;
        const bool keep_alive_candidate = request.wants_keep_alive();
        log(fmt::format("http_request peer={} request_count={} method={} target={} body_bytes={} "
                        "keep_alive_candidate={}",
                        peer, request_count, request.method, logged_request_target(request.target),
                        request.body_bytes(),
                        keep_alive_candidate));
        if (stop.load()) break;
        const bool keep_alive = keep_alive_candidate && request_count < REQUESTS_PER_CONNECTION;
        std::string method = request.method;
        std::string target = logged_request_target(request.target);
        const HttpResponse answer = router(std::move(request));
        auto written = answer.write_to(*stream, keep_alive);
        if (written) written = stream->flush();
        if (!written) return written;  // dropped at once: no orderly close, no further line
        log(fmt::format("http_response peer={} request_count={} method={} target={} status={} "
                        "keep_alive={} elapsed_ms={} body_bytes={}",
                        peer, request_count, method, target, answer.status, keep_alive,
                        elapsed_ms(request_start), answer.body_length()));
        if (!keep_alive) break;
    }
    stream->close_gracefully();
    return {};
}

}  // namespace kestrova::native_receiver
