/*
 * Converts between bytes and text without tables for the way back: encoders index an alphabet
 * string, decoders compute each character's value from its range. Both Base64 forms share
 * encode_base64 and differ in alphabet and padding. The string_view overloads reinterpret their
 * characters as bytes and pass them on. Decoders return nothing at the first bad character, never
 * a partial result, while empty text decodes to an empty vector.
 */
#include "common/encoding.hpp"

namespace kestrova {
namespace {

constexpr std::string_view HEX_DIGITS = "0123456789abcdef";
constexpr std::string_view BASE64URL_ALPHABET =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::string_view BASE64_ALPHABET =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Three bytes form a 24-bit number that is cut into four 6-bit indexes, highest first. A remainder
// of one or two bytes is filled up with zero bits and gives two or three characters: the single
// byte 0x4D yields indexes 19 and 16, "TQ", or "TQ==" when padded.
std::string encode_base64(std::span<const uint8_t> bytes, std::string_view alphabet, bool padded) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const uint32_t n = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        out.push_back(alphabet[(n >> 18) & 63]);
        out.push_back(alphabet[(n >> 12) & 63]);
        out.push_back(alphabet[(n >> 6) & 63]);
        out.push_back(alphabet[n & 63]);
    }
    const size_t rest = bytes.size() - i;
    if (rest == 0) return out;
    uint32_t n = uint32_t{bytes[i]} << 16;
    if (rest == 2) n |= uint32_t{bytes[i + 1]} << 8;
    out.push_back(alphabet[(n >> 18) & 63]);
    out.push_back(alphabet[(n >> 12) & 63]);
    if (rest == 2) out.push_back(alphabet[(n >> 6) & 63]);
    if (padded) out.append(3 - rest, '=');
    return out;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

int base64url_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
}

// A view of the same memory, not a copy, so the text must outlive the span.
std::span<const uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

}  // namespace

std::string hex_encode(std::span<const uint8_t> bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const uint8_t b : bytes) {
        out.push_back(HEX_DIGITS[b >> 4]);
        out.push_back(HEX_DIGITS[b & 0x0F]);
    }
    return out;
}

std::string hex_encode(std::string_view bytes) { return hex_encode(as_bytes(bytes)); }

std::optional<std::vector<uint8_t>> hex_decode(std::string_view text) {
    if (text.size() % 2 != 0) return std::nullopt;
    std::vector<uint8_t> out;
    out.reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        const int high = hex_value(text[i]);
        const int low = hex_value(text[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        // For "4d" the halves are 4 and 13, giving 4 * 16 + 13 = 77.
        out.push_back(static_cast<uint8_t>((high << 4) | low));
    }
    return out;
}

std::string base64url_encode(std::span<const uint8_t> bytes) { return encode_base64(bytes, BASE64URL_ALPHABET, false); }

std::string base64url_encode(std::string_view bytes) { return base64url_encode(as_bytes(bytes)); }

std::string base64_encode(std::span<const uint8_t> bytes) { return encode_base64(bytes, BASE64_ALPHABET, true); }
std::string base64_encode(std::string_view bytes) { return base64_encode(as_bytes(bytes)); }

std::optional<std::vector<uint8_t>> base64url_decode(std::string_view text) {
    // One leftover character carries 6 bits, too few for a byte.
    if (text.size() % 4 == 1) return std::nullopt;
    std::vector<uint8_t> out;
    out.reserve(text.size() * 3 / 4);
    uint32_t bits = 0;
    int bit_count = 0;
    for (const char c : text) {
        const int v = base64url_value(c);
        if (v < 0) return std::nullopt;
        bits = (bits << 6) | static_cast<uint32_t>(v);
        bit_count += 6;
        if (bit_count >= 8) {
            bit_count -= 8;
            out.push_back(static_cast<uint8_t>(bits >> bit_count));
            // Drops the bits just written out. At most four remain here, so the accumulator stays
            // far from overflowing however long the text is.
            bits &= (1u << bit_count) - 1;
        }
    }
    // "TQ" gives 77 and leaves four zero bits; "TR" would give 77 too but leaves 1, so it is
    // refused.
    if (bits != 0) return std::nullopt;  // a second spelling of the same bytes
    return out;
}

}  // namespace kestrova
