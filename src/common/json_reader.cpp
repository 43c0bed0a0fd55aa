/*
 * Parses JSON text in one forward pass, with a single cursor, pos_, that the methods share and
 * advance. The scan_ methods consume one token from its first byte, the read_ methods first skip
 * white space and check the type, and next_member and next_element handle the punctuation between
 * items. A caller can read typed values, build a whole nlohmann::json tree, or check or skip a
 * value without keeping it, then call finish to refuse leftover text. Failures come back as
 * messages with a line and column. Strings with escapes are decoded into the shared scratch_
 * buffer, so a view of one lasts until the next such string.
 */
#include "common/json_reader.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "common/json_writer.hpp"

namespace kestrova::json {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Length of the valid UTF-8 sequence at i (lead byte at least 0x80), or 0.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    std::size_t need;
    // The bounds lo and hi apply to the first continuation byte alone; later ones take the full 80
    // to BF. Raising lo after E0 and F0 refuses overlong forms such as E0 80 80, and lowering hi
    // after F4 stops at U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        // Covers stray continuation bytes, the leads C0 and C1, which could only start overlong
        // forms, and F5 upwards, which would lie beyond U+10FFFF. Plain ASCII also lands here, so
        // callers must handle it first.
        return 0;
    }
    // The last continuation byte sits at i + need, so a sequence cut off by the end of the text is
    // refused before it is read.
    if (i + need >= s.size()) return 0;
    for (std::size_t k = 1; k <= need; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return 0;
    }
    return need + 1;
}

// The caller must have joined surrogate pairs already, since a lone surrogate would be encoded as
// it stands. U+00E9 becomes C3 A9: its top bits give C0 | 3 and its low six bits give 80 | 29
// (hex).
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Whether a number that from_chars found out of range is too large (rather than too close to
// zero): the power of ten of its leading digit decides.
bool overflows(std::string_view number) {
    std::size_t i = number.front() == '-' ? 1 : 0;
    long long magnitude = 0;  // position of the leading significant digit, 1 = units
    const std::size_t int_start = i;
    while (i < number.size() && is_digit(number[i])) ++i;
    const bool int_is_zero = (i - int_start == 1 && number[int_start] == '0');
    if (!int_is_zero) magnitude = static_cast<long long>(i - int_start);
    if (i < number.size() && number[i] == '.') {
        ++i;
        if (int_is_zero) {
            long long zeros = 0;
            while (i < number.size() && number[i] == '0') ++zeros, ++i;
            // Zeros after the point push the leading digit down: 0.5 gives 0 and 0.05 gives -1,
            // continuing the scale on which units are 1.
            magnitude = -zeros;
        }
        while (i < number.size() && is_digit(number[i])) ++i;
    }
    long long exponent = 0;
    if (i < number.size() && (number[i] == 'e' || number[i] == 'E')) {
        ++i;
        bool negative = false;
        if (number[i] == '+' || number[i] == '-') negative = number[i++] == '-';
        // The cap keeps an exponent of many digits from overflowing long long while leaving it far
        // larger than realistic magnitudes, so the sign of the sum still decides.
        for (; i < number.size(); ++i) exponent = std::min(exponent * 10 + (number[i] - '0'), 1LL << 40);
        if (negative) exponent = -exponent;
    }
    return magnitude + exponent > 0;
}

}  // namespace

// The limit is inclusive: a text of exactly max_bytes passes.
Status check_size(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return {};
    return fail(fmt::format("JSON text of {} bytes exceeds the limit of {} bytes", text.size(),
                            max_bytes));
}

void Reader::skip_white_space() {
    while (pos_ < text_.size()) {
        const char c = text_[pos_];
        if (c != ' ' && c != '\n' && c != '\r' && c != '\t') return;
        ++pos_;
    }
}

// Returns '\0' at the end of the text, but also for a real NUL byte in it. Callers that must tell
// these apart compare pos_ with the text size.
char Reader::peek() {
    skip_white_space();
    return pos_ < text_.size() ? text_[pos_] : '\0';
}

