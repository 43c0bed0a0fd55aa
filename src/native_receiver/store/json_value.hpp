#pragma once
// Untyped JSON as the store handles it: payload texts parsed with the strict reader, values
// written as compact text with object keys in ascending byte order.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.hpp"

namespace kestrova::native_receiver::store_json {

// One whole JSON text; the error is the reader's fault description.
Result<nlohmann::json> parse(std::string_view text);

// Compact text, object keys ascending: what nlohmann's dump() gives, faster. Cannot fail: our
// reader makes only valid UTF-8 strings and finite numbers.
std::string dump(const nlohmann::json& value);

// The member's text when `object` is an object holding a string under `key`.
std::optional<std::string_view> string_member(const nlohmann::json& object, std::string_view key);

}  // namespace kestrova::native_receiver::store_json
