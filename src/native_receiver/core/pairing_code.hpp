#pragma once
// Drawing the six-digit pairing code that the desktop shows and the phone sends back.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace kestrova::native_receiver {

// Draws of 4 random bytes at or above this are drawn again, so that the remainder modulo
// 1,000,000 is uniform (4294 whole cycles fit below it).
inline constexpr uint32_t PAIRING_CODE_DRAW_LIMIT = 4'294'000'000U;

// A new code of exactly six decimal digits (leading zeros kept) that differs from the current
// one, or "system secure random source is unavailable".
Result<std::string> new_pairing_code(std::string_view current_code);

}  // namespace kestrova::native_receiver