Position Reader::position_of(std::size_t offset) const {
    offset = std::min(offset, text_.size());
    const std::string_view before = text_.substr(0, offset);
    Position position;
    position.line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
    const std::size_t line_start = before.rfind('\n');
    position.column = offset - (line_start == std::string_view::npos ? 0 : line_start + 1) + 1;
    return position;
}

std::unexpected<std::string> Reader::error_at(std::size_t offset, std::string_view message) const {
    const Position p = position_of(offset);
    return fail(fmt::format("{} at line {} column {}", message, p.line, p.column));
}

Status Reader::syntax_error() {
    return error_at(pos_, pos_ >= text_.size() ? "unexpected end of input" : "expected value");
}

Status Reader::finish() {
    // The size check matters because a NUL byte also peeks as '\0' and must count as trailing
    // characters.
    if (peek() == '\0' && pos_ >= text_.size()) return {};
    return error_at(pos_, "trailing characters");
}

// Steps over the opening bracket under the cursor and counts one more level. The limit is tested
// before the increment, so max_depth_ levels are allowed and the next is refused, which bounds the
// recursion of the value methods.
Status Reader::enter() {
    if (depth_ >= max_depth_) return error_at(pos_, "recursion limit exceeded");
    ++depth_;
    ++pos_;
    return {};
}

// False means the object has ended, with close_offset set to its closing brace and the cursor just
// past it. True leaves the cursor on the key's opening quote, where scan_key must start. Pass
// first as true for the first member alone, since it waives the comma.
Result<bool> Reader::next_member(bool first, std::size_t& close_offset) {
    char c = peek();
    if (c == '}') {
        close_offset = pos_++;
        return false;
    }
    if (!first) {
        if (c != ',') {
            if (pos_ >= text_.size()) return error_at(pos_, "unexpected end of input");
            return error_at(pos_, "expected `,` or `}`");
        }
        ++pos_;
        c = peek();
        // Tested here because the closing brace check above runs before the comma is consumed and
        // would not see {"a":1,}.
        if (c == '}') return error_at(pos_, "trailing comma");
    }
    if (c != '"') {
        if (pos_ >= text_.size()) return error_at(pos_, "unexpected end of input");
        return error_at(pos_, "key must be a string");
    }
    return true;
}

// Works like next_member for arrays, but does not check what the element starts with. At the end
// of the input a first call returns true, and the method that reads the element reports the error.
Result<bool> Reader::next_element(bool first, std::size_t& close_offset) {
    char c = peek();
    if (c == ']') {
        close_offset = pos_++;
        return false;
    }
    if (!first) {
        if (c != ',') {
            if (pos_ >= text_.size()) return error_at(pos_, "unexpected end of input");
            return error_at(pos_, "expected `,` or `]`");
        }
        ++pos_;
        if (peek() == ']') return error_at(pos_, "trailing comma");
    }
    return true;
}

// Consumes the key and its colon, leaving the cursor before the value. The key may be a view of
// scratch_, so it must be used or copied before another escaped string is scanned.
Status Reader::scan_key(std::string_view& key) {
    if (auto status = scan_string(key); !status) return status;
    if (peek() != ':') {
        if (pos_ >= text_.size()) return error_at(pos_, "unexpected end of input");
        return error_at(pos_, "expected `:`");
    }
    ++pos_;
    return {};
}

Status Reader::scan_string(std::string_view& out) {
    // At the opening quote. The common case has no escape: the view points into the text.
    const std::size_t start = ++pos_;
    while (pos_ < text_.size()) {
        // The run must stop at a quote, backslash, control character or non-ASCII byte. Any other
        // ASCII byte left here would be refused as invalid UTF-8, because utf8_sequence_length
        // returns 0 for it.
        pos_ += plain_run_length(text_.substr(pos_));
        if (pos_ >= text_.size()) break;
        const auto c = static_cast<unsigned char>(text_[pos_]);
        if (c == '"') {
            out = text_.substr(start, pos_ - start);
            ++pos_;
            return {};
        }
        // The first backslash ends the view into the text, because the decoded string no longer
        // matches the source bytes. scan_escaped takes over from here and finishes the string.
        if (c == '\\') return scan_escaped(start, out);
        if (c < 0x20) return error_at(pos_, "control character in string");
        const std::size_t length = utf8_sequence_length(text_, pos_);
        if (length == 0) return error_at(pos_, "invalid UTF-8 in string");
        pos_ += length;
    }
    return error_at(pos_, "unexpected end of input");
}

