// One thread that runs posted jobs in order. The server hands it the work
// that may take long (hook calls, password checks), so that its own polling
// thread never waits for them.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace webcfgd {

class JobQueue {
public:
    JobQueue() = default;
    JobQueue(const JobQueue &) = delete;
    JobQueue &operator=(const JobQueue &) = delete;
    ~JobQueue() { stop(); }

    void start();
    // Once stopping, a job runs at once on the caller's thread.
    void post(std::function<void()> job);
    // Ahead of everything queued (behind the job under way).
    void postFirst(std::function<void()> job);
    // Runs what is queued, then ends the thread.
    void stop();

private:
    void enqueue(std::function<void()> job, bool first);

    std::mutex lock_;
    std::condition_variable posted_;
    std::deque<std::function<void()>> jobs_;
    bool running_ = false;
    std::thread thread_;
};

}  // namespace webcfgd
