#pragma once
// The loop that serves one accepted connection: requests read one after another, each handed
// to the router and answered, until the peer leaves, an error is answered, the 200th request
// is answered or the receiver stops.

#include <atomic>
#include <functional>
#include <memory>

#include "common/io_error.hpp"
#include "native_receiver/server/http_message.hpp"
#include "native_receiver/server/http_reader.hpp"
#include "native_receiver/server/receiver_stream.hpp"

namespace kestrova::native_receiver {

// Turns a complete request into exactly one answer; errors come back as answers.
using HttpRouter = std::function<HttpResponse(HttpRequest)>;

inline constexpr std::uint64_t REQUESTS_PER_CONNECTION = 200;

// A connection that took at least this many bytes from its peer hands the memory its bodies
// freed back to the system when it ends (the allocator keeps freed blocks otherwise).
inline constexpr std::uint64_t MEMORY_RELEASE_THRESHOLD = 1048576;

// Runs the connection to its end and closes it. Returns the write failure that ended it, if
// one did (the stream is then dropped without the orderly close). `body_limit` and
// `head_check` judge every request's head before its body is read, and `body_sink` may take a
// body as it comes (read_http_request). The first call in the process
// fixes glibc's mmap threshold at 1 MiB, so that large bodies go back to the system as they
// are freed instead of staying in the worker threads' arenas.
IoResult<void> handle_stream(std::unique_ptr<ReceiverStream> stream, const HttpRouter& router,
                             const ReceiverLogSink& log, const std::atomic<bool>& stop,
                             const HttpTimings& timings = {}, const RequestHeadCheck& head_check = {},
                             const RequestBodyLimit& body_limit = {}, const RequestBodySinkOpener& body_sink = {});

}  // namespace kestrova::native_receiver