Status Reader::scan_escaped(std::size_t start, std::string_view& out) {
    // Starts with the plain part before the first escape; the cursor is on that backslash.
    // Assigning overwrites the previous escaped string, which ends the use of earlier views of it.
    scratch_.assign(text_.substr(start, pos_ - start));
    // Reads four hex digits in either case and advances past them on success alone. On failure the
    // cursor stays put, and the callers report the offset of the escape instead.
    const auto read_hex4 = [&](std::uint32_t& unit) -> bool {
        if (pos_ + 4 > text_.size()) return false;
        unit = 0;
        for (int k = 0; k < 4; ++k) {
            const int v = hex_value(text_[pos_ + k]);
            if (v < 0) return false;
            unit = unit * 16 + static_cast<std::uint32_t>(v);
        }
        pos_ += 4;
        return true;
    };
    while (pos_ < text_.size()) {
        const auto c = static_cast<unsigned char>(text_[pos_]);
        if (c == '"') {
            out = scratch_;
            ++pos_;
            return {};
        }
        if (c < 0x20) return error_at(pos_, "control character in string");
        if (c >= 0x80) {
            const std::size_t length = utf8_sequence_length(text_, pos_);
            if (length == 0) return error_at(pos_, "invalid UTF-8 in string");
            scratch_.append(text_.substr(pos_, length));
            pos_ += length;
            continue;
        }
        if (c != '\\') {
            scratch_ += static_cast<char>(c);
            ++pos_;
            continue;
        }
        // Keeps the offset of the backslash, so a bad escape is reported where it begins and not
        // at the digit or letter that spoiled it.
        const std::size_t escape = pos_++;
        if (pos_ >= text_.size()) return error_at(pos_, "unexpected end of input");
        switch (text_[pos_++]) {
            case '"': scratch_ += '"'; break;
            case '\\': scratch_ += '\\'; break;
            case '/': scratch_ += '/'; break;
            case 'b': scratch_ += '\b'; break;
            case 'f': scratch_ += '\f'; break;
            case 'n': scratch_ += '\n'; break;
            case 'r': scratch_ += '\r'; break;
            case 't': scratch_ += '\t'; break;
            case 'u': {
                std::uint32_t unit = 0;
                if (!read_hex4(unit)) return error_at(escape, "invalid unicode escape");
                // A low surrogate with no high one before it is not a character and has no valid
                // UTF-8 form.
                if (unit >= 0xDC00 && unit <= 0xDFFF) return error_at(escape, "invalid unicode escape");
                if (unit >= 0xD800 && unit <= 0xDBFF) {
                    // A high surrogate must be followed by an escaped low one.
                    std::uint32_t low = 0;
                    if (pos_ + 2 > text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
                        return error_at(escape, "invalid unicode escape");
                    }
                    pos_ += 2;
                    if (!read_hex4(low) || low < 0xDC00 || low > 0xDFFF) {
                        return error_at(escape, "invalid unicode escape");
                    }
                    unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                }
                append_utf8(scratch_, unit);
                break;
            }
            default: return error_at(escape, "invalid escape");
        }
    }
    return error_at(pos_, "unexpected end of input");
}

// The cursor must be on a minus sign or a digit, because the first byte is read without a bounds
// check. This checks the JSON form and keeps the source text; conversion and range are left to the
// caller. Any fraction or exponent clears integer, so 1e2 counts as floating point although its
// value is whole.
Status Reader::scan_number(Number& out) {
    const std::size_t start = pos_;
    const auto digits = [&] {
        const std::size_t from = pos_;
        while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
        return pos_ > from;
    };
    const auto invalid = [&] {
        return error_at(pos_, pos_ >= text_.size() ? "unexpected end of input" : "invalid number");
    };
    out.integer = true;
    if (text_[pos_] == '-') ++pos_;
    if (pos_ < text_.size() && text_[pos_] == '0') {
        ++pos_;
        if (pos_ < text_.size() && is_digit(text_[pos_])) return invalid();  // leading zero
    } else if (!digits()) {
        return invalid();
    }
    if (pos_ < text_.size() && text_[pos_] == '.') {
        ++pos_;
        out.integer = false;
        if (!digits()) return invalid();
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
        ++pos_;
        out.integer = false;
        if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
        if (!digits()) return invalid();
    }
    out.text = text_.substr(start, pos_ - start);
    return {};
}

