#pragma once
// One thread that runs jobs one after another in the order they were posted. The shell runs
// the bodies of the synchronous commands on it, so they keep their order and still answer only
// when done, while its main loop goes on painting and handling events.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace kestrova::commands {

class SerialWorker {
public:
    SerialWorker() = default;
    SerialWorker(const SerialWorker&) = delete;
    SerialWorker& operator=(const SerialWorker&) = delete;
    ~SerialWorker() { stop(); }

    // Queues the job; the thread starts with the first. After stop() the job is dropped
    // unrun (dropping it releases what it holds, a resolver among them).
    void post(std::function<void()> job);

    // Drops the jobs not yet begun, waits for the running one and ends the thread. Idempotent.
    void stop();

private:
    void run();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace kestrova::commands
