#pragma once
// A strict JSON reader (RFC 8259, UTF-8 only) that typed decoding pulls values from one by one.
// It keeps no tree of its own: records are filled straight from the text (common/json_record.hpp)
// and untyped values are built as nlohmann::json only where a record holds one.
//
// Every fault reads "<what> at line L column C" (1-based; columns count bytes). Containers
// nest at most `max_depth` deep (128 by default); deeper input is refused, never recursed into.

#include <charconv>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.hpp"

namespace kestrova::json {

inline constexpr std::size_t default_max_depth = 128;
inline constexpr std::size_t unlimited_size = std::numeric_limits<std::size_t>::max();

struct ReadOptions {
    // Outside input always gets a limit of its own; stored data reads without one.
    std::size_t max_bytes = unlimited_size;
    std::size_t max_depth = default_max_depth;
};

struct Position {
    std::size_t line = 1;
    std::size_t column = 1;
};

// "JSON text of N bytes exceeds the limit of M bytes", or nothing when within the limit.
Status check_size(std::string_view text, std::size_t max_bytes);

class Reader {
public:
    explicit Reader(std::string_view text, std::size_t max_depth = default_max_depth)
        : text_(text), max_depth_(max_depth) {}

    // The next byte that is not white space, without consuming it; '\0' at the end.
    char peek();
    std::size_t offset() const { return pos_; }
    Position position_of(std::size_t offset) const;

    // "<message> at line L column C".
    std::unexpected<std::string> error_at(std::size_t offset, std::string_view message) const;
    // "invalid type: <what starts here>, expected <expected>" at the value that starts here.
    // A value that is not even valid JSON gets its syntax error instead.
    Status invalid_type(std::string_view expected);
    // Only white space may follow: "trailing characters" otherwise.
    Status finish();

    Status read_null(std::string_view expected);
    Status read_bool(bool& out, std::string_view expected);
    Status read_string(std::string& out, std::string_view expected);
    // The view lives until the next string is read from this reader.
    Status read_string_view(std::string_view& out, std::string_view expected);
    // Integers only: "invalid type: floating point `1.5`, expected u64" for a fraction or an
    // exponent, "invalid value: integer `-1`, expected u64" when out of the type's range.
    template <std::integral I>
    Status read_integer(I& out, std::string_view expected);
    // Any JSON number.
    Status read_double(double& out, std::string_view expected);
    // Any JSON value, numbers kept as unsigned, signed or float as written. A key that occurs
    // twice within one object keeps its later value.
    Status read_value(nlohmann::json& out);
    Status skip_value();
    // Skips one value, refusing whatever read_value refuses with the same error (a number
    // beyond a double's range too, which skip_value lets through).
    Status check_value();

    // Walks one object: on_member(std::string_view key, std::size_t key_offset) -> Status must
    // consume the member's value. The key view lives until the value is read. `close_offset`
    // receives the offset of the closing brace.
    template <class OnMember>
    Status read_object(std::string_view expected, OnMember&& on_member,
                       std::size_t* close_offset = nullptr);
    // Walks one array: on_element(std::size_t index, std::size_t offset) -> Status must
    // consume the element.
    template <class OnElement>
    Status read_array(std::string_view expected, OnElement&& on_element,
                      std::size_t* close_offset = nullptr);

private:
    struct Number {
        std::string_view text;
        bool integer = true;
    };

    void skip_white_space();
    Status enter();  // consumes '{' or '[' within the depth limit
    Result<bool> next_member(bool first, std::size_t& close_offset);
    Result<bool> next_element(bool first, std::size_t& close_offset);
    Status scan_key(std::string_view& key);
    Status scan_string(std::string_view& out);
    Status scan_escaped(std::size_t start, std::string_view& out);
    Status scan_number(Number& out);
    Status scan_literal(std::string_view word);
    Status integer_token(Number& out, std::string_view expected);
    Status syntax_error();  // "unexpected end of input" or "expected value" here

    std::string_view text_;
    std::size_t pos_ = 0;
    std::size_t depth_ = 0;
    std::size_t max_depth_;
    std::string scratch_;  // unescaped text of the last string that had escapes
};

template <std::integral I>
Status Reader::read_integer(I& out, std::string_view expected) {
    const std::size_t start = (peek(), pos_);
    Number number;
    if (auto status = integer_token(number, expected); !status) return status;
    const char* first = number.text.data();
    const char* last = first + number.text.size();
    auto [end, ec] = std::from_chars(first, last, out);
    if (ec != std::errc() || end != last) {
        return error_at(start, std::string("invalid value: integer `")
                                   .append(number.text)
                                   .append("`, expected ")
                                   .append(expected));
    }
    return {};
}

template <class OnMember>
Status Reader::read_object(std::string_view expected, OnMember&& on_member,
                           std::size_t* close_offset) {
    if (peek() != '{') return invalid_type(expected);
    if (auto status = enter(); !status) return status;
    std::size_t close = 0;
    for (bool first = true;; first = false) {
        auto more = next_member(first, close);
        if (!more) return fail(std::move(more.error()));
        if (!*more) break;
        const std::size_t key_offset = pos_;
        std::string_view key;
        if (auto status = scan_key(key); !status) return status;
        if (auto status = on_member(key, key_offset); !status) return status;
    }
    --depth_;
    if (close_offset) *close_offset = close;
    return {};
}

template <class OnElement>
Status Reader::read_array(std::string_view expected, OnElement&& on_element,
                          std::size_t* close_offset) {
    if (peek() != '[') return invalid_type(expected);
    if (auto status = enter(); !status) return status;
    std::size_t close = 0;
    for (std::size_t index = 0;; ++index) {
        auto more = next_element(index == 0, close);
        if (!more) return fail(std::move(more.error()));
        if (!*more) break;
        if (auto status = on_element(index, pos_); !status) return status;
    }
    --depth_;
    if (close_offset) *close_offset = close;
    return {};
}

}  // namespace kestrova::json
