#include "commands/task_runtime.hpp"

#include <exception>

#include <fmt/format.h>

namespace kestrova::commands {

WorkerPool::WorkerPool(std::size_t threads) {
    threads_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

WorkerPool::~WorkerPool() { stop(); }

void WorkerPool::submit(Job job, LostJob lost) {
    {
        std::lock_guard lock(mutex_);
        if (!stopping_) {
            queue_.push_back(Entry{std::move(job), std::move(lost)});
            wake_.notify_one();
            return;
        }
    }
    if (lost) lost(TASK_CANCELLED);
}

void WorkerPool::stop() {
    std::deque<Entry> dropped;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        dropped.swap(queue_);
        wake_.notify_all();
    }
    for (Entry& entry : dropped) {
        if (entry.lost) entry.lost(TASK_CANCELLED);
    }
    for (std::thread& thread : threads_) {
        if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
    }
}

void WorkerPool::work() {
    for (;;) {
        Entry entry;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (queue_.empty()) return;
            entry = std::move(queue_.front());
            queue_.pop_front();
        }
        // The pool's thread is the boundary no exception of a job may cross.
        try {
            entry.job();
        } catch (const std::exception& error) {
            if (entry.lost) entry.lost(fmt::format("task failed: {}", error.what()));
        } catch (...) {
            if (entry.lost) entry.lost("task failed: unknown exception");
        }
    }
}

TaskRuntime::TaskRuntime(std::size_t task_threads, std::size_t blocking_threads)
    : blocking_(blocking_threads), tasks_(task_threads) {}

TaskRuntime::~TaskRuntime() { stop(); }

void TaskRuntime::stop() {
    tasks_.stop();
    blocking_.stop();
}

}  // namespace kestrova::commands
