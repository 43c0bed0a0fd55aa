/*
 * Callers queue jobs under one mutex, and a single thread, started by the first post, takes them
 * from the front and runs each with the mutex released.
 */
#include "commands/serial_worker.hpp"

#include <utility>

namespace kestrova::commands {

void SerialWorker::post(std::function<void()> job) {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    jobs_.push_back(std::move(job));
    // Checked under the lock, so two simultaneous first posts cannot both start a thread.
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    wake_.notify_one();
}

void SerialWorker::stop() {
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        dropped.swap(jobs_);
        wake_.notify_one();
    }
    // Released outside the lock: a dropped resolver may answer on being destroyed.
    dropped.clear();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void SerialWorker::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        if (stopping_) return;
        std::function<void()> job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        job();
        // Destroys the job's captures while unlocked: a destructor that posts again would
        // otherwise lock the mutex this thread holds.
        job = nullptr;
        lock.lock();
    }
}

}  // namespace kestrova::commands
