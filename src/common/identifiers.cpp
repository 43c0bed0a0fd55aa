#include "common/identifiers.hpp"

#include <array>
#include <cstdint>

#include <fmt/format.h>

#include "common/digest.hpp"
#include "common/encoding.hpp"
#include "common/protocol_constants.hpp"
#include "common/secure_random.hpp"
#include "common/text.hpp"

namespace kestrova::native_receiver {
namespace {

constexpr size_t MAX_IDENTIFIER_LENGTH = 500;

bool is_identifier_byte(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
}

}  // namespace

Result<std::string> secure_random_id(std::string_view prefix) {
    std::array<uint8_t, 16> bytes{};
    if (auto filled = secure_random_bytes(bytes); !filled) return fail(filled.error());
    // Hex of the bytes in order is the big-endian number, zero-padded.
    return fmt::format("{}-{}", prefix, hex_encode(bytes));
}

Result<std::string> random_token() {
    std::array<uint8_t, 32> bytes{};
    if (auto filled = secure_random_bytes(bytes); !filled) return fail(filled.error());
    return fmt::format("{}{}", BEARER_TOKEN_PREFIX, base64url_encode(bytes));
}

std::string token_hash(std::string_view token) { return sha256_hex(token); }

HttpResult<std::string> safe_identifier(std::string_view value, std::string_view field) {
    const std::string_view trimmed = trim(value);
    // Every accepted character is ASCII, so counting bytes counts characters; a longer
    // text with non-ASCII is refused by the character check anyway.
    bool ok = !trimmed.empty() && trimmed.size() <= MAX_IDENTIFIER_LENGTH;
    for (size_t i = 0; ok && i < trimmed.size(); ++i) ok = is_identifier_byte(trimmed[i]);
    if (!ok) return http_fail(HttpError::bad_request(fmt::format("{} is invalid", field)));
    return std::string(trimmed);
}

}  // namespace kestrova::native_receiver
