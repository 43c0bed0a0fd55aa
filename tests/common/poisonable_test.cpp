/*
 * Exercises a lock that turns unusable once a holder leaves by an exception. Locking yields either
 * a guard or an error, so each test looks at the result before it reaches through the guard to the
 * value.
 */
#include "common/poisonable.hpp"

#include <gtest/gtest.h>
#include <stdexcept>
#include <thread>

namespace kestrova {
namespace {

TEST(Poisonable, HolderThatUnwindsPoisonsTheLock) {
    Poisonable<int> counter(0);
    try {
        auto guard = counter.lock();
        ASSERT_TRUE(guard.has_value());
        **guard = 5;
        // The guard is destroyed while this exception unwinds the block, and that is what sets the
        // poison; the catch below only lets the test go on.
        throw std::runtime_error("holder failed midway");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(counter.is_poisoned());
    auto again = counter.lock_or_fail("native receiver");
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), "native receiver lock failed");
}

TEST(Poisonable, NormalReleaseKeepsItUsable) {
    Poisonable<int> counter(0);
    { auto guard = counter.lock(); **guard += 1; }
    { auto guard = counter.lock(); **guard += 1; }
    auto guard = counter.lock_or_fail("x");
    ASSERT_TRUE(guard.has_value());
    EXPECT_EQ(**guard, 2);
}

TEST(Poisonable, TryLockTellsBusyFromPoisoned) {
    PoisonableMutex mutex;
    auto held = mutex.lock();
    ASSERT_TRUE(held.has_value());
    std::thread([&] {
        auto attempt = mutex.try_lock();
        ASSERT_FALSE(attempt.has_value());
        EXPECT_EQ(attempt.error(), PoisonableMutex::TryLockError::WouldBlock);
    }).join();
    // Overwriting the result destroys the guard inside it. The mutex is then free, so the next
    // failure can come from the poison alone and not from a busy lock.
    held = std::unexpected(LockPoisoned{});  // release
    mutex.poison();
    auto attempt = mutex.try_lock();
    ASSERT_FALSE(attempt.has_value());
    EXPECT_EQ(attempt.error(), PoisonableMutex::TryLockError::Poisoned);
}

}  // namespace
}  // namespace kestrova
