#pragma once
// A mutex that remembers when a holder went away abnormally (an exception unwound through
// its guard, or a test marked it). Later lockers get a "… lock failed" error instead of
// working on state that may be half changed.

#include <atomic>
#include <exception>
#include <expected>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace kestrova {

struct LockPoisoned {};

class PoisonableMutex;

// Holds the lock; poisons the mutex if it is destroyed during stack unwinding.
class PoisonGuard {
public:
    PoisonGuard(PoisonGuard&&) noexcept = default;
    PoisonGuard& operator=(PoisonGuard&&) noexcept = default;
    ~PoisonGuard();

    // For condition-variable waits.
    std::unique_lock<std::mutex>& native() { return lock_; }

private:
    friend class PoisonableMutex;
    PoisonGuard(PoisonableMutex& owner, std::unique_lock<std::mutex> lock);

    PoisonableMutex* owner_;
    std::unique_lock<std::mutex> lock_;
    int uncaught_at_entry_;
};

class PoisonableMutex {
public:
    PoisonableMutex() = default;
    PoisonableMutex(const PoisonableMutex&) = delete;
    PoisonableMutex& operator=(const PoisonableMutex&) = delete;

    // Waits for the lock. A poisoned mutex is still locked and released by the error path,
    // so the caller never holds it on failure.
    std::expected<PoisonGuard, LockPoisoned> lock();
    // Never waits: nullopt-like error when another thread holds it, or when poisoned.
    enum class TryLockError { WouldBlock, Poisoned };
    std::expected<PoisonGuard, TryLockError> try_lock();

    // "{name} lock failed" when poisoned.
    std::expected<PoisonGuard, std::string> lock_or_fail(std::string_view name) {
        auto guard = lock();
        if (!guard) return std::unexpected(fmt::format("{} lock failed", name));
        return std::move(*guard);
    }

    bool is_poisoned() const { return poisoned_.load(); }
    // Marks the mutex poisoned, as a holder that failed midway would. Used by tests.
    void poison() { poisoned_.store(true); }
    void clear_poison() { poisoned_.store(false); }

private:
    friend class PoisonGuard;
    std::mutex mutex_;
    std::atomic<bool> poisoned_{false};
};

// What a value behind a poisonable mutex may keep beside it for readers that must not wait for
// the mutex: a value type that declares `Published` gets one, handed to its `on_acquired` right
// after every lock and to its `on_release` right before every unlock, and readable through
// `published()` without the lock (the published value guards itself).
template <class T>
struct PublishedBeside {
    struct None {};
    using type = None;
};
template <class T>
    requires requires { typename T::Published; }
struct PublishedBeside<T> {
    using type = typename T::Published;
};

// A value behind a poisonable mutex.
template <class T>
class Poisonable {
public:
    using Published = typename PublishedBeside<T>::type;
    static constexpr bool publishes = requires { typename T::Published; };

    template <class... Args>
    explicit Poisonable(Args&&... args) : value_(std::forward<Args>(args)...) {}

    class Guard {
    public:
        Guard(Guard&& other) noexcept : guard_(std::move(other.guard_)), owner_(std::exchange(other.owner_, nullptr)) {}
        Guard& operator=(Guard&& other) noexcept {
            if (this != &other) {
                release_hook();
                guard_ = std::move(other.guard_);
                owner_ = std::exchange(other.owner_, nullptr);
            }
            return *this;
        }
        ~Guard() { release_hook(); }

        T& operator*() { return owner_->value_; }
        T* operator->() { return &owner_->value_; }
        PoisonGuard& guard() { return guard_; }

    private:
        friend class Poisonable;
        Guard(PoisonGuard guard, Poisonable& owner) : guard_(std::move(guard)), owner_(&owner) {
            if constexpr (publishes) owner_->value_.on_acquired(owner_->published_);
        }
        void release_hook() noexcept {
            if constexpr (publishes) {
                if (owner_) owner_->value_.on_release(owner_->published_);
            }
        }
        PoisonGuard guard_;
        Poisonable* owner_;
    };

    std::expected<Guard, LockPoisoned> lock() {
        auto guard = mutex_.lock();
        if (!guard) return std::unexpected(guard.error());
        return Guard(std::move(*guard), *this);
    }
    std::expected<Guard, std::string> lock_or_fail(std::string_view name) {
        auto guard = mutex_.lock_or_fail(name);
        if (!guard) return std::unexpected(guard.error());
        return Guard(std::move(*guard), *this);
    }
    std::expected<Guard, PoisonableMutex::TryLockError> try_lock() {
        auto guard = mutex_.try_lock();
        if (!guard) return std::unexpected(guard.error());
        return Guard(std::move(*guard), *this);
    }

    PoisonableMutex& mutex() { return mutex_; }
    bool is_poisoned() const { return mutex_.is_poisoned(); }
    void poison() { mutex_.poison(); }

    // Safe without the lock; see PublishedBeside.
    Published& published() { return published_; }

private:
    PoisonableMutex mutex_;
    T value_;
    [[no_unique_address]] Published published_;
};

}  // namespace kestrova
