/*
 * Trims white space and folds ASCII case without using a locale. Trimming decodes one code point
 * at a time from the end being trimmed and returns a view into the caller's bytes, so the result
 * lasts only as long as they do. The case functions work byte by byte, which leaves multi-byte
 * UTF-8 characters alone.
 */
#include "common/text.hpp"

#include <algorithm>
#include <cstdint>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "common/utf8.hpp"

namespace kestrova {

// The ICU macros count in 32-bit offsets, so each step looks only at the at most four bytes
// one code point can take; texts of any length work.
constexpr size_t MAX_SEQUENCE = 4;

std::string_view trim_start(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        const auto* window = reinterpret_cast<const uint8_t*>(text.data() + i);
        const auto length = static_cast<int32_t>(std::min(MAX_SEQUENCE, text.size() - i));
        int32_t used = 0;
        UChar32 c;
        U8_NEXT(window, used, length, c);
        // ICU gives a negative code point for malformed bytes; testing that first ends the trim
        // there.
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        i += static_cast<size_t>(used);
    }
    return text.substr(i);
}

std::string_view trim_end(std::string_view text) {
    size_t end = text.size();
    while (end > 0) {
        const size_t width = std::min(MAX_SEQUENCE, end);
        // The window may begin inside a character, which does no harm: U8_PREV reads back from its
        // end. For "a" and U+3000, four bytes, `at` goes from 4 to 1 and `end` drops by 3.
        const auto* window = reinterpret_cast<const uint8_t*>(text.data() + end - width);
        auto at = static_cast<int32_t>(width);
        UChar32 c;
        U8_PREV(window, 0, at, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        end -= width - static_cast<size_t>(at);
    }
    return text.substr(0, end);
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

std::string ascii_lowercase(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool eq_ignore_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    for (size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

std::string display_path(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

}  // namespace kestrova
