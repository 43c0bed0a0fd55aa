/*
 * Thin adapters between JSON text and nlohmann values: parsing and writing go through the common
 * reader and writer, and member lookup borrows from the parsed value.
 */
#include "native_receiver/store/json_value.hpp"

#include "common/json_record.hpp"
#include "common/json_writer.hpp"

namespace kestrova::native_receiver::store_json {

Result<nlohmann::json> parse(std::string_view text) { return json::read<nlohmann::json>(text); }

std::string dump(const nlohmann::json& value) {
    json::Writer writer(json::Style::compact);
    writer.value(value);
    return writer.take();
}

std::optional<std::string_view> string_member(const nlohmann::json& object, std::string_view key) {
    if (!object.is_object()) return std::nullopt;
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    // The view points into `object`, so it must not outlive or survive changes to it.
    return std::string_view(found->get_ref<const std::string&>());
}

}  // namespace kestrova::native_receiver::store_json
