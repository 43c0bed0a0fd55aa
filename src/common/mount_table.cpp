/*
 * Reads the kernel's mount list and turns its text into entries. The text goes down one level per
 * function: the whole file is split at newlines, each line at blanks, and the fields are then
 * parsed as numbers or unescaped. Splitting comes before unescaping, because an escaped blank
 * inside a path must not end its field. A line that fails a check is dropped alone, while a failed
 * read is returned as an error.
 */
#include "common/mount_table.hpp"

#include <cerrno>
#include <charconv>

#include <fcntl.h>
#include <unistd.h>

#include "common/fault_injection.hpp"

namespace kestrova {
namespace {

constexpr const char* MOUNTINFO = "/proc/self/mountinfo";

// The kernel escapes blank, tab, newline and backslash as three octal digits.
std::string unescape(std::string_view field) {
    std::string out;
    out.reserve(field.size());
    for (size_t i = 0; i < field.size(); ++i) {
        const auto octal = [&](size_t k) { return field[k] >= '0' && field[k] <= '7'; };
        // The backslash and its three digits must all lie inside the field, so a cut-off escape
        // stays as written. For \040 the sum is 0 * 64 + 4 * 8 + 0 = 32, a blank; \777 would be
        // 511, which fits no byte, and is kept as text.
        if (field[i] == '\\' && i + 3 < field.size() && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
            const int value = (field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0');
            if (value <= 0xFF) {
                out.push_back(static_cast<char>(value));
                i += 3;
                continue;
            }
        }
        out.push_back(field[i]);
    }
    return out;
}

template <class T>
bool parse_number(std::string_view text, T& value) {
    // The number must fill the whole field: 12x stops early and is refused, as is a value too
    // large for T.
    const auto* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    return ec == std::errc() && ptr == end && !text.empty();
}

}  // namespace

std::optional<MountEntry> parse_mountinfo_line(std::string_view line) {
    std::vector<std::string_view> fields;
    size_t start = 0;
    while (start <= line.size()) {
        const size_t blank = line.find(' ', start);
        const size_t end = blank == std::string_view::npos ? line.size() : blank;
        if (end > start) fields.push_back(line.substr(start, end - start));
        if (blank == std::string_view::npos) break;
        start = blank + 1;
    }
    // id parent major:minor root mount-point options [optional…] - fstype source super-options
    if (fields.size() < 9) return std::nullopt;
    // Optional fields start at index 6 and may be missing, so the lone dash is searched for. In
    // "25 1 8:2 / / rw shared:1 - ext4 /dev/sda2 rw" it is field 7, which puts the type at 8 and
    // the source at 9.
    size_t separator = 6;
    while (separator < fields.size() && fields[separator] != "-") ++separator;
    if (separator + 2 >= fields.size()) return std::nullopt;

    MountEntry entry;
    const auto colon = fields[2].find(':');
    if (colon == std::string_view::npos || !parse_number(fields[0], entry.mount_id) ||
        !parse_number(fields[1], entry.parent_id) ||
        !parse_number(fields[2].substr(0, colon), entry.major) ||
        !parse_number(fields[2].substr(colon + 1), entry.minor)) {
        return std::nullopt;
    }
    entry.root = unescape(fields[3]);
    entry.mount_point = unescape(fields[4]);
    entry.fs_type = unescape(fields[separator + 1]);
    entry.source = unescape(fields[separator + 2]);
    return entry;
}

std::vector<MountEntry> parse_mountinfo(std::string_view text) {
    std::vector<MountEntry> entries;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        if (auto entry = parse_mountinfo_line(text.substr(start, end - start))) {
            entries.push_back(std::move(*entry));
        }
        start = end + 1;
    }
    return entries;
}

IoResult<std::vector<MountEntry>> read_mount_table() {
    auto text = sys::read_file(MOUNTINFO);
    if (!text) return io_fail(text.error());
    return parse_mountinfo(*text);
}

}  // namespace kestrova
