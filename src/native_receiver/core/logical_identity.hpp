#pragma once
// Who a stored resource is, independent of its resource id: the same asset's file of the same
// content from the same device. Manifests use it to reuse copies the receiver already keeps.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "native_receiver/records/receiver_document.hpp"
#include "native_receiver/records/resource.hpp"

namespace kestrova::native_receiver {

using NativeUploadMap = std::unordered_map<std::string, NativeUpload>;

struct LogicalResourceIdentity {
    std::string device_id;      // of the resource's upload, trimmed
    std::string asset_id;       // trimmed
    std::string resource_type;  // trimmed
    std::string sha256;         // trimmed, ASCII lower-cased, 64 hex digits
    std::uint64_t size = 0;     // never 0

    bool operator==(const LogicalResourceIdentity&) const = default;
};

// The digest as identities hold it: trimmed and ASCII lower-cased, present only when it is
// then exactly 64 hexadecimal digits.
std::optional<std::string> normalized_sha256_digest(std::string_view digest);

// None unless the resource's upload is in `uploads`, its device id, the asset id and the
// resource type are not blank, the digest qualifies and the size is not 0.
std::optional<LogicalResourceIdentity> logical_resource_identity(const NativeResource& resource,
                                                                 const NativeUploadMap& uploads);

// Mixes one more hash into a running one (the usual golden-ratio combine).
inline std::size_t combine_hash(std::size_t seed, std::size_t value) {
    return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

}  // namespace kestrova::native_receiver

template <>
struct std::hash<kestrova::native_receiver::LogicalResourceIdentity> {
    std::size_t operator()(const kestrova::native_receiver::LogicalResourceIdentity& identity) const noexcept;
};
