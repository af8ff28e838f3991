// Threads, mutexes and manual-reset events of the platform layer, on POSIX
// threads. Handles are heap objects; the server only sees opaque pointers. A
// thread whose entry returned waits a moment for the next one.
#include "vthread.h"
#include "vthread_internal.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <vector>

struct vthread_s {
    pthread_t id;
};
struct vthread_mutex_s {
    pthread_mutex_t m;
};
struct vthread_event_s {
    pthread_mutex_t m;
    pthread_cond_t cv;  // uses CLOCK_MONOTONIC for timed waits
    bool set;
};

namespace {

struct StartArgs {
    vthread_entry_t entry;
    void* arg;
    vthread_s* self;
};

thread_local bool t_own = false;  // started by vthread_create, SIGPIPE blocked

// The server's threads write to peers that may close at any time: their sends
// say MSG_NOSIGNAL, but sendfile() cannot, so SIGPIPE stays blocked on them
// (a sender that fails takes the pending one).
void block_sigpipe() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    t_own = pthread_sigmask(SIG_BLOCK, &pipe, nullptr) == 0;
}

// A content connection is a thread of its own: a thread that waits a moment for
// the next entry turns a new connection's thread start and end (clone, the stack's
// page faults, the exit's TLB shootdown: a third of a short connection's server
// time) into a hand-over.
constexpr auto kIdleFor = std::chrono::seconds(1);
constexpr size_t kMostIdle = 32;

struct Idle {
    pthread_t id = pthread_self();
    std::condition_variable cv;
    StartArgs work{};
    bool given = false;
};
struct IdleThreads {
    std::mutex m;
    std::vector<Idle*> waiting;  // each on its own thread's stack, listed under m
};
IdleThreads& idle() {
    static auto* threads = new IdleThreads;  // never destroyed: waiting threads outlive statics
    return *threads;
}

bool hand_to_idle(const StartArgs& work) {
    IdleThreads& all = idle();
    std::lock_guard<std::mutex> lk(all.m);
    if (all.waiting.empty()) return false;
    Idle* t = all.waiting.back();
    all.waiting.pop_back();
    work.self->id = t->id;
    t->work = work;
    t->given = true;
    t->cv.notify_one();
    return true;
}

// False when no entry came in time: the thread ends.
bool wait_for_work(StartArgs* next) {
    IdleThreads& all = idle();
    Idle me;
    std::unique_lock<std::mutex> lk(all.m);
    if (all.waiting.size() >= kMostIdle) return false;
    all.waiting.push_back(&me);
    if (!me.cv.wait_for(lk, kIdleFor, [&] { return me.given; })) {
        all.waiting.erase(std::find(all.waiting.begin(), all.waiting.end(), &me));
        return false;
    }
    *next = me.work;
    return true;
}

void* trampoline(void* p) {
    block_sigpipe();
    StartArgs args = *static_cast<StartArgs*>(p);
    delete static_cast<StartArgs*>(p);
    do {
        args.entry(args.arg);
        delete args.self;
        vthread_detail::entry_ended();
    } while (wait_for_work(&args));
    return nullptr;
}

timespec deadline_after(uint32_t ms) {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    ts.tv_sec += ms / 1000;
    ts.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_sec++;
        ts.tv_nsec -= 1000000000L;
    }
    return ts;
}

}  // namespace

bool vthread_detail::own_thread() { return t_own; }

extern "C" vthread_t vthread_create(vthread_entry_t entry, void* arg) {
    if (!entry) return nullptr;
    auto* self = new (std::nothrow) vthread_s;
    if (!self) return nullptr;
    if (hand_to_idle(StartArgs{entry, arg, self})) return self;
    auto* args = new (std::nothrow) StartArgs{entry, arg, self};
    if (!args) {
        delete self;
        return nullptr;
    }
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    // The handle stays valid until the thread ends; it is only an identity.
    int rc = pthread_create(&self->id, &attr, trampoline, args);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete self;
        delete args;
        return nullptr;
    }
    return self;
}

extern "C" vthread_mutex_t vthread_mutex_create(void) {
    auto* mx = new (std::nothrow) vthread_mutex_s;
    if (!mx) return nullptr;
    if (pthread_mutex_init(&mx->m, nullptr) != 0) {
        delete mx;
        return nullptr;
    }
    return mx;
}

extern "C" int vthread_mutex_lock(vthread_mutex_t mutex) {
    return mutex ? pthread_mutex_lock(&mutex->m) : EINVAL;
}

extern "C" int vthread_mutex_unlock(vthread_mutex_t mutex) {
    return mutex ? pthread_mutex_unlock(&mutex->m) : EINVAL;
}

extern "C" void vthread_mutex_destroy(vthread_mutex_t mutex) {
    if (!mutex) return;
    pthread_mutex_destroy(&mutex->m);
    delete mutex;
}

extern "C" vthread_event_t vthread_CreateEvent(void) {
    auto* ev = new (std::nothrow) vthread_event_s;
    if (!ev) return nullptr;
    pthread_condattr_t ca;
    pthread_condattr_init(&ca);
    pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
    bool ok = pthread_mutex_init(&ev->m, nullptr) == 0;
    if (ok && pthread_cond_init(&ev->cv, &ca) != 0) {
        pthread_mutex_destroy(&ev->m);
        ok = false;
    }
    pthread_condattr_destroy(&ca);
    if (!ok) {
        delete ev;
        return nullptr;
    }
    ev->set = false;
    return ev;
}

extern "C" int vthread_SetEvent(vthread_event_t event) {
    if (!event) return -1;
    pthread_mutex_lock(&event->m);
    event->set = true;
    pthread_cond_broadcast(&event->cv);
    pthread_mutex_unlock(&event->m);
    return 0;
}

extern "C" int vthread_ResetEvent(vthread_event_t event) {
    if (!event) return -1;
    pthread_mutex_lock(&event->m);
    event->set = false;
    pthread_mutex_unlock(&event->m);
    return 0;
}

extern "C" int vthread_WaitForEventCond(vthread_event_t event, uint32_t timeoutMs,
                                        uint8_t resetAfter) {
    if (!event) return -1;
    timespec until = deadline_after(timeoutMs);
    int result = 0;
    pthread_mutex_lock(&event->m);
    while (!event->set) {
        if (timeoutMs == 0) {
            pthread_cond_wait(&event->cv, &event->m);
        } else if (pthread_cond_timedwait(&event->cv, &event->m, &until) == ETIMEDOUT) {
            result = event->set ? 0 : 1;
            break;
        }
    }
    if (result == 0 && resetAfter) event->set = false;
    pthread_mutex_unlock(&event->m);
    return result;
}

extern "C" void vthread_DestroyEvent(vthread_event_t event) {
    if (!event) return;
    pthread_cond_destroy(&event->cv);
    pthread_mutex_destroy(&event->m);
    delete event;
}
