/*
 * Locks a mutex and marks it poisoned when an exception unwinds through the guard, so that later
 * lock attempts fail.
 */
#include "common/poisonable.hpp"

namespace kestrova {

PoisonGuard::PoisonGuard(PoisonableMutex& owner, std::unique_lock<std::mutex> lock)
    : owner_(&owner), lock_(std::move(lock)), uncaught_at_entry_(std::uncaught_exceptions()) {}

PoisonGuard::~PoisonGuard() {
    // A moved-from guard owns no lock and must not poison. Comparing counts lets a guard taken
    // during an earlier unwinding end normally. The flag is set before lock_ releases the mutex,
    // so the next locker sees it.
    if (lock_.owns_lock() && std::uncaught_exceptions() > uncaught_at_entry_) {
        owner_->poisoned_.store(true);
    }
}

std::expected<PoisonGuard, LockPoisoned> PoisonableMutex::lock() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (poisoned_.load()) return std::unexpected(LockPoisoned{});
    return PoisonGuard(*this, std::move(lock));
}

std::expected<PoisonGuard, PoisonableMutex::TryLockError> PoisonableMutex::try_lock() {
    std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return std::unexpected(TryLockError::WouldBlock);
    if (poisoned_.load()) return std::unexpected(TryLockError::Poisoned);
    return PoisonGuard(*this, std::move(lock));
}

}  // namespace kestrova
