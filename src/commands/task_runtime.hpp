#pragma once
// The asynchronous task runtime of the commands: a fixed pool of task threads, and beside it a
// pool for blocking work (file reads, folder scans, the picker's wait, requests that may take
// minutes), so a command that blocks never holds up the others. The blocking pool starts a
// thread whenever a job finds none idle, up to a bound, and a thread idle for a while ends.
//
// Every job given to a pool ends exactly one way: it runs to its end, or its `lost` handler is
// called once instead, with the runtime's reason: "task was cancelled" when the pool stopped
// before the job ran (or was already stopped when it was given), "task failed: {}" when the job
// ended by an exception. A job that has started is never interrupted; stopping waits for it.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kestrova::commands {

inline constexpr std::size_t TASK_RUNTIME_THREADS = 4;
// Enough for every panel's slow work at once (audit pages and their cancels, thumbnails,
// previews); past it jobs wait their turn.
inline constexpr std::size_t BLOCKING_POOL_MOST_THREADS = 64;
inline constexpr std::chrono::milliseconds BLOCKING_POOL_IDLE_TIME{10000};

inline constexpr std::string_view TASK_CANCELLED = "task was cancelled";

using Job = std::function<void()>;
// Called with the reason the job will never complete.
using LostJob = std::function<void(std::string_view reason)>;

// How many threads a pool keeps and may have: `kept` start with it and never end; up to
// `most` in all, started as jobs find no idle thread, each ending after `idle_time` without a job.
struct PoolSize {
    std::size_t kept = 0;
    std::size_t most = 1;
    std::chrono::milliseconds idle_time = BLOCKING_POOL_IDLE_TIME;
};

inline constexpr PoolSize BLOCKING_POOL_SIZE{0, BLOCKING_POOL_MOST_THREADS, BLOCKING_POOL_IDLE_TIME};

class WorkerPool {
public:
    // A fixed pool of `threads`.
    explicit WorkerPool(std::size_t threads) : WorkerPool(PoolSize{threads, threads}) {}
    explicit WorkerPool(PoolSize size);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Queues the job for the next free thread. On a stopped pool `lost` runs at once, on the
    // calling thread.
    void submit(Job job, LostJob lost);
    // Refuses new jobs, calls `lost` for every queued one (on this thread), waits for the
    // running ones and joins the threads. Repeating it does nothing.
    void stop();

    // The threads now running (busy or idle).
    std::size_t threads();

private:
    struct Entry {
        Job job;
        LostJob lost;
    };
    using Threads = std::list<std::thread>;
    void start_thread();  // with the mutex held
    void work(Threads::iterator self);
    void join_retired();

    const PoolSize size_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Entry> queue_;
    bool stopping_ = false;
    std::size_t idle_ = 0;  // threads waiting for a job
    Threads threads_;
    std::vector<std::thread> retired_;  // ended on their own, not joined yet
};

class TaskRuntime {
public:
    TaskRuntime(std::size_t task_threads = TASK_RUNTIME_THREADS, PoolSize blocking = BLOCKING_POOL_SIZE);
    ~TaskRuntime();
    TaskRuntime(const TaskRuntime&) = delete;
    TaskRuntime& operator=(const TaskRuntime&) = delete;

    // A task: runs on a task thread.
    void spawn(Job task, LostJob lost) { tasks_.submit(std::move(task), std::move(lost)); }
    // Blocking work handed over by a task; the task's continuation is the work itself, so no
    // task thread waits for it.
    void spawn_blocking(Job work, LostJob lost) { blocking_.submit(std::move(work), std::move(lost)); }

    // The task threads first (a running task may still hand work to the blocking pool), then
    // the blocking pool.
    void stop();

private:
    WorkerPool blocking_;
    WorkerPool tasks_;
};

}  // namespace kestrova::commands
