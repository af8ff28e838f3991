/* The file sender run on a session's worker thread: the optional stream
 * prefix, then the byte range with sendfile() on the non-blocking client
 * socket, waking on a stop request; the caller's thread sends first what the
 * socket takes at once: a small range whole, of a larger one the first chunk. */
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include "stream_service.h"
#include "vthread_internal.h"

namespace dlna {
namespace {

constexpr size_t kChunk = 4 * 1024 * 1024;
// Ranges up to this size are tried whole on the caller's thread; of a larger
// one the first chunk is sent there, so the socket is full while the worker wakes.
constexpr size_t kSendNowMax = 1024 * 1024;
// A client that takes nothing for this long has gone away.
constexpr int kStallMs = 30000;

}  // namespace

// Waits until the socket can take more, a stop is asked, or the client is gone.
// The worker's eventfd may carry a late stop of an earlier session: the stop
// flag decides.
Wait wait_writable(const Session& s, int sock, int wakeFd)
{
    pollfd fds[2] = {{sock, POLLOUT, 0}, {wakeFd, POLLIN, 0}};
    int waited = 0;
    while (waited < kStallMs) {
        if (s.stopRequested) return Wait::Stop;
        int n = poll(fds, 2, 1000);
        if (n < 0 && errno != EINTR) return Wait::Gone;
        if (n <= 0) {
            waited += 1000;
            continue;
        }
        if (fds[1].revents & POLLIN) {
            uint64_t count;
            ssize_t r = read(wakeFd, &count, sizeof count);
            (void)r;
            if (s.stopRequested) return Wait::Stop;
            continue;
        }
        if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return Wait::Gone;
        if (fds[0].revents & POLLOUT) return Wait::Ready;
    }
    return Wait::Gone;
}

bool send_prefix(Session& s, int sock, int wakeFd)
{
    size_t len = s.open.prefixLength;
    if (!s.open.streamPrefix || len == 0) return true;
    if (len > DLNA_STREAM_PREFIX_MAX) len = DLNA_STREAM_PREFIX_MAX;
    size_t done = 0;
    while (done < len) {
        ssize_t n = send(sock, s.open.prefixBytes + done, len - done, MSG_NOSIGNAL | MSG_MORE);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN && wait_writable(s, sock, wakeFd) == Wait::Ready) continue;
        return false;
    }
    return true;
}

void drop_pending_sigpipe()
{
    // The worker blocks SIGPIPE; one left pending by a failed send is taken here.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    timespec zero{0, 0};
    while (sigtimedwait(&pipe, nullptr, &zero) > 0) {}
}

namespace {

// True when the whole range went out.
bool send_range(Session& s, int sock, int fd, int wakeFd)
{
    off_t off = s.begin;
    int64_t left = s.end - s.begin + 1;
    while (left > 0 && !s.stopRequested) {
        size_t want = left > static_cast<int64_t>(kChunk) ? kChunk : static_cast<size_t>(left);
        ssize_t n = sendfile(sock, fd, &off, want);
        if (n > 0) {
            left -= n;
            s.bytesSent += static_cast<uint64_t>(n);
            continue;
        }
        if (n == 0) break;  // the file became shorter
        if (errno == EINTR) continue;
        if (errno != EAGAIN || wait_writable(s, sock, wakeFd) != Wait::Ready) break;
    }
    return left <= 0;
}

}  // namespace

bool send_range_now(Session& s)
{
    const int sock = s.open.clientSocket;
    if (s.stopRequested || s.open.streamPrefix || s.fileFd < 0 || sock <= 0) return false;
    // The caller's thread may take SIGPIPE from a peer that closed: blocked for
    // the send, unless the thread keeps it blocked anyway (the server's own).
    const bool own_mask = !vthread_detail::own_thread();
    sigset_t pipe, before;
    if (own_mask) {
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, &before);
    }
    // The server accepts its connections non-blocking; another caller's socket
    // is switched for the send and back.
    int flags = fcntl(sock, F_GETFL);
    const bool toggle = flags >= 0 && !(flags & O_NONBLOCK);
    if (toggle) fcntl(sock, F_SETFL, flags | O_NONBLOCK);
    off_t off = s.begin;
    int64_t left = s.end - s.begin + 1;
    int64_t budget = left <= static_cast<int64_t>(kSendNowMax) ? left : static_cast<int64_t>(kChunk);
    bool failed = false;
    while (left > 0 && budget > 0) {
        ssize_t n = sendfile(sock, s.fileFd, &off, static_cast<size_t>(left < budget ? left : budget));
        if (n > 0) {
            left -= n;
            budget -= n;
            s.bytesSent += static_cast<uint64_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            failed = n == 0 || errno != EAGAIN;  // shorter file or a gone peer: the worker ends it
            break;
        }
    }
    if (toggle) fcntl(sock, F_SETFL, flags);
    if (failed) drop_pending_sigpipe();
    if (own_mask) pthread_sigmask(SIG_SETMASK, &before, nullptr);
    s.begin = off;
    return left <= 0;
}

void run_file_session(Session* s, int wakeFd)
{
    const int sock = s->open.clientSocket;
    if (s->stopRequested) return;  // stopped before a worker took it
    const int fd = s->fileFd;  // the session's own: offsets are given to sendfile
    int flags = fcntl(sock, F_GETFL);
    if (flags >= 0 && !(flags & O_NONBLOCK)) fcntl(sock, F_SETFL, flags | O_NONBLOCK);
    bool whole = s->begin > s->end ||
                 (send_prefix(*s, sock, wakeFd) && send_range(*s, sock, fd, wakeFd));
    if (flags >= 0 && !(flags & O_NONBLOCK)) fcntl(sock, F_SETFL, flags);
    if (!whole) drop_pending_sigpipe();
}

}  // namespace dlna
