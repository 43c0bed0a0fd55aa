#pragma once
// Rows of the receiver's answers (paired devices, one page of the library listing) rebuilt for
// a shareable diagnostics bundle. Rows are built by allow-list: every key of a row's table is
// present (null when the input lacks it or it is unusable) and nothing else is copied, whatever
// the receiver adds. Identifiers are masked, names and error texts replaced by fixed words,
// paths and file names reduced to their extensions. Pure functions, safe on any thread.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kestrova::diagnostics {

inline constexpr std::string_view REDACTED_DEVICE_NAME = "redacted device name";
inline constexpr std::string_view REDACTED_ERROR_MESSAGE = "redacted error message";

// The `devices` array of a device-list answer, each element a redacted device row (11 keys);
// an empty array when the answer has no such array.
nlohmann::json redact_devices(const nlohmann::json& answer);

// The `resources` array of a listing answer, each element a redacted resource row (19 keys).
nlohmann::json redact_resources(const nlohmann::json& answer);

// Null for an absent value or one that is not an object; otherwise the 11 device-info keys.
nlohmann::json redact_device_info(const nlohmann::json* value);

// "redacted path." and the extension as written when it is not blank, else "redacted path".
std::string redact_path(std::string_view path);

// None for an absent value or one that is not a string; "redacted." and the extension as
// written when it is not blank, else "redacted filename".
std::optional<std::string> redact_filename(const nlohmann::json* value);

// The member as trimmed text when the value is an object whose member is a string with at least
// one character that is not white space; none otherwise.
std::optional<std::string> json_string(const nlohmann::json& value, std::string_view name);

}  // namespace kestrova::diagnostics
