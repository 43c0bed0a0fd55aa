#pragma once
// Reading one HTTP/1.1 request off a connection within the receiver's limits: the request
// line, headers, and a body of known length or chunked, each bounded in bytes and in time.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/http_error.hpp"
#include "native_receiver/server/http_message.hpp"
#include "native_receiver/server/receiver_stream.hpp"
#include "native_receiver/server/request_body_sink.hpp"

namespace kestrova::native_receiver {

// Where the connection layer's event lines go: one call per line. The receiver passes a sink
// that writes the receiver log without the core mutex (and skips the line while that lock is
// poisoned).
using ReceiverLogSink = std::function<void(const std::string& line)>;

inline constexpr std::size_t REQUEST_LINE_LIMIT = 8192;
inline constexpr std::size_t HEADER_LINE_LIMIT = 8192;
inline constexpr std::size_t HEADER_TOTAL_LIMIT = 32768;
inline constexpr std::size_t HEADER_COUNT_LIMIT = 64;
inline constexpr std::size_t CHUNK_SIZE_LINE_LIMIT = 128;
inline constexpr std::size_t TRAILER_LINE_LIMIT = 8192;
inline constexpr std::size_t TRAILER_TOTAL_LIMIT = 8192;
inline constexpr std::size_t TRAILER_COUNT_LIMIT = 16;
inline constexpr std::uint64_t CHUNK_BODY_LIMIT = 16777216;
inline constexpr std::uint64_t DIRECTORY_BODY_LIMIT = 4096;
inline constexpr std::uint64_t DEFAULT_BODY_LIMIT = 4194304;

// The times of a connection. Tests shorten them; the receiver uses the defaults.
struct HttpTimings {
    // The socket's receive time-out between requests and in every line; a body of known
    // length is read with `body_read_timeout` and this is restored afterwards.
    std::chrono::milliseconds idle_read_timeout{15000};
    std::chrono::milliseconds body_read_timeout{300000};
    // A body read (known length or chunk data) whose read times out after this long since
    // the body began is given up with 500 "timed out reading request body after …".
    std::chrono::milliseconds body_stall_limit{300000};
    // Pause before retrying a read that timed out, would block or was interrupted.
    std::chrono::milliseconds retry_pause{25};
    // The whole head (request line and headers) must have come within this time of the wait
    // for it beginning, however steadily its bytes trickle in. Past it the head is treated as
    // a read that timed out.
    std::chrono::milliseconds head_deadline{30000};
};

// Judges a request from its head alone, before the interim answer and before any body byte is
// read; an error refuses the request with that answer (its body is never read). `body_follows`
// tells whether a body was announced.
using RequestHeadCheck = std::function<HttpResult<void>(const HttpRequest& head, bool body_follows)>;

// The body limit of a request, from its method and target: the receiver's route table gives
// each route's (route_table.hpp). Without one every body is held to DEFAULT_BODY_LIMIT, the
// limit of a request that no route claims.
using RequestBodyLimit = std::function<std::uint64_t(std::string_view method, std::string_view target)>;

// A sink for the body of a request whose head passed its check, when its route takes the body
// as it comes; none: the body is read into memory. Asked only for a body of known length
// (`length`, above 0); a chunked one is always read into memory.
using RequestBodySinkOpener = std::function<std::shared_ptr<RequestBodySink>(const HttpRequest& head,
                                                                            std::uint64_t length)>;

// Body buffers start at this size and grow fourfold as their bytes arrive, up to the announced
// length: a peer holds at most four times what it sent (a 16 MiB chunk takes five buffers).
inline constexpr std::size_t BODY_BUFFER_START = 65536;
inline constexpr std::size_t BODY_BUFFER_GROWTH = 4;

// An 8192-byte read buffer over the stream, kept across the requests of one connection so
// that bytes of the next request that arrive early are not lost. Answers go to the stream
// itself.
class BufferedReader {
public:
    static constexpr std::size_t CAPACITY = 8192;

    explicit BufferedReader(ReceiverStream& stream) : stream_(stream) {}
    BufferedReader(const BufferedReader&) = delete;
    BufferedReader& operator=(const BufferedReader&) = delete;

