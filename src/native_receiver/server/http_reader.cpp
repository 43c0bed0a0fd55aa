/*
 * Reads requests one at a time from a connection: the head line by line, then a body of known
 * length or in chunks. BufferedReader keeps bytes that arrived beyond the part being read, so one
 * reader has to serve the whole connection. read_http_request runs the steps in order: wait for a
 * first byte, read the head under a deadline, settle framing, size limit and head check, and only
 * then read the body into a string or a sink. Failures come back as HttpError, and a connection
 * that ends between requests as an empty optional.
 */
#include "native_receiver/server/http_reader.hpp"

#include <algorithm>
#include <cstring>
#include <span>
#include <limits>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "common/text.hpp"
#include "common/utf8.hpp"
#include "native_receiver/server/http_numbers.hpp"

namespace kestrova::native_receiver {
namespace {

using Clock = std::chrono::steady_clock;

bool is_interrupted(const IoError& error) { return error.kind == IoErrorKind::Interrupted; }

// On Linux a socket's receive time-out is reported as EAGAIN, so WouldBlock counts as a time-out
// beside TimedOut.
bool is_timeout(const IoError& error) {
    return error.kind == IoErrorKind::WouldBlock || error.kind == IoErrorKind::TimedOut;
}

// The body loops pause and try again on these. Line reading treats the two apart: it repeats after
// an interruption but gives up on a time-out.
bool is_retryable(const IoError& error) { return is_interrupted(error) || is_timeout(error); }

// Most clients end a connection by closing the socket (over TLS without the close-notify
// alert), some with a reset.
bool is_peer_gone(const IoError& error) {
    return error.kind == IoErrorKind::UnexpectedEof || error.kind == IoErrorKind::ConnectionReset;
}

// Body time-outs from both body loops are worded here; `read` and `expected` count from the start
// of the body.
HttpError timed_out_reading_body(std::uint64_t read, std::uint64_t expected) {
    return HttpError::internal(
        fmt::format("timed out reading request body after {} bytes of {}", read, expected));
}

// Words of a line separated by runs of Unicode white space.
std::vector<std::string_view> split_white_space(std::string_view line) {
    std::vector<std::string_view> words;
    const auto* bytes = reinterpret_cast<const uint8_t*>(line.data());
    // ICU's U8_NEXT works with 32-bit signed indexes.
    const auto length = static_cast<int32_t>(std::min<size_t>(line.size(), INT32_MAX));
    int32_t i = 0;
    std::optional<int32_t> word_start;
    while (i < length) {
        // U8_NEXT moves `i` past the character, so its first byte is remembered here: a word has
        // to end before a white space character of several bytes, not inside it.
        const int32_t at = i;
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        // Ill-formed bytes give a negative `c` and count as part of a word.
        const bool space = c >= 0 && u_isUWhiteSpace(c);
        if (space && word_start) {
            words.push_back(line.substr(static_cast<size_t>(*word_start), static_cast<size_t>(at - *word_start)));
            word_start.reset();
        } else if (!space && !word_start) {
            word_start = at;
        }
    }
    // A word that runs to the end of the line has no white space after it to close it.
    if (word_start) words.push_back(line.substr(static_cast<size_t>(*word_start)));
    return words;
}

std::string_view strip_line_end(std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    return line;
}

// Only the single coding "chunked" is accepted, in any ASCII case; a list such as "gzip, chunked"
// is not.
bool is_single_chunked_coding(std::string_view value) {
    const auto comma = value.find(',');
    return comma == std::string_view::npos && eq_ignore_ascii_case(trim(value), "chunked");
}

// Room in `body` for the bytes after the first `filled` of a body of at most `most` bytes:
// when none is left, a buffer four times what came (at least BODY_BUFFER_START, at most `most`)
// takes over. A fresh string of exactly that size, since growing one in place may round its
// capacity up; the room is left for the reads to fill, not zeroed first.
void make_body_room(std::string& body, std::size_t filled, std::size_t most) {
    // body.size() is the size of the buffer here, not the count of bytes received; that count is
    // `filled`, which has to be below `most` for any room to be gained.
    if (body.size() > filled) return;
    const std::size_t size = std::min(most, std::max(filled * BODY_BUFFER_GROWTH, BODY_BUFFER_START));
    std::string grown;
    grown.resize_and_overwrite(size, [&](char* data, std::size_t) {
        // Only the received bytes are carried over. What lies behind them is uninitialised until a
        // read fills it, so a caller must fill or cut off the rest before the body is used.
        std::memcpy(data, body.data(), filled);
        return size;
    });
    body.swap(grown);
}

// Holds the stream to a deadline while the head is read, and lifts it on every way out.
class HeadDeadline {
public:
    // The limit counts from construction as one fixed point in time, so bytes trickling in do not
    // extend it.
    HeadDeadline(ReceiverStream& stream, std::chrono::milliseconds limit) : stream_(stream) {
        stream_.set_read_deadline(Clock::now() + limit);
    }
    ~HeadDeadline() { lift(); }
    HeadDeadline(const HeadDeadline&) = delete;
    HeadDeadline& operator=(const HeadDeadline&) = delete;

