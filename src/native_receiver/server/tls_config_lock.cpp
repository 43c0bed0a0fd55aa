/*
 * Readers and the writer share one mutex and one poison flag; both entry points test the flag only
 * after they have the mutex.
 */
#include "native_receiver/server/tls_config_lock.hpp"

#include <exception>

namespace kestrova::native_receiver {

TlsConfigurationLock::WriteGuard::WriteGuard(TlsConfigurationLock& owner)
    : owner_(&owner), lock_(owner.mutex_), uncaught_at_entry_(std::uncaught_exceptions()) {}

TlsConfigurationLock::WriteGuard::~WriteGuard() {
    // Comparing counts lets a guard created during an unwind already under way end normally; a
    // moved-from guard owns no lock.
    if (lock_.owns_lock() && std::uncaught_exceptions() > uncaught_at_entry_) owner_->poison();
}

std::expected<TlsServerConfig, LockPoisoned> TlsConfigurationLock::current() const {
    const std::shared_lock lock(mutex_);
    if (poisoned_.load()) return std::unexpected(LockPoisoned{});
    return config_;
}

std::expected<TlsConfigurationLock::WriteGuard, LockPoisoned> TlsConfigurationLock::write() {
    WriteGuard guard(*this);
    if (poisoned_.load()) return std::unexpected(LockPoisoned{});
    return guard;
}

}  // namespace kestrova::native_receiver
