/*
 * Turns the loosely typed values of a manifest entry into ones the receiver can store, and decides
 * whether a stored file may be reused. The text rules measure in characters, not bytes: they walk
 * UTF-8 by lead byte, so a cut or a replacement does not split a sequence. Unusable input yields a
 * default name, an empty list, no value or false, not an error.
 */
#include "native_receiver/uploads/manifest_fields.hpp"

#include <algorithm>
#include <cmath>

#include <sys/stat.h>

#include "common/fault_injection.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"
#include "native_receiver/core/crash_recovery.hpp"
#include "native_receiver/uploads/upload_constants.hpp"

namespace kestrova::native_receiver::uploads {
namespace {

constexpr std::size_t ALBUM_TITLE_MAX_CHARS = 160;
constexpr std::size_t ALBUM_TITLES_MAX = 100;

// The byte length of the UTF-8 sequence a valid text has at `at`.
std::size_t sequence_length(unsigned char lead) {
    // Needs a lead byte: a continuation byte would fall through to 4. For example 0xC3 >> 5 is 6,
    // so "é" takes 2 bytes.
    if (lead < 0x80) return 1;
    if ((lead >> 5) == 0x6) return 2;
    if ((lead >> 4) == 0xE) return 3;
    return 4;
}

// The first `limit` scalar values of valid UTF-8.
std::string_view first_chars(std::string_view text, std::size_t limit) {
    std::size_t at = 0;
    for (std::size_t count = 0; at < text.size() && count < limit; ++count) {
        at += sequence_length(static_cast<unsigned char>(text[at]));
    }
    // A sequence cut short at the end can carry `at` past the text, hence the clamp.
    return text.substr(0, std::min(at, text.size()));
}

bool is_kept_filename_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-' || c == ' ';
}

// The last component of a "/" path; "." components are skipped, none for no component or "..".
std::optional<std::string_view> last_component(std::string_view name) {
    // Only the final component decides: "../a.jpg" gives "a.jpg", "a/./" gives "a", and "a/.."
    // gives none.
    std::optional<std::string_view> last;
    std::size_t at = 0;
    while (at <= name.size()) {
        const std::size_t end = std::min(name.find('/', at), name.size());
        const std::string_view part = name.substr(at, end - at);
        if (!part.empty() && part != ".") last = part;
        at = end + 1;
    }
    if (!last || *last == "..") return std::nullopt;
    return last;
}

}  // namespace

std::string sanitize_filename(std::string_view name) {
    const auto component = last_component(name);
    if (!component) return std::string(DEFAULT_FILENAME);
    // Invalid bytes become U+FFFD first, so each counts as one character.
    const std::string text = lossy_utf8(*component);
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const char c = text[at];
        const std::size_t length = std::min(sequence_length(static_cast<unsigned char>(c)), text.size() - at);
        // A longer sequence shrinks to a single "_", so "trip/é 1.jpg" becomes "_ 1.jpg".
        out += length == 1 && is_kept_filename_char(c) ? c : '_';
        at += length;
    }
    const std::string_view trimmed = trim(out);
    // Empty, or dots only: "." and ".." name folders, and "..." would be a hidden file.
    if (trimmed.find_first_not_of('.') == std::string_view::npos) return std::string(DEFAULT_FILENAME);
    return std::string(trimmed);
}

std::vector<std::string> normalized_album_titles(const nlohmann::json* value) {
    std::vector<std::string> titles;
    if (value == nullptr || !value->is_array()) return titles;
    for (const auto& element : *value) {
        if (!element.is_string()) continue;
        const std::string_view title = trim(element.get_ref<const std::string&>());
        if (title.empty()) continue;
        // Cutting before the sort lets titles that differ only after the limit merge as duplicates
        // below.
        titles.emplace_back(first_chars(title, ALBUM_TITLE_MAX_CHARS));
    }
    std::sort(titles.begin(), titles.end());
    // std::unique drops only neighbouring equals, so it depends on the sort above.
    titles.erase(std::unique(titles.begin(), titles.end()), titles.end());
    // The cap comes last, so duplicates use up no places; the titles kept are the first in byte
    // order, not the first sent.
    if (titles.size() > ALBUM_TITLES_MAX) titles.resize(ALBUM_TITLES_MAX);
    return titles;
}

std::optional<double> finite_json_number_in_range(const nlohmann::json& object, std::string_view member,
                                                  double minimum, double maximum) {
    if (!object.is_object()) return std::nullopt;
    const auto found = object.find(member);
    if (found == object.end() || !found->is_number()) return std::nullopt;
    double number = 0.0;
    // Tested first because is_number_integer is also true for unsigned values, and those above
    // INT64_MAX would not survive the signed read.
    if (found->is_number_unsigned()) {
        number = static_cast<double>(found->get<std::uint64_t>());
    } else if (found->is_number_integer()) {
        number = static_cast<double>(found->get<std::int64_t>());
    } else {
        number = found->get<double>();
    }
    // NaN fails both range comparisons and would pass without the isfinite test.
    if (!std::isfinite(number) || number < minimum || number > maximum) return std::nullopt;
    return number;
}

bool reusable_verified_resource(const NativeResource& resource, const std::filesystem::path& backup_root) {
    if (resource.status != resource_status::verified || resource.received_bytes != resource.size) return false;
    if (!resource.final_path) return false;
    const std::filesystem::path final_path(*resource.final_path);
    if (!path_below(final_path, backup_root)) return false;
    struct stat st;
    // c_str() ends at the first NUL, so a path holding one would make lstat examine a different,
    // shorter path. lstat reports a link itself rather than its target, which lets the S_ISREG
    // test below refuse it.
    if (sys::has_nul(final_path) || ::lstat(final_path.c_str(), &st) != 0) return false;
    return S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) == resource.received_bytes;
}

std::string_view resource_type_for_media_type(std::string_view media_type) {
    if (media_type.starts_with("video/")) return "existing_video";
    if (media_type.starts_with("image/")) return "existing_photo";
    return "existing_media";
}

}  // namespace kestrova::native_receiver::uploads
