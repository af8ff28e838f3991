/* The streaming service's worker pool: threads kept between sessions, so a
 * started session costs a hand-over instead of a new thread, and the run of
 * one session on a worker up to its one end-of-stream callback. */
#include <csignal>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "stream_record.h"
#include "stream_service.h"

namespace dlna {
namespace {

constexpr auto kIdleEnd = std::chrono::seconds(30);

// The session this worker is running, and whether it was closed from its own
// end-of-stream callback (then the worker touches it no more).
thread_local Session* t_current = nullptr;
thread_local bool t_released = false;

void set_wake_fd(Session* s, RunState state, int fd)
{
    std::lock_guard<std::mutex> lock(s->runMutex);
    s->state = state;
    s->wakeFd = fd;
}

void run_one(Session* s, int wakeFd)
{
    set_wake_fd(s, RunState::Running, wakeFd);
    if (s->recording) run_record_session(s, wakeFd);
    else if (s->live) run_live_session(s, wakeFd);
    else if (s->hls) run_hls_session(s, wakeFd);
    else if (s->transcoder) run_transcode_session(s, wakeFd);
    else run_file_session(s, wakeFd);
    end_of_run(s);
}

}  // namespace

// The one end-of-stream callback of a run, then Done for the closer.
void end_of_run(Session* s)
{
    DlnaEndOfStreamCallback cb = s->service->settings.endOfStreamCallback;
    void* ctx = s->open.appCtx;
    set_wake_fd(s, RunState::Running, -1);
    s->active = false;
    t_current = s;
    t_released = false;
    if (cb) cb(ctx, DLNA_EOS_END);
    t_current = nullptr;
    if (t_released) return;
    std::lock_guard<std::mutex> lock(s->runMutex);
    s->state = RunState::Done;
    s->runDone.notify_all();  // under the lock: the waiter may free s once it has it
}

void end_on_caller(Session* s)
{
    s->startTime = std::chrono::steady_clock::now();
    s->active = true;
    s->started = true;
    end_of_run(s);
}

bool in_own_callback(Session* s) { return s && t_current == s; }

void released_in_own_callback() { t_released = true; }

bool WorkerPool::run(Session* s)
{
    std::lock_guard<std::mutex> lock(m_);
    if (quitting_) return false;
    queue_.push_back(s);
    if (waiting_ >= static_cast<int>(queue_.size())) {
        wake_.notify_one();
        return true;
    }
    int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd >= 0) {
        try {
            std::thread(&WorkerPool::work, this, fd).detach();
            live_++;
            return true;
        } catch (...) {
            close(fd);
        }
    }
    queue_.pop_back();
    return false;
}

void WorkerPool::work(int wakeFd)
{
    // A peer that closed must not raise SIGPIPE in the host process.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    std::unique_lock<std::mutex> lock(m_);
    for (;;) {
        waiting_++;
        wake_.wait_for(lock, kIdleEnd, [this] { return !queue_.empty() || quitting_; });
        waiting_--;
        if (queue_.empty()) break;  // idle for long, or the service ends
        Session* s = queue_.front();
        queue_.pop_front();
        lock.unlock();
        run_one(s, wakeFd);
        lock.lock();
    }
    close(wakeFd);
    live_--;
    ended_.notify_all();
}

void WorkerPool::shutdown()
{
    std::unique_lock<std::mutex> lock(m_);
    quitting_ = true;
    wake_.notify_all();
    ended_.wait(lock, [this] { return live_ == 0; });
}

}  // namespace dlna
