#pragma once
// Counters of bytes and files that must never wrap: they stop at the largest value or at 0.

#include <cstdint>
#include <limits>

namespace kestrova {

constexpr uint64_t saturating_add(uint64_t a, uint64_t b) {
    uint64_t sum = 0;
    return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<uint64_t>::max() : sum;
}

constexpr uint64_t saturating_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

}  // namespace kestrova
