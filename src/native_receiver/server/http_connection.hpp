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

// Runs the connection to its end and closes it. Returns the write failure that ended it, if
// one did (the stream is then dropped without the orderly close).
IoResult<void> handle_stream(std::unique_ptr<ReceiverStream> stream, const HttpRouter& router,
                             const ReceiverLogSink& log, const std::atomic<bool>& stop,
                             const HttpTimings& timings = {});

}  // namespace kestrova::native_receiver
