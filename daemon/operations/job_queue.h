// One thread that runs posted jobs in order. The server hands it the work
// that may take long (hook calls, password checks), so that its own polling
// thread never waits for them.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

namespace webcfgd {

// A job: the callable moved to the heap, and one function that runs it or
// deletes it. std::function would carry a manager for each kind of job
// (copy, type, address, delete), several hundred bytes of device code for
// jobs that are only ever moved, run once and dropped.
class Job {
public:
    template <typename Work, typename = std::enable_if_t<!std::is_same_v<std::decay_t<Work>, Job>>>
    Job(Work &&work)  // NOLINT: converts like std::function
        : work_(new std::decay_t<Work>(std::forward<Work>(work))), act_(&act<std::decay_t<Work>>) {}
    Job(Job &&other) noexcept : work_(std::exchange(other.work_, nullptr)), act_(other.act_) {}
    Job &operator=(Job &&other) noexcept {
        std::swap(work_, other.work_);
        std::swap(act_, other.act_);
        return *this;
    }
    Job(const Job &) = delete;
    Job &operator=(const Job &) = delete;
    ~Job() {
        if (work_) act_(work_, false);
    }

    void operator()() { act_(work_, true); }

private:
    template <typename Work>
    static void act(void *work, bool run) {
        if (run) (*static_cast<Work *>(work))();
        else delete static_cast<Work *>(work);
    }

    void *work_;
    void (*act_)(void *, bool);
};

class JobQueue {
public:
    JobQueue() = default;
    JobQueue(const JobQueue &) = delete;
    JobQueue &operator=(const JobQueue &) = delete;
    ~JobQueue() { stop(); }

    void start();
    // Once stopping, a job runs at once on the caller's thread.
    void post(Job job);
    // Ahead of everything queued (behind the job under way).
    void postFirst(Job job);
    // Runs what is queued, then ends the thread.
    void stop();

private:
    void enqueue(Job job, bool first);

    std::mutex lock_;
    std::condition_variable posted_;
    std::deque<Job> jobs_;
    bool running_ = false;
    std::thread thread_;
};

}  // namespace webcfgd
