#include "commands/task_runtime.hpp"

#include <exception>

#include <fmt/format.h>

namespace kestrova::commands {

WorkerPool::WorkerPool(PoolSize size) : size_(size) {
    const std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < size_.kept; ++i) start_thread();
}

WorkerPool::~WorkerPool() { stop(); }

void WorkerPool::start_thread() {
    const auto self = threads_.emplace(threads_.end());
    // The thread's first step takes the mutex, so it finds its own entry filled in.
    *self = std::thread([this, self] { work(self); });
}

void WorkerPool::submit(Job job, LostJob lost) {
    join_retired();
    {
        const std::lock_guard lock(mutex_);
        if (!stopping_) {
            queue_.push_back(Entry{std::move(job), std::move(lost)});
            // Each idle thread takes one queued job; a job beyond them gets a thread of its own.
            if (queue_.size() > idle_ && threads_.size() < size_.most) start_thread();
            wake_.notify_one();
            return;
        }
    }
    if (lost) lost(TASK_CANCELLED);
}

void WorkerPool::stop() {
    std::deque<Entry> dropped;
    Threads threads;
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
        dropped.swap(queue_);
        threads.swap(threads_);  // no thread leaves the list once stopping is set
        wake_.notify_all();
    }
    for (Entry& entry : dropped) {
        if (entry.lost) entry.lost(TASK_CANCELLED);
    }
    for (std::thread& thread : threads) {
        if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
    }
    join_retired();
}

std::size_t WorkerPool::threads() {
    const std::lock_guard lock(mutex_);
    return threads_.size();
}

void WorkerPool::join_retired() {
    std::vector<std::thread> retired;
    {
        const std::lock_guard lock(mutex_);
        retired.swap(retired_);
    }
    for (std::thread& thread : retired) thread.join();  // each has left its loop already
}

void WorkerPool::work(Threads::iterator self) {
    for (;;) {
        Entry entry;
        {
            std::unique_lock lock(mutex_);
            ++idle_;
            const bool woken = wake_.wait_for(lock, size_.idle_time, [this] { return stopping_ || !queue_.empty(); });
            --idle_;
            if (stopping_ && queue_.empty()) return;
            if (!woken) {
                if (threads_.size() <= size_.kept) continue;
                retired_.push_back(std::move(*self));
                threads_.erase(self);
                return;
            }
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

TaskRuntime::TaskRuntime(std::size_t task_threads, PoolSize blocking)
    : blocking_(blocking), tasks_(task_threads) {}

TaskRuntime::~TaskRuntime() { stop(); }

void TaskRuntime::stop() {
    tasks_.stop();
    blocking_.stop();
}

}  // namespace kestrova::commands
