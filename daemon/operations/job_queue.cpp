/*
 * Runs posted jobs one at a time on a single thread, or on the caller's own thread while the queue
 * is not running.
 */
#include "daemon/operations/job_queue.h"

namespace webcfgd {

void JobQueue::start() {
    std::lock_guard<std::mutex> hold(lock_);
    if (running_) return;
    running_ = true;
    thread_ = std::thread([this] {
        std::unique_lock<std::mutex> wait(lock_);
        for (;;) {
            posted_.wait(wait, [this] { return !jobs_.empty() || !running_; });
            // Reached with no jobs only after stop(), so those still queued run first.
            if (jobs_.empty()) return;
            Job job = std::move(jobs_.front());
            jobs_.pop_front();
            wait.unlock();
            // Run without the lock, so a job may itself post.
            job();
            wait.lock();
        }
    });
}

void JobQueue::post(Job job) { enqueue(std::move(job), false); }

void JobQueue::postFirst(Job job) { enqueue(std::move(job), true); }

void JobQueue::enqueue(Job job, bool first) {
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (running_) {
            // While both wait, postFirst(A) and then postFirst(B) run B before A.
            if (first) jobs_.push_front(std::move(job));
            else jobs_.push_back(std::move(job));
            posted_.notify_one();
            return;
        }
    }
    job();
}

void JobQueue::stop() {
    {
        std::lock_guard<std::mutex> hold(lock_);
        running_ = false;
    }
    posted_.notify_all();
    if (thread_.joinable()) thread_.join();
}

}  // namespace webcfgd
