#pragma once
// Unsigned numbers in request framing, ranges and query values: an optional single "+", then
// one or more digits of the radix, nothing else (no blanks, no "-"), within 64 bits. Leading
// zeros are fine, so more digits than 64 bits need are accepted while the value fits.

#include <cstdint>
#include <optional>
#include <string_view>

namespace kestrova::native_receiver {

std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text);
std::optional<std::uint64_t> parse_unsigned_hex(std::string_view text);

}  // namespace kestrova::native_receiver
