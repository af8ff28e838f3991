// The content-listener loop: a poll thread that calls the accept handler of a
// registered listening socket when a connection waits on it. Registrations
// can be withdrawn, so a stop or a link change leaves no stale listener.
#include "upnp_internal.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>

namespace vupnp {

VUPnPConnection* ConnectionLoop::add(int socket, int flags, VUPnPAcceptHandler h, void* user,
                                     int ifIndex) {
    if (socket < 0 || !h) return nullptr;
    auto* c = new VUPnPConnection{this, h, user, ifIndex, socket, flags};
    {
        std::lock_guard<std::mutex> lk(m_);
        list_.push_back(c);
    }
    wake();
    return c;
}

int ConnectionLoop::remove(VUPnPConnection* c, bool closeSocket) {
    uint64_t generation;
    bool waitForPoll;
    {
        std::unique_lock<std::mutex> lk(m_);
        auto it = std::find(list_.begin(), list_.end(), c);
        if (!c || it == list_.end()) return -1;
        list_.erase(it);
        generation = ++generation_;
        // A handler of this registration may be running: wait for it, unless
        // the handler itself is withdrawing its registration.
        waitForPoll = polling_ && std::this_thread::get_id() != threadId_;
        if (waitForPoll) cv_.wait(lk, [&] { return running_ != c; });
    }
    wake();
    if (waitForPoll) {
        // A poll still holding the socket would keep it listening after close.
        std::unique_lock<std::mutex> lk(m_);
        cv_.wait(lk, [&] { return polled_ >= generation || stop_; });
    }
    if (closeSocket) close(c->socket);
    delete c;
    return 0;
}

void ConnectionLoop::start() {
    std::lock_guard<std::mutex> lk(m_);
    if (polling_) return;
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    stop_ = false;
    polling_ = true;
    thread_ = std::thread([this] { run(); });
}

void ConnectionLoop::stop() {
    {
        std::lock_guard<std::mutex> lk(m_);
        if (!polling_) return;
        stop_ = true;
        cv_.notify_all();
    }
    wake();
    thread_.join();
    std::lock_guard<std::mutex> lk(m_);
    polling_ = false;
    close(wakeFd_);
    wakeFd_ = -1;
    threadId_ = std::thread::id();
}

void ConnectionLoop::discard() {
    std::lock_guard<std::mutex> lk(m_);
    if (polling_) return;
    for (VUPnPConnection* c : list_) delete c;
    list_.clear();
}

void ConnectionLoop::wake() {
    std::lock_guard<std::mutex> lk(m_);
    if (wakeFd_ >= 0) {
        uint64_t one = 1;
        ssize_t n = write(wakeFd_, &one, sizeof one);
        (void)n;
    }
}

void ConnectionLoop::run() {
    {
        std::lock_guard<std::mutex> lk(m_);
        threadId_ = std::this_thread::get_id();
    }
    std::vector<VUPnPConnection*> broken;  // sockets closed under us: not polled
    for (;;) {
        std::vector<pollfd> fds;
        std::vector<VUPnPConnection*> conns;
        {
            std::lock_guard<std::mutex> lk(m_);
            if (stop_) return;
            polled_ = generation_;
            cv_.notify_all();
            fds.push_back({wakeFd_, POLLIN, 0});
            std::erase_if(broken, [&](VUPnPConnection* c) {
                return std::find(list_.begin(), list_.end(), c) == list_.end();
            });
            for (VUPnPConnection* c : list_) {
                if (std::find(broken.begin(), broken.end(), c) != broken.end()) continue;
                fds.push_back({c->socket, POLLIN, 0});
                conns.push_back(c);
            }
        }
        if (poll(fds.data(), fds.size(), -1) < 0) continue;
        if (fds[0].revents & POLLIN) {
            uint64_t n;
            ssize_t r = read(wakeFd_, &n, sizeof n);
            (void)r;
            continue;  // the list may have changed: poll again on the new one
        }
        for (size_t i = 1; i < fds.size(); ++i) {
            if (!fds[i].revents) continue;
            VUPnPConnection* c = conns[i - 1];
            std::unique_lock<std::mutex> lk(m_);
            if (stop_) return;
            if (std::find(list_.begin(), list_.end(), c) == list_.end()) continue;
            if (fds[i].revents & (POLLNVAL | POLLERR)) {
                broken.push_back(c);
                continue;
            }
            running_ = c;
            lk.unlock();
            // Re-check: the registration may be a new one at the same address.
            pollfd again{c->socket, POLLIN, 0};
            if (poll(&again, 1, 0) == 1 && (again.revents & POLLIN)) c->handler(c, c->userData);
            lk.lock();
            running_ = nullptr;
            cv_.notify_all();
        }
    }
}

}  // namespace vupnp

using namespace vupnp;

extern "C" VUPnPConnection* VUPnP_AddConnection(int socket, int flags, VUPnPAcceptHandler handler,
                                                void* userData, int interfaceIndex) {
    return stack().connections.add(socket, flags, handler, userData, interfaceIndex);
}

extern "C" int VUPnP_RemoveConnection(VUPnPConnection* connection, int closeSocket) {
    return stack().connections.remove(connection, closeSocket != 0);
}
