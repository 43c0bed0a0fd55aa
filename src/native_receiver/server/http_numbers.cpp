/*
 * Parses unsigned 64-bit numbers in base 10 or 16 with one digit loop that both public functions
 * share, giving nothing for malformed or too large text.
 */
#include "native_receiver/server/http_numbers.hpp"

#include <limits>

namespace kestrova::native_receiver {
namespace {

std::optional<std::uint64_t> parse_unsigned(std::string_view text, unsigned radix) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        unsigned digit;
        if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
        else if (radix == 16 && c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
        else if (radix == 16 && c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
        else return std::nullopt;
        // Tested before multiplying, which could wrap: for 18446744073709551616 the value
        // 1844674407370955161 with digit 6 exceeds (max - 6) / 10 = 1844674407370955160, while a
        // last digit of 5 still fits.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / radix) return std::nullopt;
        value = value * radix + digit;
    }
    return value;
}

}  // namespace

std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text) {
    return parse_unsigned(text, 10);
}

std::optional<std::uint64_t> parse_unsigned_hex(std::string_view text) {
    return parse_unsigned(text, 16);
}

}  // namespace kestrova::native_receiver
