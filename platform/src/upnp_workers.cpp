// Worker threads of the UPnP stack: action handlers and link-change callbacks
// run here, several at once, so a slow handler never stalls the GLib loop.
#include "upnp_internal.h"

namespace vupnp {

// Jobs queue under m_, and the threads in run() take them in order, each running its job with the
// lock released. submit grows the pool up to max_ and refuses a job unless the pool is running.
// drain and stop wait until the queue is empty and busy_ is zero, so a job that calls either would
// wait for itself. After stop has finished, start can be called again.
void WorkerPool::start(size_t minThreads, size_t maxThreads) {
    std::lock_guard<std::mutex> lk(m_);
    if (running_) return;
    running_ = true;
    stopping_ = false;
    max_ = maxThreads;
    for (size_t i = 0; i < minThreads; ++i) threads_.emplace_back([this] { run(); });
}

bool WorkerPool::submit(std::function<void()> job) {
    std::lock_guard<std::mutex> lk(m_);
    if (!running_ || stopping_) return false;
    jobs_.push_back(std::move(job));
    // A notified thread still counts in waiting_ until it regains the lock, so the queue length is
    // compared: one waiting thread and two queued jobs start another thread.
    if (waiting_ < jobs_.size() && threads_.size() < max_) threads_.emplace_back([this] { run(); });
    cv_.notify_one();
    return true;
}

void WorkerPool::drain() {
    std::unique_lock<std::mutex> lk(m_);
    idle_.wait(lk, [this] { return jobs_.empty() && busy_ == 0; });
}

void WorkerPool::stop() {
    std::vector<std::thread> threads;
    {
        std::unique_lock<std::mutex> lk(m_);
        if (!running_) return;
        idle_.wait(lk, [this] { return jobs_.empty() && busy_ == 0; });
        stopping_ = true;
        threads.swap(threads_);
    }
    cv_.notify_all();
    // Joined without m_, which each thread needs to leave its wait.
    for (auto& t : threads) t.join();
    std::lock_guard<std::mutex> lk(m_);
    running_ = false;
    stopping_ = false;
}

void WorkerPool::run() {
    std::unique_lock<std::mutex> lk(m_);
    for (;;) {
        ++waiting_;
        cv_.wait(lk, [this] { return stopping_ || !jobs_.empty(); });
        --waiting_;
        if (jobs_.empty()) return;  // stopping
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        ++busy_;
        lk.unlock();
        job();
        lk.lock();
        --busy_;
        if (jobs_.empty() && busy_ == 0) idle_.notify_all();
    }
}

}  // namespace vupnp
