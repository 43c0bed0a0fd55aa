/*
 * Builds JSON text by appending to one string as the caller announces keys, values and brackets.
 * Each key and value first passes through before_value, which settles the comma and line break
 * from a stack with one flag per open container and from the after_key_ flag. Text goes through
 * append_string_literal, which picks the cheapest path its bytes allow. Callers must balance begin
 * and end calls and give each key one value, as nothing here checks that.
 */
#include "common/json_writer.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

#include "common/utf8.hpp"

namespace kestrova::json {
namespace {

// Most texts need no escape at all: one branch-free look (which the compiler vectorizes) lets
// them be copied whole.
bool needs_escape(std::string_view text) {
    bool needs = false;
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        needs |= (u < 0x20) | (u == '"') | (u == '\\');
    }
    return needs;
}

// Copies unescaped bytes in runs, not one by one. For a"b the quote at index 1 flushes "a", run
// becomes 2, the escape is added, and the append after the loop brings "b".
void append_escaped(std::string& out, std::string_view text) {
    if (!needs_escape(text)) {
        out.append(text);
        return;
    }
    static constexpr char hex[] = "0123456789abcdef";
    std::size_t run = 0;  // start of the pending run of bytes that need no escape
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(text.data() + run, i - run);
        run = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 0xF];
        }
    }
    out.append(text.data() + run, text.size() - run);
}

}  // namespace

std::size_t plain_run_length(std::string_view text) {
    constexpr std::uint64_t ones = 0x0101010101010101;
    constexpr std::uint64_t highs = 0x8080808080808080;
    // The high bit of a byte of the result is set where a byte of `word` is zero, or below a
    // byte that is: exact in telling whether any byte is.
    const auto zero_bytes = [](std::uint64_t word) { return (word - ones) & ~word & highs; };
    std::size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
        std::uint64_t word = 0;
        // memcpy reads eight bytes at any alignment.
        std::memcpy(&word, text.data() + i, 8);
        // A high bit ends up set for a byte below 0x20 (the subtraction borrows), for one from
        // 0x80 on (the word itself), and for a quote or backslash (the XOR makes it zero). A
        // borrow can spill into the next byte, but only from a byte that is itself marked, so the
        // test of the whole word stays exact.
        const std::uint64_t special = ((word - ones * 0x20) & ~word) | word | zero_bytes(word ^ (ones * '"')) |
                                      zero_bytes(word ^ (ones * '\\'));
        if ((special & highs) != 0) break;
    }
    // Handles the last bytes, fewer than eight, and also finds the exact stop inside a word that
    // ended the loop above.
    for (; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
    }
    return i;
}

bool is_valid_text(std::string_view text) {
    unsigned char high = 0;
    // The OR of all bytes reaches 0x80 only if some byte is not ASCII; empty text leaves 0 and is
    // valid.
    for (const char c : text) high |= static_cast<unsigned char>(c);
    return high < 0x80 || is_valid_utf8(text);
}

void append_string_literal(std::string& out, std::string_view text) {
    out += '"';
    // A plain run over the whole text proves it both ASCII and free of escapes, so neither check
    // below is needed.
    if (plain_run_length(text) == text.size()) {
        out.append(text);
    } else if (is_valid_text(text)) {
        append_escaped(out, text);
    } else {
        append_escaped(out, lossy_utf8(text));
    }
    out += '"';
}

void append_number(std::string& out, double value) {
    // JSON has no notation for NaN or infinity.
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    // nlohmann's own float formatting, so typed and untyped output agree digit for digit.
    out += nlohmann::json(value).dump();
}

void Writer::newline_and_indent(std::size_t depth) {
    out_ += '\n';
    out_.append(depth * 2, ' ');
}

void Writer::before_value() {
    // The key has already placed the comma and counted the member, so its value follows directly.
    if (after_key_) {
        after_key_ = false;
        return;
    }
    // A value outside any container gets no separator.
    if (has_members_.empty()) return;
    if (has_members_.back()) out_ += ',';
    has_members_.back() = true;
    if (style_ == Style::pretty) newline_and_indent(has_members_.size());
}

void Writer::open(char bracket) {
    // Must run before the push, so that the bracket counts as a member of the enclosing container
    // and not of its own.
    before_value();
    out_ += bracket;
    has_members_.push_back(false);
}

void Writer::close(char bracket) {
    // Needs an open container, since back() on an empty vector is undefined. The flag is read
    // before the pop, and the indent then uses the parent's depth, which aligns the bracket with
    // the line that opened it.
    const bool had_members = has_members_.back();
    has_members_.pop_back();
    if (had_members && style_ == Style::pretty) newline_and_indent(has_members_.size());
    out_ += bracket;
}

void Writer::key(std::string_view name) {
    before_value();
    append_string_literal(out_, name);
    out_ += style_ == Style::pretty ? ": " : ":";
    after_key_ = true;
}

void Writer::string(std::string_view text) {
    before_value();
    append_string_literal(out_, text);
}

void Writer::boolean(bool value) {
    before_value();
    out_ += value ? "true" : "false";
}

void Writer::null() {
    before_value();
    out_ += "null";
}

void Writer::unsigned_integer(std::uint64_t value) {
    before_value();
    // The longest 64-bit values, signed or unsigned, take 20 characters, so to_chars cannot run
    // out of room.
    char buffer[24];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    out_.append(buffer, end);
}

void Writer::signed_integer(std::int64_t value) {
    before_value();
    char buffer[24];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    out_.append(buffer, end);
}

void Writer::number(double value) {
    before_value();
    append_number(out_, value);
}

void Writer::value(const nlohmann::json& value) {
    using Type = nlohmann::json::value_t;
    switch (value.type()) {
        case Type::object:
            begin_object();
            for (const auto& [name, member] : value.items()) {
                key(name);
                // The parameter hides the method of the same name, hence this->. Recursion goes as
                // deep as the value is nested.
                this->value(member);
            }
            end_object();
            break;
        case Type::array:
            begin_array();
            for (const auto& element : value) this->value(element);
            end_array();
            break;
        case Type::string: string(value.get_ref<const std::string&>()); break;
        case Type::boolean: boolean(value.get<bool>()); break;
        case Type::number_integer: signed_integer(value.get<std::int64_t>()); break;
        case Type::number_unsigned: unsigned_integer(value.get<std::uint64_t>()); break;
        case Type::number_float: number(value.get<double>()); break;
        default: null(); break;  // null; binary and discarded never come from our readers
    }
}

}  // namespace kestrova::json
