/*
 * Rebuilds the receiver's JSON answers row by row, so that a row holds just the keys named in its
 * builder. redact_devices and redact_resources pass a builder to redact_rows, which walks the
 * array. The builder looks up each key through member, which yields a pointer or null, and hands
 * that to a small converter that chooses between the value as it is, a masked form and JSON null.
 * Every converter takes a null pointer, so the builders never test for presence. The pointers
 * reach into the input document and are used up before the call returns.
 */
#include "diagnostics/record_redaction.hpp"

#include <fmt/format.h>

#include "common/text.hpp"
#include "diagnostics/log_line_redaction.hpp"

namespace kestrova::diagnostics {
namespace {

using nlohmann::json;

// The member of an object, or null for a missing member or a value that is not an object.
const json* member(const json& row, std::string_view name) {
    // An array element that is not an object ends here for each key, so it still yields a full
    // row, with null under every key.
    if (!row.is_object()) return nullptr;
    const auto found = row.find(name);
    return found == row.end() ? nullptr : &*found;
}

bool is_blank(std::string_view text) { return trim(text).empty(); }

// Copies whatever type the receiver sent, nested values included, without a check. Use it just for
// keys whose content may leave the computer unmasked.
json copied(const json* value) { return value ? *value : json(nullptr); }

// An identifier that is a number or an object becomes null; it is neither masked nor copied. The
// type test must come first, since get_ref throws on another type.
json identifier(const json* value) {
    if (!value || !value->is_string()) return nullptr;
    return redact_identifier(value->get_ref<const std::string&>());
}

// Unlike non_blank_name, this gives the fixed words for an empty string too, so the output tells
// that the key held a string but not whether it was blank.
json any_name(const json* value) {
    if (!value || !value->is_string()) return nullptr;
    return REDACTED_DEVICE_NAME;
}

json non_blank_name(const json* value) {
    if (!value || !value->is_string() || is_blank(value->get_ref<const std::string&>())) return nullptr;
    return REDACTED_DEVICE_NAME;
}

// A blank text gives null, so a row with the fixed words is one that really had an error message.
json error_text(const json* value) {
    if (!value || !value->is_string() || is_blank(value->get_ref<const std::string&>())) return nullptr;
    return REDACTED_ERROR_MESSAGE;
}

json path_value(const json* value) {
    if (!value || !value->is_string()) return nullptr;
    return redact_path(value->get_ref<const std::string&>());
}

json filename_value(const json* value) {
    auto masked = redact_filename(value);
    return masked ? json(std::move(*masked)) : json(nullptr);
}

// The extension as written, when it is not blank.
std::optional<std::string_view> usable_extension(std::string_view value) {
    // With the extension "jpg", redact_path gives "redacted path.jpg" and redact_filename gives
    // "redacted.jpg". A blank extension counts as none, which keeps a dangling dot out of the
    // result.
    const auto extension = redaction_file_extension(value);
    if (!extension || is_blank(*extension)) return std::nullopt;
    return extension;
}

// The braces make a JSON object because each entry is a two-item list that starts with a string.
// One entry of another shape would turn the whole row into an array.
json device_row(const json& row) {
    auto at = [&](std::string_view name) { return member(row, name); };
    return json{{"client_device_id", identifier(at("client_device_id"))},
                {"client_device_name", non_blank_name(at("client_device_name"))},
                {"device_info", redact_device_info(at("device_info"))},
                {"storage_layout", copied(at("storage_layout"))},
                {"storage_path_pattern", copied(at("storage_path_pattern"))},
                {"paired_at", copied(at("paired_at"))},
                {"last_seen_at", copied(at("last_seen_at"))},
                {"upload_count", copied(at("upload_count"))},
                {"resource_count", copied(at("resource_count"))},
                {"verified_resource_count", copied(at("verified_resource_count"))},
                {"verified_bytes", copied(at("verified_bytes"))}};
}

// The device keys go through the same converters as their counterparts in device_row, so change
// the two tables together.
json resource_row(const json& row) {
    auto at = [&](std::string_view name) { return member(row, name); };
    return json{{"resource_id", identifier(at("resource_id"))},
                {"upload_id", identifier(at("upload_id"))},
                {"asset_id", identifier(at("asset_id"))},
                {"filename", filename_value(at("filename"))},
                {"resource_type", copied(at("resource_type"))},
                {"media_type", copied(at("media_type"))},
                {"size", copied(at("size"))},
                {"captured_at", copied(at("captured_at"))},
                {"received_bytes", copied(at("received_bytes"))},
                {"status", copied(at("status"))},
                {"final_path", path_value(at("final_path"))},
                {"error", error_text(at("error"))},
                {"updated_at", copied(at("updated_at"))},
                {"device_id", identifier(at("device_id"))},
                {"device_name", non_blank_name(at("device_name"))},
                {"device_info", redact_device_info(at("device_info"))},
                {"storage_layout", copied(at("storage_layout"))},
                {"storage_path_pattern", copied(at("storage_path_pattern"))},
                {"upload_created_at", copied(at("upload_created_at"))}};
}

// Gives one row for each element, in input order, with nothing skipped or merged, so the row count
// matches the receiver's list.
template <class Row>
json redact_rows(const json& answer, std::string_view name, Row&& row) {
    json rows = json::array();
    const json* list = member(answer, name);
    if (!list || !list->is_array()) return rows;
    for (const json& element : *list) rows.push_back(row(element));
    return rows;
}

}  // namespace

json redact_devices(const json& answer) { return redact_rows(answer, "devices", device_row); }

json redact_resources(const json& answer) { return redact_rows(answer, "resources", resource_row); }

// Takes a pointer so that both row builders can pass the result of a lookup directly; a missing
// device_info then becomes null instead of an object full of nulls.
json redact_device_info(const json* value) {
    if (!value || !value->is_object()) return nullptr;
    auto at = [&](std::string_view name) { return member(*value, name); };
    return json{{"display_name", any_name(at("display_name"))},
                {"user_assigned_name", any_name(at("user_assigned_name"))},
                {"model", copied(at("model"))},
                {"localized_model", copied(at("localized_model"))},
                {"system_name", copied(at("system_name"))},
                {"system_version", copied(at("system_version"))},
                {"model_identifier", copied(at("model_identifier"))},
                {"vendor_identifier", identifier(at("vendor_identifier"))},
                {"device_kind", copied(at("device_kind"))},
                {"storage_capacity_bytes", copied(at("storage_capacity_bytes"))},
                {"storage_available_bytes", copied(at("storage_available_bytes"))}};
}

std::string redact_path(std::string_view path) {
    const auto extension = usable_extension(path);
    return extension ? fmt::format("redacted path.{}", *extension) : std::string("redacted path");
}

std::optional<std::string> redact_filename(const json* value) {
    if (!value || !value->is_string()) return std::nullopt;
    const auto extension = usable_extension(value->get_ref<const std::string&>());
    return extension ? fmt::format("redacted.{}", *extension) : std::string("redacted filename");
}

// The text "  abc " gives "abc", while a number or a string of spaces gives none. The result is a
// copy, so it may outlive the JSON value.
std::optional<std::string> json_string(const json& value, std::string_view name) {
    const json* found = member(value, name);
    if (!found || !found->is_string()) return std::nullopt;
    const std::string_view trimmed = trim(found->get_ref<const std::string&>());
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

}  // namespace kestrova::diagnostics
