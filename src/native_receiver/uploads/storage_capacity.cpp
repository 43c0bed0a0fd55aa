/*
 * Answers whether the backup volume has room for new bytes, the bytes still owed and a fixed
 * reserve. The check confirms the volume first, then reads free space through the installed probe
 * or statvfs, and compares it with the sum. The probe is shared by the whole process under its own
 * mutex, separate from the core mutex.
 */
#include "native_receiver/uploads/storage_capacity.hpp"

#include <mutex>

#include <sys/statvfs.h>

#include <fmt/format.h>

#include "common/fault_injection.hpp"
#include "common/saturating.hpp"
#include "common/storage_error.hpp"
#include "native_receiver/uploads/upload_constants.hpp"

namespace kestrova::native_receiver::uploads {
namespace {

std::mutex probe_mutex;
AvailableBytesProbe installed_probe;  // empty: statvfs

IoResult<std::uint64_t> available_bytes(const std::filesystem::path& path) {
    // Copied under the lock and called outside it, so a slow probe does not block other threads
    // and one that installs another probe does not deadlock.
    AvailableBytesProbe probe;
    {
        std::lock_guard lock(probe_mutex);
        probe = installed_probe;
    }
    return probe ? probe(path) : filesystem_available_bytes(path);
}

}  // namespace

IoResult<std::uint64_t> filesystem_available_bytes(const std::filesystem::path& path) {
    if (sys::has_nul(path)) return io_fail(sys::nul_in_path_error());
    struct statvfs stats;
    if (::statvfs(path.c_str(), &stats) != 0) return io_fail(IoError::last_os_error());
    std::uint64_t bytes = 0;
    if (__builtin_mul_overflow(static_cast<std::uint64_t>(stats.f_bavail), static_cast<std::uint64_t>(stats.f_frsize),
                               &bytes)) {
        // A product too large for 64 bits counts as the largest value, not as a small wrapped one
        // that would refuse uploads.
        return UINT64_MAX;
    }
    return bytes;
}

ScopedAvailableBytesProbe::ScopedAvailableBytesProbe(AvailableBytesProbe probe) {
    std::lock_guard lock(probe_mutex);
    // The displaced probe is kept for the destructor, so nested scopes must end in reverse order
    // of creation, or an outdated probe is put back.
    previous_ = std::exchange(installed_probe, std::move(probe));
}

ScopedAvailableBytesProbe::~ScopedAvailableBytesProbe() {
    std::lock_guard lock(probe_mutex);
    installed_probe = std::move(previous_);
}

std::uint64_t outstanding_transfer_bytes(const NativeReceiverCore& core) {
    const auto& totals = core.status_ledger.totals;
    return saturating_sub(totals.total_bytes.value(), totals.bounded_received_bytes.value());
}

HttpResult<StorageCapacitySnapshot> storage_capacity_snapshot(const NativeReceiverCore& core,
                                                              std::uint64_t new_bytes,
                                                              std::uint64_t released_bytes) {
    if (auto available = require_backup_volume(core.backup_root, core.backup_volume_uuid); !available) {
        return http_fail(std::move(available.error()));
    }
    const auto available = available_bytes(core.backup_root);
    if (!available) return http_fail(storage_write_error("unable to check backup capacity", available.error()));
    // Saturating, so releasing more than is outstanding gives 0 rather than a huge wrapped figure.
    const std::uint64_t outstanding = saturating_sub(outstanding_transfer_bytes(core), released_bytes);
    std::uint64_t owed = 0;
    // The limit leaves exactly the reserve below UINT64_MAX, so the addition that follows cannot
    // wrap.
    if (__builtin_add_overflow(new_bytes, outstanding, &owed) || owed > LARGEST_CAPACITY_TOTAL) {
        return http_fail(HttpError::payload_too_large("manifest byte total is too large"));
    }
    const std::uint64_t required = owed + STORAGE_SAFETY_RESERVE_BYTES;
    // Exactly enough space passes. With 1 GiB new, 3 GiB outstanding and the 2 GiB reserve, 6 GiB
    // free is accepted and one byte less is refused.
    if (*available < required) {
        return http_fail(HttpError{507,
                                   fmt::format("backup space needs {} bytes available for pending transfers and its "
                                               "safety reserve, but only {} bytes are available",
                                               required, *available),
                                   std::string(INSUFFICIENT_STORAGE_CODE)});
    }
    return StorageCapacitySnapshot{*available, outstanding, required};
}

}  // namespace kestrova::native_receiver::uploads
