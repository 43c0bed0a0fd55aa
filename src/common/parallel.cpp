/*
 * Runs a list of jobs on one thread each, with the caller taking the first, and picks how many
 * shares a walk is split into.
 */
#include "common/parallel.hpp"

#include <algorithm>
#include <system_error>
#include <thread>
#include <vector>

namespace kestrova {

void run_side_by_side(std::span<const std::function<void()>> pieces, bool concurrently) {
    std::vector<std::jthread> threads;
    std::size_t inline_from = pieces.size();
    if (concurrently && pieces.size() > 1) {
        threads.reserve(pieces.size() - 1);
        for (std::size_t i = 1; i < pieces.size(); ++i) {
            try {
                threads.emplace_back(pieces[i]);
            } catch (const std::system_error&) {
                // Piece i got no thread; those before it keep theirs.
                inline_from = i;  // the rest on this thread
                break;
            }
        }
    } else {
        inline_from = 1;
    }
    if (!pieces.empty()) pieces[0]();
    for (std::size_t i = inline_from; i < pieces.size(); ++i) pieces[i]();
    // The threads join as they go out of scope.
}

std::size_t side_by_side_shares(std::size_t count) {
    if (count < 10'000) return 1;
    // 12 hardware threads give 4 shares and 8 give 2; an unknown count reads as 0 and is raised to
    // 1.
    return std::clamp<std::size_t>(std::thread::hardware_concurrency() / 3, 1, 4);
}

}  // namespace kestrova
