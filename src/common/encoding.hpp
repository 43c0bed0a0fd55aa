#pragma once
// Byte encodings used in identifiers, tokens, digests and data URLs: lower-case hexadecimal,
// URL-safe Base64 without padding and standard Base64 with padding.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova {

// Two lower-case digits per byte, high half first.
std::string hex_encode(std::span<const uint8_t> bytes);
std::string hex_encode(std::string_view bytes);
// Accepts digits of either case; nothing for an odd length or any other character.
std::optional<std::vector<uint8_t>> hex_decode(std::string_view text);

// Alphabet A-Z a-z 0-9 - _, no "=" padding: 32 bytes give 43 characters.
std::string base64url_encode(std::span<const uint8_t> bytes);
std::string base64url_encode(std::string_view bytes);
// Alphabet A-Z a-z 0-9 + /, "=" padded to a multiple of four characters.
std::string base64_encode(std::span<const uint8_t> bytes);
std::string base64_encode(std::string_view bytes);
// Only the canonical unpadded form: nothing for padding, other characters, a length of
// 1 mod 4, or unused low bits that are not zero.
std::optional<std::vector<uint8_t>> base64url_decode(std::string_view text);

}  // namespace kestrova
