/*
 * Reduces the description a phone sends of itself to a small object of known text fields, and
 * derives labels from such an object. Every field read goes through device_info_text, so a
 * missing, mistyped or blank value counts as absent everywhere, and the label functions work on an
 * unreduced object too. Nothing is shared between calls; only push_unique_text changes an
 * argument, the caller's list.
 */
#include "native_receiver/core/device_info.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

#include <unicode/utf8.h>

#include "common/text.hpp"

namespace kestrova::native_receiver {
namespace {

constexpr std::array<std::string_view, 9> DEVICE_INFO_KEYS = {
    "display_name", "user_assigned_name", "vendor_identifier",
    "device_kind",  "model",              "localized_model",
    "model_identifier", "system_name",    "system_version",
};

// The first `limit` scalar values; an invalid byte sequence counts as one character.
std::string_view first_chars(std::string_view text, std::size_t limit) {
    // U8_NEXT reads unsigned bytes; with a signed char, bytes from 0x80 up would be negative.
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    std::size_t offset = 0;
    for (std::size_t count = 0; count < limit && offset < text.size(); ++count) {
        // The ICU macro counts in 32-bit offsets: step through a window of at most 4 bytes.
        const auto length = static_cast<int32_t>(std::min<std::size_t>(4, text.size() - offset));
        int32_t used = 0;
        UChar32 c;
        // Moves `used` past one sequence, by at least one byte even when it is malformed, so the
        // loop always advances and the cut never splits a valid character.
        U8_NEXT(bytes + offset, used, length, c);
        (void)c;
        offset += static_cast<std::size_t>(used);
    }
    return text.substr(0, offset);
}

bool is_ascii_alnum(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

std::optional<std::string> device_info_text(const std::optional<nlohmann::json>& info,
                                            std::string_view key) {
    if (!info || !info->is_object()) return std::nullopt;
    const auto found = info->find(key);
    if (found == info->end() || !found->is_string()) return std::nullopt;
    // The trimmed text is a view into the JSON string, so it is copied before it leaves this
    // function.
    const auto trimmed = trim(found->get_ref<const std::string&>());
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

std::optional<nlohmann::json> normalized_device_info(const std::optional<nlohmann::json>& value) {
    if (!value || !value->is_object()) return std::nullopt;
    auto reduced = nlohmann::json::object();
    for (const auto key : DEVICE_INFO_KEYS) {
        if (auto text = device_info_text(value, key)) {
            // Trimming came first, so leading white space does not use up any of the 160
            // characters.
            reduced[std::string(key)] = std::string(first_chars(*text, DEVICE_INFO_VALUE_MAX_CHARS));
        }
    }
    // An object without a usable field becomes nothing, so callers have one form of "no
    // information" to handle.
    if (reduced.empty()) return std::nullopt;
    return reduced;
}

std::optional<std::string> device_system_label(const std::optional<nlohmann::json>& info) {
    auto name = device_info_text(info, "system_name");
    if (!name) return std::nullopt;
    if (auto version = device_info_text(info, "system_version")) {
        return *name + " " + *version;
    }
    return name;
}

std::optional<std::string> device_short_identifier(const std::optional<nlohmann::json>& info) {
    const auto vendor = device_info_text(info, "vendor_identifier");
    if (!vendor) return std::nullopt;
    return short_identifier_from_uuid(*vendor);
}

// Characters that are not hexadecimal digits are skipped, wherever they stand: "1a2b-3c4d-55"
// gives "1A2B3C4D". Fewer than 8 digits give nothing, not a shorter identifier.
std::optional<std::string> short_identifier_from_uuid(std::string_view text) {
    std::string digits;
    for (const char c : text) {
        if (digits.size() == 8) break;
        if (c >= '0' && c <= '9') {
            digits += c;
        } else if (c >= 'a' && c <= 'f') {
            digits += static_cast<char>(c - 'a' + 'A');
        } else if (c >= 'A' && c <= 'F') {
            digits += c;
        }
    }
    if (digits.size() < 8) return std::nullopt;
    return digits;
}

std::string device_model_slug(const std::optional<nlohmann::json>& info,
                              std::string_view device_name) {
    std::optional<std::string> chosen;
    // The identifier goes first because the table below is keyed by it;
    // device_model_markdown_label puts it last, as the least readable.
    for (const auto key : {"model_identifier", "localized_model", "model"}) {
        chosen = device_info_text(info, key);
        if (chosen) break;
    }
    if (!chosen) {
        const auto name = ascii_lowercase(device_name);
        // "ipad" is tested first, so a name containing both words gives "iPad".
        if (name.find("ipad") != std::string::npos) {
            chosen = "iPad";
        } else if (name.find("iphone") != std::string::npos) {
            chosen = "iPhone";
        } else {
            chosen = "iOSDevice";
        }
    }

    static constexpr std::pair<std::string_view, std::string_view> MODEL_SLUGS[] = {
        {"iPad11,1", "iPadMini5"},
        {"iPad11,2", "iPadMini5"},
        {"iPhone16,1", "iPhone15Pro"},
        {"iPhone16,2", "iPhone15ProMax"},
    };
    std::string_view text = *chosen;
    // Must run before the punctuation is dropped, as the keys contain commas: "iPad11,1" becomes
    // "iPadMini5", while an unlisted "iPad99,1" passes through and ends as "iPad991".
    for (const auto& [identifier, slug] : MODEL_SLUGS) {
        if (text == identifier) {
            text = slug;
            break;
        }
    }

    std::string slug;
    std::copy_if(text.begin(), text.end(), std::back_inserter(slug), is_ascii_alnum);
    // A model text without any ASCII letter or digit, such as one wholly in another script, leaves
    // nothing after the filter.
    if (slug.empty()) return "iOSDevice";
    return slug;
}

std::string device_model_markdown_label(const std::optional<nlohmann::json>& info) {
    for (const auto key : {"localized_model", "model", "model_identifier"}) {
        if (auto text = device_info_text(info, key)) return std::move(*text);
    }
    return "Unknown";
}

void push_unique_text(std::vector<std::string>& list, std::string_view text) {
    const auto trimmed = trim(text);
    if (trimmed.empty()) return;
    // Compares with the trimmed form, which is also the form stored, so " A" after "A" adds
    // nothing. The list keeps the order of first appearance.
    if (std::find(list.begin(), list.end(), trimmed) != list.end()) return;
    list.emplace_back(trimmed);
}

}  // namespace kestrova::native_receiver