    ReceiverStream& stream() { return stream_; }

    // The buffered bytes, reading from the stream when none are left; empty at the end.
    IoResult<std::string_view> fill_buf();
    void consume(std::size_t count);
    // Buffered bytes first; a large read with an empty buffer goes straight to the stream.
    IoResult<std::size_t> read(char* data, std::size_t size);
    // Bytes taken from the stream so far.
    std::uint64_t stream_bytes() const { return stream_bytes_; }
    // BODY_PIECE_SIZE bytes the connection's sunk bodies pass through, made at the first use.
    char* body_piece();

private:
    ReceiverStream& stream_;
    std::unique_ptr<char[]> body_piece_;
    char buffer_[CAPACITY];
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    std::uint64_t stream_bytes_ = 0;
};

// Reads up to and including the next LF, at most limit + 1 bytes, into `line` (cleared
// first). Gives the byte count (0 at the end of the stream), or 408 "request read timed out",
// 431 `too_long` when more than `limit` bytes came, 400 "stream did not contain valid UTF-8"
// (the peer's fault, like any malformed line), 500 with the text of any other read failure.
HttpResult<std::size_t> read_bounded_line(BufferedReader& reader, std::string& line,
                                          std::size_t limit, std::string_view too_long);

// The overall time bound of a body read that spans several calls (the chunks of one body).
struct BodyStallBound {
    std::chrono::steady_clock::time_point started;
    std::chrono::milliseconds limit;
    std::uint64_t bytes_before = 0;  // body bytes read before this range
    std::uint64_t expected = 0;      // body bytes announced so far
};

// Fills `size` bytes, retrying reads that time out, would block or are interrupted after
// the retry pause (given up past the bound, if one is given). End of stream: 400 "client
// closed request body early".
HttpResult<void> read_exact_plain(BufferedReader& reader, char* data, std::size_t size,
                                  const HttpTimings& timings,
                                  const std::optional<BodyStallBound>& bound = std::nullopt);

// The whole body of known length (`expected` bytes) into `body`, with progress, end-of-stream
// and wait lines. The buffer grows with the bytes that came (BODY_BUFFER_START, fourfold), so
// an announced length alone never reserves memory.
HttpResult<void> read_exact_with_progress(BufferedReader& reader, std::string& body, std::uint64_t expected,
                                          const ReceiverLogSink& log, std::string_view peer,
                                          std::string_view method, std::string_view target,
                                          const HttpTimings& timings);

// The same for a body handed to a sink: the bytes go through the reader's body piece, handed
// over whenever it is full and at the end; the lines and failures are those above.
HttpResult<void> sink_exact_with_progress(BufferedReader& reader, RequestBodySink& sink, std::uint64_t expected,
                                          const ReceiverLogSink& log, std::string_view peer,
                                          std::string_view method, std::string_view target,
                                          const HttpTimings& timings);

// A chunked body of at most `limit` decoded bytes, its buffer grown as the chunk data comes;
// trailers are read and dropped.
HttpResult<std::string> read_chunked_body(BufferedReader& reader, std::uint64_t limit,
                                          const HttpTimings& timings);

// A request, the end of the connection (nothing: the peer closed or reset it before the first
// byte of a request, over TLS with or without the close-notify, or stayed silent past the
// receive time-out before a request line), or the error to answer with. The head is read
// within `timings.head_deadline`; `body_limit` gives its body's limit (a longer announced body
// is refused with 413 before anything else), then `head_check`, when given, judges the head
// before the interim answer and the body; `body_sink`, when given, may take a body of known
// length as it comes (the request then carries the sink instead of the body).
HttpResult<std::optional<HttpRequest>> read_http_request(BufferedReader& reader,
                                                         const ReceiverLogSink& log,
                                                         std::string_view peer,
                                                         const HttpTimings& timings,
                                                         const RequestHeadCheck& head_check = {},
                                                         const RequestBodyLimit& body_limit = {},
                                                         const RequestBodySinkOpener& body_sink = {});

}  // namespace kestrova::native_receiver
