#pragma once
// The running receiver's current TLS server configuration behind a read-write lock. The
// public accept loop copies the pointer for every connection it accepts, holding the read lock
// only for that copy; a change of the public address puts a new configuration in place under
// the write lock, so only connections accepted afterwards use it. Like the core mutex it
// remembers a holder that went away abnormally, and later users get an error instead.

#include <atomic>
#include <expected>
#include <shared_mutex>

#include "common/poisonable.hpp"
#include "native_receiver/server/tls_identity.hpp"

namespace kestrova::native_receiver {

class TlsConfigurationLock {
public:
    explicit TlsConfigurationLock(TlsServerConfig config) : config_(std::move(config)) {}
    TlsConfigurationLock(const TlsConfigurationLock&) = delete;
    TlsConfigurationLock& operator=(const TlsConfigurationLock&) = delete;

    // Holds the write lock; poisons the lock if destroyed during stack unwinding.
    class WriteGuard {
    public:
        WriteGuard(WriteGuard&&) noexcept = default;
        ~WriteGuard();
        TlsServerConfig& config() { return owner_->config_; }

    private:
        friend class TlsConfigurationLock;
        explicit WriteGuard(TlsConfigurationLock& owner);
        TlsConfigurationLock* owner_;
        std::unique_lock<std::shared_mutex> lock_;
        int uncaught_at_entry_;
    };

    // A new reference to the current configuration.
    std::expected<TlsServerConfig, LockPoisoned> current() const;
    std::expected<WriteGuard, LockPoisoned> write();

    bool is_poisoned() const { return poisoned_.load(); }
    void poison() { poisoned_.store(true); }

private:
    mutable std::shared_mutex mutex_;
    TlsServerConfig config_;
    std::atomic<bool> poisoned_{false};
};

}  // namespace kestrova::native_receiver
