#pragma once
// Writing one chunk into its resource's staging file, whole or piece by piece as it arrives:
// the folder and the file made when missing (the file never truncated), every piece at its
// offset, its writeback started at once so that the sync at the end finds little left to do,
// then the one sync that makes the chunk durable. The caller feeds the same bytes to the plan's
// digest. No lock is held. Errors are the chunk route's answers ("unable to write chunk", …).

#include <chrono>
#include <cstdint>
#include <string_view>

#include "common/fault_injection.hpp"
#include "common/http_error.hpp"
#include "native_receiver/uploads/chunk_upload.hpp"

namespace kestrova::native_receiver::uploads {

class ChunkFileWriter {
public:
    // Creates the folder and opens the file for the chunk of `plan` (the caller has checked
    // the backup volume),
    // which the writer then carries along: its digest goes over every piece written, and is
    // dropped when the file is not as the last commit left it (`plan.stamp`).
    static HttpResult<ChunkFileWriter> open(ChunkWritePlan& plan);

    ChunkFileWriter(ChunkFileWriter&&) noexcept = default;
    ChunkFileWriter& operator=(ChunkFileWriter&&) noexcept = default;

    // The next bytes of the chunk, after those written so far.
    HttpResult<void> write(std::string_view piece);
    // Syncs the file (and its folder when the chunk is the file's first), then stamps the plan
    // with the file as it is now.
    HttpResult<void> sync();

    // Time spent in writes and syncs.
    std::chrono::steady_clock::duration busy() const { return busy_; }

private:
    ChunkFileWriter(ChunkWritePlan& plan, sys::Fd file) : plan_(&plan), file_(std::move(file)) {}

    ChunkWritePlan* plan_;
    sys::Fd file_;
    std::uint64_t written_ = 0;
    std::chrono::steady_clock::duration busy_{};
};

}  // namespace kestrova::native_receiver::uploads
