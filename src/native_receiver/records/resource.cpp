/*
 * Gives resources and transfer rows their compact, pretty and value JSON forms, and derives a
 * transfer row from a resource. Only the full resource has a reader here, and that reader returns
 * a Result because the text may not fit the record.
 */
#include "native_receiver/records/resource.hpp"

namespace kestrova::native_receiver {

std::string write_json(const NativeResource& resource) { return json::write(resource); }
std::string write_json_pretty(const NativeResource& resource) { return json::write_pretty(resource); }
nlohmann::json json_value(const NativeResource& resource) { return json::to_value(resource); }
Result<NativeResource> read_native_resource(std::string_view text) {
    return json::read<NativeResource>(text);
}

NativeReceiverTransferResource transfer_resource_payload(const NativeResource& resource) {
    // Designated initializers must follow the declaration order of the row's members, so
    // reordering the struct means reordering this list too.
    return {
        .resource_id = resource.resource_id,
        .upload_id = resource.upload_id,
        .filename = resource.filename,
        .media_type = resource.media_type,
        .status = resource.status,
        .received_bytes = resource.received_bytes,
        .size = resource.size,
        .bytes_per_second = resource.bytes_per_second,
        .updated_at = resource.updated_at,
    };
}

std::string write_json(const NativeReceiverTransferResource& row) { return json::write(row); }
std::string write_json_pretty(const NativeReceiverTransferResource& row) { return json::write_pretty(row); }
nlohmann::json json_value(const NativeReceiverTransferResource& row) { return json::to_value(row); }

}  // namespace kestrova::native_receiver
