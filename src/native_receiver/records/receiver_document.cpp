/*
 * Thin non-template entry points over the json functions, for the whole receiver document, one
 * device and one upload. Each record type can be written compact, written pretty, turned into a
 * JSON value, or read back from text.
 */
#include "native_receiver/records/receiver_document.hpp"

namespace kestrova::native_receiver {

Result<std::string> write_json(const NativeReceiverPersist& document) { return json::write(document); }
Result<std::string> write_json_pretty(const NativeReceiverPersist& document) {
    return json::write_pretty(document);
}
Result<nlohmann::json> json_value(const NativeReceiverPersist& document) { return json::to_value(document); }
Result<NativeReceiverPersist> read_native_receiver_persist(std::string_view text) {
    return json::read<NativeReceiverPersist>(text);
}

Result<std::string> write_json(const NativeDevice& device) { return json::write(device); }
Result<std::string> write_json_pretty(const NativeDevice& device) { return json::write_pretty(device); }
Result<nlohmann::json> json_value(const NativeDevice& device) { return json::to_value(device); }
Result<NativeDevice> read_native_device(std::string_view text) { return json::read<NativeDevice>(text); }

// Upload writers return plain values, while the device and document writers return a Result: those
// two can hold a directory grant, whose path may fail to convert, and an upload holds none.
std::string write_json(const NativeUpload& upload) { return json::write(upload); }
std::string write_json_pretty(const NativeUpload& upload) { return json::write_pretty(upload); }
nlohmann::json json_value(const NativeUpload& upload) { return json::to_value(upload); }
Result<NativeUpload> read_native_upload(std::string_view text) { return json::read<NativeUpload>(text); }

}  // namespace kestrova::native_receiver
