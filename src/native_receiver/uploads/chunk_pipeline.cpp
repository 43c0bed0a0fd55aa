/*
 * Passes the pieces of a chunk from one producer to two threads, one writing and one hashing,
 * through a ring of reused buffers. The counters `pushed_`, `written_` and `hashed_` only grow,
 * and each, modulo PIECES_IN_FLIGHT, names the slot its side uses next. The mutex guards the
 * counters and flags, while the copying, writing and hashing run outside it.
 */
#include "native_receiver/uploads/chunk_pipeline.hpp"

#include <algorithm>
#include <cstring>

namespace kestrova::native_receiver::uploads {

ChunkPipeline::ChunkPipeline(ChunkFileWriter& writer, std::optional<Sha256>& digest, ChunkWriteClaim& claim)
    : writer_(writer), digest_(digest), claim_(claim), sizes_(PIECES_IN_FLIGHT, 0) {
    for (std::size_t i = 0; i < PIECES_IN_FLIGHT; ++i) {
        slots_.push_back(std::make_unique_for_overwrite<char[]>(BODY_PIECE_SIZE));
    }
    writing_ = std::thread([this] { write_pieces(); });
    try {
        hashing_ = std::thread([this] { hash_pieces(); });
    } catch (...) {
        {
            // The writer thread already runs, and destroying a joinable std::thread would end the
            // process, so it is told to stop and joined before the exception goes on.
            const std::lock_guard lock(mutex_);
            closing_ = true;
        }
        changed_.notify_all();
        writing_.join();
        throw;
    }
}

ChunkPipeline::~ChunkPipeline() {
    {
        const std::lock_guard lock(mutex_);
        closing_ = true;
        dropping_ = true;
    }
    changed_.notify_all();
    writing_.join();
    hashing_.join();
}

void ChunkPipeline::push(std::string_view bytes) {
    std::unique_lock lock(mutex_);
    // The slower thread decides: with pushed_ 6, written_ 5 and hashed_ 2, four pieces are still
    // held (6 - 2), so the push waits.
    changed_.wait(lock, [&] { return pushed_ - std::min(written_, hashed_) < PIECES_IN_FLIGHT; });
    const std::size_t slot = pushed_ % PIECES_IN_FLIGHT;
    lock.unlock();
    // The slot is the reader's alone until it is counted as pushed.
    const std::size_t size = std::min(bytes.size(), BODY_PIECE_SIZE);
    std::memcpy(slots_[slot].get(), bytes.data(), size);
    sizes_[slot] = size;
    lock.lock();
    ++pushed_;
    lock.unlock();
    changed_.notify_all();
}

HttpResult<void> ChunkPipeline::drain() {
    std::unique_lock lock(mutex_);
    closing_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return written_ == pushed_ && hashed_ == pushed_; });
    if (failure_) return http_fail(*failure_);
    return {};
}

bool ChunkPipeline::next_piece(std::unique_lock<std::mutex>& lock, const std::uint64_t& done) {
    changed_.wait(lock, [&] { return done < pushed_ || closing_; });
    // Pieces queued before closing are still handed out; a thread ends only when none is left.
    return done < pushed_;
}

void ChunkPipeline::write_pieces() {
    std::unique_lock lock(mutex_);
    while (next_piece(lock, written_)) {
        const std::size_t slot = written_ % PIECES_IN_FLIGHT;
        // A skipped piece is still counted below, or push() and drain() would wait for it forever.
        const bool skip = failure_.has_value() || dropping_;
        lock.unlock();
        std::optional<HttpError> failed;
        if (!skip) {
            // Checking the claim and writing under one lock means that whoever sets taken_over and
            // then gets this lock finds no write under way and none to follow.
            const std::lock_guard writing(claim_.writing);
            if (!claim_.taken_over.load()) {
                if (auto written = writer_.write(std::string_view(slots_[slot].get(), sizes_[slot])); !written) {
                    failed = std::move(written.error());
                }
            }
        }
        lock.lock();
        if (failed && !failure_) failure_ = std::move(failed);
        ++written_;
        changed_.notify_all();
    }
}

void ChunkPipeline::hash_pieces() {
    std::unique_lock lock(mutex_);
    while (next_piece(lock, hashed_)) {
        const std::size_t slot = hashed_ % PIECES_IN_FLIGHT;
        const bool skip = dropping_;
        lock.unlock();
        if (!skip && digest_) digest_->update(std::string_view(slots_[slot].get(), sizes_[slot]));
        lock.lock();
        ++hashed_;
        changed_.notify_all();
    }
}

}  // namespace kestrova::native_receiver::uploads