// For "nulx" the cursor moves three bytes and the error points at the x. What follows a complete
// word is not examined: in "nullx" the x is left for the next check, such as finish or the comma
// test.
Status Reader::scan_literal(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) {
        // Point at the first byte that differs.
        std::size_t k = 0;
        while (pos_ + k < text_.size() && k < word.size() && text_[pos_ + k] == word[k]) ++k;
        pos_ += k;
        return k == 0 ? syntax_error()
                      : error_at(pos_, pos_ >= text_.size() ? "unexpected end of input"
                                                            : "invalid literal");
    }
    pos_ += word.size();
    return {};
}

// Consumes a scalar before reporting it, so a malformed one gives its own syntax error instead of
// a type error, and the message can quote the value. Arrays and objects are named from their
// opening bracket without reading their contents. The error points at the start of the value.
Status Reader::invalid_type(std::string_view expected) {
    const char c = peek();
    const std::size_t start = pos_;
    std::string found;
    switch (c) {
        case 'n':
            if (auto status = scan_literal("null"); !status) return status;
            found = "null";
            break;
        case 't':
        case 'f': {
            const bool value = c == 't';
            if (auto status = scan_literal(value ? "true" : "false"); !status) return status;
            found = value ? "boolean `true`" : "boolean `false`";
            break;
        }
        case '"': {
            std::string_view text;
            if (auto status = scan_string(text); !status) return status;
            found = "string ";
            append_string_literal(found, text);
            break;
        }
        case '[': found = "sequence"; break;
        case '{': found = "map"; break;
        default: {
            if (c != '-' && !is_digit(c)) return syntax_error();
            Number number;
            if (auto status = scan_number(number); !status) return status;
            found = fmt::format("{} `{}`", number.integer ? "integer" : "floating point", number.text);
        }
    }
    return error_at(start, fmt::format("invalid type: {}, expected {}", found, expected));
}

Status Reader::read_null(std::string_view expected) {
    if (peek() != 'n') return invalid_type(expected);
    return scan_literal("null");
}

Status Reader::read_bool(bool& out, std::string_view expected) {
    const char c = peek();
    if (c != 't' && c != 'f') return invalid_type(expected);
    out = c == 't';
    // The first letter has chosen the word; the rest is still checked here, so out is already set
    // when a misspelt literal fails.
    return scan_literal(out ? "true" : "false");
}

// The view points into the input or, after an escape, into scratch_, so it must not be kept past
// the next string read. read_string makes a copy for callers that need to keep it.
Status Reader::read_string_view(std::string_view& out, std::string_view expected) {
    if (peek() != '"') return invalid_type(expected);
    return scan_string(out);
}

Status Reader::read_string(std::string& out, std::string_view expected) {
    std::string_view view;
    if (auto status = read_string_view(view, expected); !status) return status;
    out.assign(view);
    return {};
}

// Hands back the digits as text without a range check, so the caller must convert them and deal
// with overflow. 1.0 and 1e2 are refused by their form, whatever their value.
Status Reader::integer_token(Number& out, std::string_view expected) {
    const char c = peek();
    if (c != '-' && !is_digit(c)) return invalid_type(expected);
    const std::size_t start = pos_;
    if (auto status = scan_number(out); !status) return status;
    if (!out.integer) {
        return error_at(start, fmt::format("invalid type: floating point `{}`, expected {}",
                                           out.text, expected));
    }
    return {};
}

