// The blocking pool grows while its jobs block, up to its bound, and shrinks again when idle.

#include "commands/task_runtime.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace kestrova::commands {
namespace {

using namespace std::chrono_literals;

// Counts what has passed; jobs held at it wait until it opens.
struct Latch {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    // Counts the jobs that have reached hold(). It does not go down on release, so a test can wait
    // for an exact number without missing it.
    int held = 0;
    int done = 0;

    // The count is raised and announced under the mutex before the job blocks, so a test that sees
    // held == 6 knows that six threads are occupied. The predicate also lets a job through at once
    // if the latch is already open.
    void hold() {
        std::unique_lock lock(mutex);
        ++held;
        changed.notify_all();
        changed.wait(lock, [&] { return open; });
    }
    void finish() {
        const std::lock_guard lock(mutex);
        ++done;
        changed.notify_all();
    }
    void release() {
        const std::lock_guard lock(mutex);
        open = true;
        changed.notify_all();
    }
    // The predicate runs with the mutex held, so it may read the counters directly. After 10
    // seconds it gives false, so a pool that hangs fails the test instead of blocking it here.
    template <class Predicate>
    bool wait(Predicate predicate) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 10s, [&] { return predicate(*this); });
    }
};

// For conditions that nothing announces, such as the pool's thread count. It asks every 10 ms and
// once more after the deadline, so a change during the last sleep still counts.
bool eventually(const auto& predicate) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (predicate()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return predicate();
}

TEST(BlockingPool, LongBlockedJobsDoNotStarveAShortOneAndIdleThreadsEnd) {
    // The three values are the threads kept when idle, the upper bound and how long a spare thread
    // stays idle before it ends.
    WorkerPool pool(PoolSize{0, 16, 200ms});
    Latch latch;
    for (int i = 0; i < 6; ++i) pool.submit([&] { latch.hold(); }, {});
    ASSERT_TRUE(latch.wait([](Latch& l) { return l.held == 6; }));
    pool.submit([&] { latch.finish(); }, {});
    EXPECT_TRUE(latch.wait([](Latch& l) { return l.done == 1; }));
    // Six threads are held at the latch, so the short job needed a seventh.
    EXPECT_GE(pool.threads(), 7u);

    latch.release();
    EXPECT_TRUE(eventually([&] { return pool.threads() == 0; }));
    // A pool that shrank to nothing grows again for the next job.
    pool.submit([&] { latch.finish(); }, {});
    EXPECT_TRUE(latch.wait([](Latch& l) { return l.done == 2; }));
}

TEST(BlockingPool, PastItsBoundJobsWaitTheirTurnAndKeptThreadsStay) {
    WorkerPool pool(PoolSize{1, 2, 50ms});
    EXPECT_EQ(pool.threads(), 1u);
    Latch latch;
    for (int i = 0; i < 2; ++i) pool.submit([&] { latch.hold(); }, {});
    pool.submit([&] { latch.finish(); }, {});
    ASSERT_TRUE(latch.wait([](Latch& l) { return l.held == 2; }));
    // Gives the third job time to start if the pool wrongly went past its bound of 2. It must
    // still be queued, with done at 0.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(pool.threads(), 2u);
    EXPECT_EQ(latch.done, 0);

    latch.release();
    EXPECT_TRUE(latch.wait([](Latch& l) { return l.done == 1; }));
    EXPECT_TRUE(eventually([&] { return pool.threads() == 1; }));
    // Three times the idle period of 50 ms: long enough for the last thread to end if it were not
    // one of the kept ones.
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(pool.threads(), 1u);
}

TEST(BlockingPool, StoppingLosesQueuedJobsAndWaitsForRunningOnes) {
    WorkerPool pool(PoolSize{0, 1, 50ms});
    Latch latch;
    std::string lost;
    bool ran = false;
    // With a bound of one thread this job occupies the whole pool, so the next one can only queue.
    pool.submit([&] { latch.hold(); ran = true; }, {});
    pool.submit([] {}, [&](std::string_view reason) { lost = reason; });
    ASSERT_TRUE(latch.wait([](Latch& l) { return l.held == 1; }));
    // stop() waits for the running job, and that job waits for the latch, so another thread has to
    // open it. The pause lets stop() begin first, while the second job is still queued.
    std::thread opener([&] {
        std::this_thread::sleep_for(100ms);
        latch.release();
    });
    pool.stop();
    opener.join();
    EXPECT_TRUE(ran);
    EXPECT_EQ(lost, TASK_CANCELLED);
    EXPECT_EQ(pool.threads(), 0u);
    std::string after;
    // A stopped pool takes no job. It reports the loss through the second callback before submit()
    // returns, so the text can be checked directly.
    pool.submit([] {}, [&](std::string_view reason) { after = reason; });
    EXPECT_EQ(after, TASK_CANCELLED);
}

}  // namespace
}  // namespace kestrova::commands
