#pragma once
// A chunk written into its staging file as its bytes arrive. Once the head of a chunk request
// has come, the chunk route's phase 1 runs without its log lines: a chunk that would be written
// gets its reservation and a sink, and every piece of the body goes to the file (hashed into the
// running digest, its writeback started) while the rest is still on the wire. A chunk that would
// not be written (a resend, a refusal) gets no sink: its body is read into memory and the route
// decides on it as before. When the whole body is in, the route answers as if it had been read
// first: "write_chunk_prepare", the file's sync, "write_chunk_file_done" and the commit, with
// its lines in the same order. A body cut off or refused before its route ran gives the
// reservation back; what it wrote lies past the received count, where the next chunk overwrites
// it.
//
// A reservation held while bytes are still awaited could keep the phone's resend of the same
// chunk waiting for as long as a dead connection takes to time out. So a resend of that chunk
// takes the reservation over (its claim): the earlier connection writes no further byte, and
// whatever it sent later is answered as any chunk that lost the race for its resource (the
// duplicate acknowledgement, or 503 "a chunk for this resource is still being written").

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

#include "native_receiver/core/receiver_core.hpp"
#include "native_receiver/server/http_message.hpp"
#include "native_receiver/server/request_body_sink.hpp"
#include "native_receiver/server/route_table.hpp"

namespace kestrova::native_receiver {

// The reservation of a chunk being written as it arrives, shared by its connection and the core
// (chunk_write_claims).
struct ChunkWriteClaim {
    std::mutex writing;                   // held around every piece written
    std::atomic<bool> taken_over{false};  // a resend has the reservation now: write nothing more
    std::atomic<bool> receiving{true};    // bytes of the body are still to come
};

}  // namespace kestrova::native_receiver

namespace kestrova::native_receiver::uploads {

// Locks the core by itself. The sink for a chunk request of `length` body bytes, or none when
// the chunk would not be written now (or the lock is poisoned); no log line is written.
std::shared_ptr<RequestBodySink> open_chunk_body_sink(const SharedCore& core, const Authorization& authorization,
                                                      std::string_view upload_id, std::string_view resource_id,
                                                      std::uint64_t offset, std::uint64_t length);

// The answer to a chunk request whose body went to the sink open_chunk_body_sink gave it.
HttpResponse route_streamed_chunk_request(const Authorization& authorization, RequestBodySink& sink);

}  // namespace kestrova::native_receiver::uploads