    void lift() {
        // Acts once: after an explicit lift, the destructor leaves the stream's deadline alone.
        if (!lifted_) stream_.set_read_deadline(std::nullopt);
        lifted_ = true;
    }

private:
    ReceiverStream& stream_;
    bool lifted_ = false;
};

}  // namespace

// Gives the unread bytes and reads from the stream only when there are none; an empty view means
// the stream has ended. The view holds until the next read refills the buffer. After an error the
// buffer is still empty, so the call can be repeated.
IoResult<std::string_view> BufferedReader::fill_buf() {
    if (begin_ == end_) {
        auto n = stream_.read(buffer_, CAPACITY);
        if (!n) return io_fail(std::move(n.error()));
        stream_bytes_ += *n;
        begin_ = 0;
        end_ = *n;
    }
    return std::string_view(buffer_ + begin_, end_ - begin_);
}

// Clamped to what is held, so a count that is too large just empties the buffer.
void BufferedReader::consume(std::size_t count) { begin_ = std::min(end_, begin_ + count); }

// Allocated at the first use and then kept by the reader, so later bodies on the same connection
// share it. The caller must not free it, and its contents start uninitialised.
char* BufferedReader::body_piece() {
    if (!body_piece_) body_piece_ = std::make_unique_for_overwrite<char[]>(BODY_PIECE_SIZE);
    return body_piece_.get();
}

// May bring fewer bytes than asked for; zero for a non-zero size means the stream has ended.
IoResult<std::size_t> BufferedReader::read(char* data, std::size_t size) {
    // A large read goes straight to the caller's memory and saves a copy, but only with the buffer
    // empty, or later bytes would overtake the buffered ones. With 10 bytes held, a large read
    // returns those 10 and the next one goes direct.
    if (begin_ == end_ && size >= CAPACITY) {
        auto n = stream_.read(data, size);
        if (n) stream_bytes_ += *n;
        return n;
    }
    auto available = fill_buf();
    if (!available) return io_fail(std::move(available.error()));
    const std::size_t n = std::min(size, available->size());
    std::memcpy(data, available->data(), n);
    consume(n);
    return n;
}

// Gives the length of the line with its line feed. Zero means the stream ended before any byte; a
// stream that ends inside a line gives the part that came, without a line feed.
HttpResult<std::size_t> read_bounded_line(BufferedReader& reader, std::string& line,
                                          std::size_t limit, std::string_view too_long) {
    line.clear();
    // One byte more than allowed is enough to tell a line that is too long: with a limit of 8, a
    // line of 8 bytes including its line feed passes, and a ninth byte makes it fail.
    const std::size_t most = limit + 1;
    while (line.size() < most) {
        auto available = reader.fill_buf();
        if (!available) {
            if (is_interrupted(available.error())) continue;
            if (is_timeout(available.error())) {
                return http_fail(HttpError{408, "request read timed out", std::nullopt});
            }
            return http_fail(HttpError::internal(available.error()));
        }
        if (available->empty()) break;
        std::string_view take = available->substr(0, most - line.size());
        const auto lf = take.find('\n');
        if (lf != std::string_view::npos) take = take.substr(0, lf + 1);
        line.append(take);
        // Only the bytes up to the line feed are taken; the start of the next line or of the body
        // stays in the buffer.
        reader.consume(take.size());
        if (lf != std::string_view::npos) break;
    }
    // The length first: a line cut at the limit may end inside a character.
    if (line.size() > limit) return http_fail(HttpError::headers_too_large(std::string(too_long)));
    if (!is_valid_utf8(line)) return http_fail(HttpError::bad_request("stream did not contain valid UTF-8"));
    return line.size();
}

// Fills all `size` bytes or fails. `bound` carries the start time and the byte counts of the whole
// body, so that several calls can share one time limit.
HttpResult<void> read_exact_plain(BufferedReader& reader, char* data, std::size_t size,
                                  const HttpTimings& timings,
                                  const std::optional<BodyStallBound>& bound) {
    std::size_t filled = 0;
    while (filled < size) {
        auto n = reader.read(data + filled, size - filled);
        if (!n) {
            if (!is_retryable(n.error())) return http_fail(HttpError::internal(n.error()));
            // Looked at only after a read that brought nothing, so a peer that keeps sending is
            // not cut off here. Without a bound, time-outs are retried without end.
            if (bound && Clock::now() - bound->started > bound->limit) {
                return http_fail(timed_out_reading_body(bound->bytes_before + filled, bound->expected));
            }
            std::this_thread::sleep_for(timings.retry_pause);
            continue;
        }
        if (*n == 0) return http_fail(HttpError::bad_request("client closed request body early"));
        filled += *n;
    }
    return {};
}

namespace {

// The loop of a body of known length. `room(read)` gives where the next bytes go (never more
// than is still owed), `filled(read)` is told the count after each read that brought bytes.
template <class Room, class Filled>
HttpResult<void> read_known_length(BufferedReader& reader, std::uint64_t expected, const ReceiverLogSink& log,
                                   std::string_view peer, std::string_view method, std::string_view target,
                                   const HttpTimings& timings, Room room, Filled filled) {
    // Stays fixed for the whole body: progress does not restart the stall limit, unlike
    // `last_progress`, which only paces the log.
    const auto started = Clock::now();
    auto last_progress = started;
    std::uint64_t read = 0;
    std::uint32_t waits = 0;
    while (read < expected) {
        // The span must not be empty: a read of size zero returns 0, which would be taken for the
        // peer's end below.
        const std::span<char> into = room(read);
        auto n = reader.read(into.data(), into.size());
        if (!n) {
            if (!is_retryable(n.error())) return http_fail(HttpError::internal(n.error()));
            // Stops at the maximum instead of wrapping to 0. The log gets the waits 1, 10, 20 and
            // so on, not each one.
            if (waits < std::numeric_limits<std::uint32_t>::max()) ++waits;
            if (waits == 1 || waits % 10 == 0) {
                log(fmt::format("http_body_read_wait peer={} method={} target={} read_bytes={} "
                                "expected_bytes={} waits={} error={}",
                                peer, method, target, read, expected, waits, n.error().text()));
            }
            // Measured from the start of the body but tested only after a wait, so a slow transfer
            // whose reads keep succeeding goes on.
            if (Clock::now() - started > timings.body_stall_limit) {
                return http_fail(timed_out_reading_body(read, expected));
            }
            std::this_thread::sleep_for(timings.retry_pause);
            continue;
        }
        if (*n == 0) {
            log(fmt::format("http_body_read_eof peer={} method={} target={} read_bytes={} "
                            "expected_bytes={}",
                            peer, method, target, read, expected));
            return http_fail(HttpError::bad_request("client closed request body early"));
        }
        const std::uint64_t before = read;
        read += *n;
        // Told before the progress line is logged and before `room` is asked again, so a sink has
        // taken a full piece by the time the next bytes need its place.
        filled(read);
        const auto now = Clock::now();
        // Shifting by 23 numbers the blocks of 8 MiB: going from 8,388,000 to 8,389,000 bytes
        // changes the number from 0 to 1 and logs a line, however fast the data comes.
        const bool crossed_boundary = (before >> 23) != (read >> 23);
        if (read == expected || now - last_progress >= std::chrono::seconds(2) || crossed_boundary) {
            log(fmt::format("http_body_read_progress peer={} method={} target={} read_bytes={} "
                            "expected_bytes={} waits={}",
                            peer, method, target, read, expected, waits));
            last_progress = now;
        }
    }
    return {};
}

}  // namespace

// Reads the body straight into the string's own buffer. The buffer is capped at `expected` and the
// loop succeeds only when that many bytes came, so on success the string's size is exactly the
// body's. After a failure its tail may be unfilled.
HttpResult<void> read_exact_with_progress(BufferedReader& reader, std::string& body, std::uint64_t expected,
                                          const ReceiverLogSink& log, std::string_view peer,
                                          std::string_view method, std::string_view target,
                                          const HttpTimings& timings) {
    body.clear();
    return read_known_length(
        reader, expected, log, peer, method, target, timings,
        [&](std::uint64_t read) {
            // Gives room again only when the last buffer is full, so memory follows the data
            // received rather than the length announced.
            make_body_room(body, static_cast<std::size_t>(read), static_cast<std::size_t>(expected));
            return std::span<char>(body.data() + read, body.size() - static_cast<std::size_t>(read));
        },
        [](std::uint64_t) {});
}

// Collects the body in the reader's piece buffer and hands it on in full pieces, the last one
// possibly shorter: a body of two pieces and 5 bytes reaches the sink as three calls.
HttpResult<void> sink_exact_with_progress(BufferedReader& reader, RequestBodySink& sink, std::uint64_t expected,
                                          const ReceiverLogSink& log, std::string_view peer,
                                          std::string_view method, std::string_view target,
                                          const HttpTimings& timings) {
    char* const piece = reader.body_piece();
    std::uint64_t handed = 0;  // body bytes before the piece's first
    return read_known_length(
        reader, expected, log, peer, method, target, timings,
        [&](std::uint64_t read) {
            const auto held = static_cast<std::size_t>(read - handed);
            // Stays above zero: a full piece has been handed on before the next read, and the loop
            // only asks while bytes are owed. The second bound keeps the next request's bytes out
            // of this body.
            const auto left = static_cast<std::size_t>(std::min<std::uint64_t>(BODY_PIECE_SIZE - held, expected - read));
            return std::span<char>(piece + held, left);
        },
        [&](std::uint64_t read) {
            const auto held = static_cast<std::size_t>(read - handed);
            // Small reads are gathered until the piece is full or the body is complete.
            if (held < BODY_PIECE_SIZE && read < expected) return;
            // The view points into the buffer that the next read overwrites, so the sink has to be
            // done with the bytes, or have copied them, when it returns.
            sink.take(std::string_view(piece, held));
            handed = read;
        });
}

HttpResult<std::string> read_chunked_body(BufferedReader& reader, std::uint64_t limit,
                                          const HttpTimings& timings) {
    // One start time for all chunks, so many small chunks do not each get a fresh stall limit.
    const auto started = Clock::now();
    std::string body;
    std::uint64_t total = 0;
    std::string line;
    for (;;) {
        auto n = read_bounded_line(reader, line, CHUNK_SIZE_LINE_LIMIT, "chunk size line is too large");
        if (!n) return http_fail(std::move(n.error()));
        if (*n == 0) return http_fail(HttpError::bad_request("chunked body ended unexpectedly"));
        std::string_view size_text = strip_line_end(line);
        // Drops a chunk extension: "1A;name=x" leaves "1A", which is 26 bytes.
        size_text = trim(size_text.substr(0, size_text.find(';')));
        const auto size = parse_unsigned_hex(size_text);
        if (!size) return http_fail(HttpError::bad_request("invalid chunk size"));
        // The chunk of size zero ends the data; the trailer section is read after the loop.
        if (*size == 0) break;
        // Subtracts rather than adds, so a huge announced size cannot wrap the sum; the first test
        // keeps the subtraction itself from going below zero. With a limit of 100 and 60 bytes
        // read, a chunk of 40 fits and one of 50 is refused.
        if (*size > limit || total > limit - *size) {
            return http_fail(HttpError::payload_too_large("request body is too large"));
        }
        // Chunk data gets the same overall bound as a body of known length, so a peer that
        // goes silent inside a chunk cannot hold its worker for ever. The buffer grows with the
        // data that came, not with the size the line announced.
        const std::uint64_t chunk_end = total + *size;
        while (total < chunk_end) {
            make_body_room(body, static_cast<std::size_t>(total), static_cast<std::size_t>(limit));
            // Ends at the chunk's last byte even when the buffer has more room, so the line end
            // behind the data is left for the terminator check.
            const auto room = static_cast<std::size_t>(std::min<std::uint64_t>(body.size(), chunk_end) - total);
            if (auto filled = read_exact_plain(reader, body.data() + total, room, timings,
                                               BodyStallBound{started, timings.body_stall_limit, total, chunk_end});
                !filled) {
                return http_fail(std::move(filled.error()));
            }
            total += room;
        }
        // The two bytes after the data belong to the framing: they are checked but not counted in
        // `total`.
        char terminator[2];
        if (auto filled = read_exact_plain(reader, terminator, 2, timings,
                                           BodyStallBound{started, timings.body_stall_limit, total, total});
            !filled) {
            return http_fail(std::move(filled.error()));
        }
        if (terminator[0] != '\r' || terminator[1] != '\n') {
            return http_fail(HttpError::bad_request("invalid chunk terminator"));
        }
    }
    body.resize(static_cast<std::size_t>(total));  // the room the last buffer had left
    std::size_t count = 0;
    std::size_t trailer_bytes = 0;
    // Trailer lines are read and dropped without being added to the request's headers. They must
    // still be consumed up to the blank line, or the next request would start in the middle of
    // them.
    for (;;) {
        auto n = read_bounded_line(reader, line, TRAILER_LINE_LIMIT, "chunk trailer line is too large");
        if (!n) return http_fail(std::move(n.error()));
        if (*n == 0) return http_fail(HttpError::bad_request("chunk trailer ended unexpectedly"));
        trailer_bytes += *n;
        if (trailer_bytes > TRAILER_TOTAL_LIMIT) {
            return http_fail(HttpError::headers_too_large("chunk trailers are too large"));
        }
        if (strip_line_end(line).empty()) return body;
        // Tested after the blank line and before counting, so exactly the limit of trailers is
        // still accepted.
        if (count == TRAILER_COUNT_LIMIT) {
            return http_fail(HttpError::headers_too_large("too many chunk trailers"));
        }
        ++count;
    }
}

namespace {

// Waits for the first byte of the next request: false when the connection ended before it (the
// peer closed or reset it, or stayed silent past the receive time-out).
HttpResult<bool> next_request_begins(BufferedReader& reader) {
    // Only looks at the buffer and consumes nothing: the first byte is still there when the
    // request line is read.
    for (;;) {
        auto available = reader.fill_buf();
        if (available) return !available->empty();
        if (is_interrupted(available.error())) continue;
        if (is_timeout(available.error()) || is_peer_gone(available.error())) return false;
        return http_fail(HttpError::internal(available.error()));
    }
}

}  // namespace

HttpResult<std::optional<HttpRequest>> read_http_request(BufferedReader& reader,
                                                         const ReceiverLogSink& log,
                                                         std::string_view peer,
                                                         const HttpTimings& timings,
                                                         const RequestHeadCheck& head_check,
                                                         const RequestBodyLimit& body_limit,
                                                         const RequestBodySinkOpener& body_sink) {
    // Starts before the wait for the first byte, so idle time on a kept connection counts against
    // it too.
    HeadDeadline head_deadline(reader.stream(), timings.head_deadline);
    // Before the first byte of a request, however the peer leaves, the connection just ends:
    // no request was lost. Past it, the same end is a request cut short.
    if (auto begins = next_request_begins(reader); !begins) {
        return http_fail(std::move(begins.error()));
    } else if (!*begins) {
        return std::optional<HttpRequest>{};
    }
    std::string line;
    auto first = read_bounded_line(reader, line, REQUEST_LINE_LIMIT, "request line is too large");
    if (!first) {
        // Idle past the receive time-out between requests: the connection just ends.
        if (first.error().status == 408) return std::optional<HttpRequest>{};
        return http_fail(std::move(first.error()));
    }
    if (*first == 0) return std::optional<HttpRequest>{};

    // Two words are enough; whatever follows the target, normally the version, is not examined.
    // The line end needs no stripping, as it counts as white space.
    const auto words = split_white_space(line);
    if (words.size() < 2) return http_fail(HttpError::bad_request("invalid request line"));
    HttpRequest request;
    request.method = words[0];
    request.target = words[1];

    std::size_t header_total = 0;
    for (;;) {
        auto n = read_bounded_line(reader, line, HEADER_LINE_LIMIT, "header line is too large");
        if (!n) return http_fail(std::move(n.error()));
        if (*n == 0) return http_fail(HttpError::bad_request("request headers ended unexpectedly"));
        // Counts line ends and the closing blank line as well.
        header_total += *n;
        if (header_total > HEADER_TOTAL_LIMIT) {
            return http_fail(HttpError::headers_too_large("request headers are too large"));
        }
        const std::string_view content = strip_line_end(line);
        if (content.empty()) break;
        if (request.headers.size() == HEADER_COUNT_LIMIT) {
            return http_fail(HttpError::headers_too_large("too many request headers"));
        }
        // Splits at the first colon, so a value may contain more: "Host: a:80" gives "host" and
        // "a:80".
        const auto colon = content.find(':');
        if (colon == std::string_view::npos) return http_fail(HttpError::bad_request("invalid request header"));
        std::string name = ascii_lowercase(trim(content.substr(0, colon)));
        // A repeated name is refused instead of merged or overwritten. The framing below relies on
        // it: there is at most one content-length and one transfer-encoding to judge.
        if (name.empty() || request.headers.contains(name)) {
            return http_fail(HttpError::bad_request("duplicate or empty request header"));
        }
        request.headers.emplace(std::move(name), std::string(trim(content.substr(colon + 1))));
    }
    // The head is complete; the body has time limits of its own and must not run into this
    // deadline.
    head_deadline.lift();

    // Without either framing header the length stays 0 and the request has no body.
    std::uint64_t content_length = 0;
    const std::string* length_header = request.header("content-length");
    if (length_header) {
        const auto parsed = parse_unsigned_decimal(*length_header);
        if (!parsed) return http_fail(HttpError::bad_request("invalid content-length header"));
        content_length = *parsed;
    }
    bool chunked = false;
    const std::string* coding = request.header("transfer-encoding");
    if (coding) {
        // Each header would give its own end of the body, and the next request starts where this
        // one ends, so there must be only one answer.
        if (length_header) {
            return http_fail(
                HttpError::bad_request("content-length and transfer-encoding cannot be combined"));
        }
        if (!is_single_chunked_coding(*coding)) {
            return http_fail(HttpError::bad_request("unsupported transfer-encoding"));
        }
        chunked = true;
    }

    const std::uint64_t limit = body_limit ? body_limit(request.method, request.target) : DEFAULT_BODY_LIMIT;
    // A chunked body announces no total, so read_chunked_body applies the same limit chunk by
    // chunk.
    if (!chunked && content_length > limit) {
        return http_fail(HttpError::payload_too_large("request body is too large"));
    }
    // Runs before the interim answer and before any body byte is read, so a refused client need
    // not be asked for its body. A chunked request counts as having one, even if it turns out
    // empty.
    if (head_check) {
        if (auto allowed = head_check(request, chunked || content_length > 0); !allowed) {
            return http_fail(std::move(allowed.error()));
        }
    }

    // Such a client may hold its body back until this line arrives. Without the flush it could
    // stay buffered while both sides wait for each other.
    if (const std::string* expect = request.header("expect");
        expect && eq_ignore_ascii_case(*expect, "100-continue")) {
        auto sent = write_all(reader.stream(), "HTTP/1.1 100 Continue\r\n\r\n");
        if (sent) sent = reader.stream().flush();
        if (!sent) return http_fail(HttpError::internal(sent.error()));
    }

    const std::string_view method = request.method;
    // The log lines use this redacted copy; request.target keeps the full target for the router.
    const std::string target = logged_request_target(request.target);
    log(fmt::format("http_request_start peer={} method={} target={} content_length={} "
                    "transfer_encoding={}",
                    peer, method, target, content_length, coding ? std::string_view(*coding) : "identity"));

    if (chunked) {
        log(fmt::format("http_body_read_start peer={} method={} target={} mode=chunked", peer, method, target));
        auto body = read_chunked_body(reader, limit, timings);
        if (!body) return http_fail(std::move(body.error()));
        request.body = std::move(*body);
        log(fmt::format("http_body_read_done peer={} method={} target={} body_bytes={}", peer, method,
                        target, request.body.size()));
    } else if (content_length > 0) {
        // The opener may decline with null, and then the body goes to memory. It is given the
        // exact length, which is why only bodies of known length are offered to it.
        std::shared_ptr<RequestBodySink> sink = body_sink ? body_sink(request, content_length) : nullptr;
        log(fmt::format("http_body_read_start peer={} method={} target={} expected_bytes={}", peer,
                        method, target, content_length));
        // Applies while the body is read; the idle value is put back below for the wait between
        // requests. After a failure it is not put back, as the connection ends with the error
        // answer.
        reader.stream().set_receiver_read_timeout(timings.body_read_timeout);
        auto read = sink ? sink_exact_with_progress(reader, *sink, content_length, log, peer, method, target, timings)
                         : read_exact_with_progress(reader, request.body, content_length, log, peer, method, target,
                                                    timings);
        if (!read) return http_fail(std::move(read.error()));
        reader.stream().set_receiver_read_timeout(timings.idle_read_timeout);
        // Attached only after the whole body was taken; from then on body_bytes() reports the
        // sink's count instead of the empty string's size.
        if (sink) {
            request.body_sink = std::move(sink);
            request.sunk_body_bytes = content_length;
        }
        log(fmt::format("http_body_read_done peer={} method={} target={} body_bytes={}", peer, method,
                        target, request.body_bytes()));
    }
    return std::optional<HttpRequest>(std::move(request));
}

}  // namespace kestrova::native_receiver