Status Reader::read_double(double& out, std::string_view expected) {
    const char c = peek();
    if (c != '-' && !is_digit(c)) return invalid_type(expected);
    const std::size_t start = pos_;
    Number number;
    if (auto status = scan_number(number); !status) return status;
    const char* first = number.text.data();
    const char* last = first + number.text.size();
    const auto [end, ec] = std::from_chars(first, last, out);
    // from_chars gives the same code for both ends of the range and leaves out unchanged, so
    // overflows decides. 1e-400 becomes 0 and -1e-400 becomes -0, while 1e400 is an error.
    if (ec == std::errc::result_out_of_range && !overflows(number.text)) {
        out = number.text.front() == '-' ? -0.0 : 0.0;  // too close to zero for a double
        return {};
    }
    if (ec != std::errc() || end != last) return error_at(start, "number out of range");
    return {};
}

// Fills out in place as the text is read, so after a failure it may hold part of the value and
// should be discarded.
Status Reader::read_value(nlohmann::json& out) {
    switch (peek()) {
        case '{': {
            out = nlohmann::json::object();
            return read_object("", [&](std::string_view key, std::size_t) {
                // The key is copied before the nested value is read, because an escaped string
                // inside that value may overwrite the buffer the key points to.
                return read_value(out[std::string(key)]);  // a repeated key: the later wins
            });
        }
        case '[': {
            out = nlohmann::json::array();
            return read_array("", [&](std::size_t, std::size_t) {
                // A placeholder goes in first so that the element can be built directly in its
                // slot without a later move or copy.
                out.push_back(nullptr);
                return read_value(out.back());
            });
        }
        case '"': {
            std::string_view text;
            if (auto status = scan_string(text); !status) return status;
            out = std::string(text);
            return {};
        }
        case 'n':
            out = nullptr;
            return scan_literal("null");
        case 't':
            out = true;
            return scan_literal("true");
        case 'f':
            out = false;
            return scan_literal("false");
        default: break;
    }
    const char c = peek();
    if (c != '-' && !is_digit(c)) return syntax_error();
    const std::size_t start = pos_;
    Number number;
    if (auto status = scan_number(number); !status) return status;
    const char* first = number.text.data();
    const char* last = first + number.text.size();
    if (number.integer) {
        // Integers stay integers while they fit 64 bits, as nlohmann's own parser keeps them.
        if (*first == '-') {
            std::int64_t value = 0;
            if (std::from_chars(first, last, value).ec == std::errc()) {
                out = value;
                return {};
            }
        } else {
            std::uint64_t value = 0;
            if (std::from_chars(first, last, value).ec == std::errc()) {
                out = value;
                return {};
            }
        }
    }
    // Fractions, exponents and integers beyond 64 bits end here. The cursor goes back because
    // read_double scans the token itself; 18446744073709551616 is thus stored as a double and may
    // lose digits.
    pos_ = start;
    double value = 0;
    if (auto status = read_double(value, ""); !status) return status;
    out = value;
    return {};
}

// Checks a value without building its tree. Numbers go through read_value so that one too large
// for a double is refused, which skip_value does not test; other scalars need just their syntax
// checked.
Status Reader::check_value() {
    switch (peek()) {
        case '{':
            return read_object("", [&](std::string_view, std::size_t) { return check_value(); });
        case '[':
            return read_array("", [&](std::size_t, std::size_t) { return check_value(); });
        case '-':
        case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9': {
            nlohmann::json number;
            return read_value(number);
        }
        default: return skip_value();
    }
}

// Moves past a value while still checking its syntax, including UTF-8 and escapes in strings.
// Numbers are checked for form but not range, so 1e400 is accepted here and refused by
// check_value.
Status Reader::skip_value() {
    switch (peek()) {
        case '{':
            return read_object("", [&](std::string_view, std::size_t) { return skip_value(); });
        case '[':
            return read_array("", [&](std::size_t, std::size_t) { return skip_value(); });
        case '"': {
            std::string_view text;
            return scan_string(text);
        }
        case 'n': return scan_literal("null");
        case 't': return scan_literal("true");
        case 'f': return scan_literal("false");
        default: break;
    }
    const char c = peek();
    if (c != '-' && !is_digit(c)) return syntax_error();
    Number number;
    return scan_number(number);
}

}  // namespace kestrova::json
