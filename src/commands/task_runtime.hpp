#pragma once
// The asynchronous task runtime of the commands: a fixed pool of task threads, and beside it a
// fixed pool for blocking work (file reads, folder scans, the picker's wait), so a command that
// blocks never holds up the others for long. Both pools are small and never grow.
//
// Every job given to a pool ends exactly one way: it runs to its end, or its `lost` handler is
// called once instead, with the runtime's reason: "task was cancelled" when the pool stopped
// before the job ran (or was already stopped when it was given), "task failed: {}" when the job
// ended by an exception. A job that has started is never interrupted; stopping waits for it.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kestrova::commands {

inline constexpr std::size_t TASK_RUNTIME_THREADS = 4;
inline constexpr std::size_t BLOCKING_POOL_THREADS = 4;

inline constexpr std::string_view TASK_CANCELLED = "task was cancelled";

using Job = std::function<void()>;
// Called with the reason the job will never complete.
using LostJob = std::function<void(std::string_view reason)>;

class WorkerPool {
public:
    explicit WorkerPool(std::size_t threads);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Queues the job for the next free thread. On a stopped pool `lost` runs at once, on the
    // calling thread.
    void submit(Job job, LostJob lost);
    // Refuses new jobs, calls `lost` for every queued one (on this thread), waits for the
    // running ones and joins the threads. Repeating it does nothing.
    void stop();

private:
    struct Entry {
        Job job;
        LostJob lost;
    };
    void work();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Entry> queue_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

class TaskRuntime {
public:
    TaskRuntime(std::size_t task_threads = TASK_RUNTIME_THREADS,
                std::size_t blocking_threads = BLOCKING_POOL_THREADS);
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
