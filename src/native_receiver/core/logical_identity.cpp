/*
 * Turns a stored resource and the upload it belongs to into a value that can key a hash map, or
 * into nothing when a part is missing or malformed. The digest goes through
 * normalized_sha256_digest, so spellings that differ only in letter case or outer blanks give
 * equal identities. The hash mixes the same five fields that equality compares.
 */
#include "native_receiver/core/logical_identity.hpp"

#include <algorithm>

#include "common/text.hpp"

namespace kestrova::native_receiver {

std::optional<std::string> normalized_sha256_digest(std::string_view digest) {
    std::string normalized = ascii_lowercase(trim(digest));
    const bool hex = std::ranges::all_of(normalized, [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    });
    // all_of is true for an empty text, so the length test is what turns a blank digest away.
    if (normalized.size() != 64 || !hex) return std::nullopt;
    return normalized;
}

std::optional<LogicalResourceIdentity> logical_resource_identity(const NativeResource& resource,
                                                                 const NativeUploadMap& uploads) {
    const auto upload = uploads.find(resource.upload_id);
    if (upload == uploads.end() || resource.size == 0) return std::nullopt;
    const std::string_view device_id = trim(upload->second.device_id);
    const std::string_view asset_id = trim(resource.asset_id);
    const std::string_view resource_type = trim(resource.resource_type);
    if (device_id.empty() || asset_id.empty() || resource_type.empty()) return std::nullopt;
    auto sha256 = normalized_sha256_digest(resource.sha256);
    if (!sha256) return std::nullopt;
    return LogicalResourceIdentity{std::string(device_id), std::string(asset_id), std::string(resource_type),
                                   std::move(*sha256), resource.size};
}

}  // namespace kestrova::native_receiver

std::size_t std::hash<kestrova::native_receiver::LogicalResourceIdentity>::operator()(
    const kestrova::native_receiver::LogicalResourceIdentity& identity) const noexcept {
    using kestrova::native_receiver::combine_hash;
    const std::hash<std::string_view> text;
    // combine_hash is not symmetric, so the order of the fields counts: swapping device and asset
    // id generally gives another hash.
    std::size_t seed = text(identity.device_id);
    seed = combine_hash(seed, text(identity.asset_id));
    seed = combine_hash(seed, text(identity.resource_type));
    seed = combine_hash(seed, text(identity.sha256));
    return combine_hash(seed, std::hash<std::uint64_t>{}(identity.size));
}
