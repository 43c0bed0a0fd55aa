#pragma once
// Independent pieces of one job run on threads of their own, for work that walks a large
// library more than once (a ledger rebuild, the load's bookkeeping). The caller's thread runs
// the first piece; every piece has ended when the call returns.

#include <cstddef>
#include <functional>
#include <span>

namespace kestrova {

// The pieces must touch disjoint data. `concurrently` false (small jobs), or no thread to be
// had, runs them one after the other on the caller's thread.
void run_side_by_side(std::span<const std::function<void()>> pieces, bool concurrently = true);

// Into how many parts a walk over `count` items is best split to run them side by side: 1 for
// a small job, where starting threads costs more than it saves.
std::size_t side_by_side_shares(std::size_t count);

}  // namespace kestrova
