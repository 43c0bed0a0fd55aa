#pragma once
// The pieces of a chunk that arrives as a stream are written and hashed on two threads of the
// chunk's own while its connection decrypts the next ones, so that neither the digest nor the
// page cache stands in line behind the network. At most PIECES_IN_FLIGHT pieces are on their
// way at once; a connection that reads faster than the disk takes waits for a free one. Each
// piece is written under its claim's lock, and none once a resend has taken the chunk over.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "common/digest.hpp"
#include "common/http_error.hpp"
#include "native_receiver/uploads/chunk_file.hpp"
#include "native_receiver/uploads/chunk_stream.hpp"

namespace kestrova::native_receiver::uploads {

inline constexpr std::size_t PIECES_IN_FLIGHT = 4;

class ChunkPipeline {
public:
    // `digest`, when it holds one, is fed every piece; both it and `writer` belong to the
    // pipeline until drain() has returned. Throws std::system_error when no thread can be
    // started (nothing is left running then).
    ChunkPipeline(ChunkFileWriter& writer, std::optional<Sha256>& digest, ChunkWriteClaim& claim);
    // Pieces not yet written are dropped.
    ~ChunkPipeline();
    ChunkPipeline(const ChunkPipeline&) = delete;
    ChunkPipeline& operator=(const ChunkPipeline&) = delete;

    // A copy of the bytes (at most BODY_PIECE_SIZE) joins the queue.
    void push(std::string_view bytes);
    // Waits until every piece pushed has been written and hashed; the first write failure.
    HttpResult<void> drain();

private:
    void write_pieces();
    void hash_pieces();
    // Waits, with the lock held, for the `done` counter's next piece or the end.
    bool next_piece(std::unique_lock<std::mutex>& lock, const std::uint64_t& done);

    ChunkFileWriter& writer_;
    std::optional<Sha256>& digest_;
    ChunkWriteClaim& claim_;
    std::vector<std::unique_ptr<char[]>> slots_;
    std::vector<std::size_t> sizes_;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t pushed_ = 0;
    std::uint64_t written_ = 0;
    std::uint64_t hashed_ = 0;
    bool closing_ = false;
    bool dropping_ = false;
    std::optional<HttpError> failure_;
    std::thread writing_;
    std::thread hashing_;
};

}  // namespace kestrova::native_receiver::uploads
