#pragma once
// Streaming JSON output, compact or pretty. The pretty layout is the one nlohmann's dump(2)
// gives (two spaces per level, "key": value, "{}" and "[]" for empty containers, no final
// newline), so text written here and text dumped from an untyped value look alike.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kestrova::json {

enum class Style { compact, pretty };

// The order in which a typed record writes its keys: as declared, or ascending by bytes, the
// order of an untyped value (so that the text equals the untyped value's dump).
enum class KeyOrder { declared, ascending };

// Appends `text` as a JSON string literal: quotes, the usual short escapes, \u00xx for other
// control characters, everything else raw. Bytes that are not valid UTF-8 are replaced by
// U+FFFD first, so the output is always valid JSON.
void append_string_literal(std::string& out, std::string_view text);

// The length of the leading run of `text` that a JSON string holds as it stands, unescaped:
// ASCII from the space on, but the quote and the backslash. Looked at eight bytes at a time, as
// most texts are such a run whole.
std::size_t plain_run_length(std::string_view text);

// Valid UTF-8, checked quickly for the common all-ASCII text.
bool is_valid_text(std::string_view text);

// A float as nlohmann writes it (shortest text that reads back to the same value, "1.0" not
// "1"); a non-finite value becomes null.
void append_number(std::string& out, double value);

// The first fault of a fallible write; writing goes on harmlessly after it.
struct WriteFault {
    std::optional<std::string> text;
    void set(std::string message) {
        if (!text) text = std::move(message);
    }
    explicit operator bool() const { return text.has_value(); }
};

class Writer {
public:
    explicit Writer(Style style = Style::compact, KeyOrder order = KeyOrder::declared)
        : style_(style), order_(order) {
        out_.reserve(1024);
    }

    void begin_object() { open('{'); }
    void end_object() { close('}'); }
    void begin_array() { open('['); }
    void end_array() { close(']'); }
    void key(std::string_view name);

    void string(std::string_view text);
    void boolean(bool value);
    void null();
    void unsigned_integer(std::uint64_t value);
    void signed_integer(std::int64_t value);
    void number(double value);  // non-finite: null
    void value(const nlohmann::json& value);
    // A value already written as compact JSON text, copied as it stands.
    void raw(std::string_view text) {
        before_value();
        out_ += text;
    }

    // Room for a text of `bytes` in all, so that a large one is not copied as it grows.
    void reserve(std::size_t bytes) { out_.reserve(bytes); }

    KeyOrder key_order() const { return order_; }
    WriteFault& fault() { return fault_; }
    std::string take() { return std::move(out_); }

private:
    void before_value();
    void open(char bracket);
    void close(char bracket);
    void newline_and_indent(std::size_t depth);

    Style style_;
    KeyOrder order_;
    std::string out_;
    std::vector<bool> has_members_;  // one flag per open container
    bool after_key_ = false;
    WriteFault fault_;
};

}  // namespace kestrova::json
