/*
 * Converts cleanup records to and from JSON through the field list that json_record supplies, and
 * reduces a stored resource to a short summary that keeps the extension but not the file name.
 */
#include "native_receiver/records/cleanup_event.hpp"

namespace kestrova::native_receiver {

std::string write_json(const NativeCleanupEvent& event) { return json::write(event); }
std::string write_json_pretty(const NativeCleanupEvent& event) { return json::write_pretty(event); }
nlohmann::json json_value(const NativeCleanupEvent& event) { return json::to_value(event); }
Result<NativeCleanupEvent> read_native_cleanup_event(std::string_view text) {
    return json::read<NativeCleanupEvent>(text);
}

std::string resource_summary_extension(std::string_view filename) {
    const std::size_t slash = filename.rfind('/');
    // Cutting the folders off first keeps their dots out: "a.b/c" gives "unknown", not "b/c". For
    // "DCIM/IMG.0001.HEIC" the last dot counts, giving "HEIC".
    const std::string_view name = slash == std::string_view::npos ? filename : filename.substr(slash + 1);
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return "unknown";
    return std::string(name.substr(dot + 1));
}

nlohmann::json cleanup_resource_summary(const NativeResource& resource) {
    nlohmann::json summary = nlohmann::json::object();
    summary["extension"] = json::text_value(resource_summary_extension(resource.filename));
    summary["media_type"] = json::text_value(resource.media_type);
    summary["resource_type"] = json::text_value(resource.resource_type);
    summary["size"] = resource.size;
    return summary;
}

}  // namespace kestrova::native_receiver
