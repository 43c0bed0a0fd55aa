#pragma once
// A text kept in 24 bytes, for the indexes that hold a copy of every resource's id, path or
// time. The forms the receiver meets most are packed without a heap allocation:
//   - a UUID of one letter case (36 characters) and a short ending, as phones make asset and
//     resource ids ("8F3B…E9AB/L0/001-photo"): its 16 bytes and the ending's shared copy;
//   - up to 22 bytes in place (times, short ids and relative paths);
//   - a path whose folder is shared and whose name is short: the folder's shared copy and
//     the name in place;
// and anything else as a heap copy. Shared copies live in one table for the whole process
// that only grows and has a fixed budget; once it is spent, texts that would need a new entry
// take the heap form. A text therefore always packs to the same form and bytes, which is what
// makes equality and hashing of packed texts exact.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>

namespace kestrova::native_receiver {

class PackedText {
public:
    PackedText() noexcept { std::memset(bytes_, 0, sizeof bytes_); }
    // Implicit, so that a map keyed by packed texts is looked up with any text.
    PackedText(std::string_view text);  // NOLINT(google-explicit-constructor)
    PackedText(const std::string& text) : PackedText(std::string_view(text)) {}  // NOLINT
    PackedText(const char* text) : PackedText(std::string_view(text)) {}         // NOLINT
    PackedText(const PackedText& other);
    PackedText(PackedText&& other) noexcept;
    PackedText& operator=(const PackedText& other);
    PackedText& operator=(PackedText&& other) noexcept;
    ~PackedText();

    std::string text() const;
    void append_to(std::string& out) const;
    std::size_t size() const;

    // Byte order of the texts, as std::string orders them.
    friend std::strong_ordering operator<=>(const PackedText& a, const PackedText& b);
    friend bool operator==(const PackedText& a, const PackedText& b);

    std::size_t hash() const noexcept;

private:
    enum Kind : unsigned char { in_place = 0, uuid_upper = 1, uuid_lower = 2, foldered = 3, heap = 4 };
    Kind kind() const { return static_cast<Kind>(bytes_[0]); }
    const char* heap_data() const;
    std::size_t heap_size() const;
    void release();

    // [0] kind; in place: [1] length, [2..24) the bytes; UUID: [2..4) the ending's entry,
    // [8..24) the UUID; foldered: [1] name length, [2..4) the folder's entry, [4..24) the name;
    // heap: [8..16) the copy, [16..24) its length. Unused bytes are 0.
    alignas(8) unsigned char bytes_[24];
};

struct PackedTextHash {
    std::size_t operator()(const PackedText& text) const noexcept { return text.hash(); }
};

}  // namespace kestrova::native_receiver
