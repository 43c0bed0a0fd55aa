#pragma once
// Whether the backup volume can take what is still owed plus the safety reserve: checked by
// every manifest with its new bytes and by every chunk with none, under the core mutex, so it
// always sees a ledger holding every earlier manifest.
//
// The free space is read through a probe that tests may replace:
//
//     ScopedAvailableBytesProbe full([](const auto&) -> IoResult<std::uint64_t> { return 1024; });

#include <cstdint>
#include <filesystem>
#include <functional>

#include "common/http_error.hpp"
#include "common/io_error.hpp"
#include "native_receiver/core/receiver_core.hpp"

namespace kestrova::native_receiver::uploads {

struct StorageCapacitySnapshot {
    std::uint64_t available_bytes = 0;    // for ordinary processes: available blocks times fragment size
    std::uint64_t outstanding_bytes = 0;  // still owed to the known records
    std::uint64_t required_bytes = 0;     // new + outstanding + the reserve
};

// The bytes the ledger's records still lack, each record's received bytes counted up to its size.
std::uint64_t outstanding_transfer_bytes(const NativeReceiverCore& core);

// 503 "backup_storage_unavailable" for a folder that is away; the free space unreadable: by the
// storage error rules with "unable to check backup capacity"; 413 "manifest byte total is too
// large" when new plus outstanding bytes leave no room for the reserve; 507
// "insufficient_storage" when the volume has less than the required bytes. Changes nothing.
// `released_bytes` is what records about to be replaced still owe: it no longer counts as
// outstanding.
HttpResult<StorageCapacitySnapshot> storage_capacity_snapshot(const NativeReceiverCore& core,
                                                              std::uint64_t new_bytes,
                                                              std::uint64_t released_bytes = 0);

using AvailableBytesProbe = std::function<IoResult<std::uint64_t>(const std::filesystem::path&)>;

// statvfs: available blocks times the fragment size, saturating.
IoResult<std::uint64_t> filesystem_available_bytes(const std::filesystem::path& path);

// Puts a probe in place of statvfs for its lifetime, for every thread.
class ScopedAvailableBytesProbe {
public:
    explicit ScopedAvailableBytesProbe(AvailableBytesProbe probe);
    ~ScopedAvailableBytesProbe();
    ScopedAvailableBytesProbe(const ScopedAvailableBytesProbe&) = delete;
    ScopedAvailableBytesProbe& operator=(const ScopedAvailableBytesProbe&) = delete;

private:
    AvailableBytesProbe previous_;
};

}  // namespace kestrova::native_receiver::uploads
