/* The file sender run on a session's worker thread: the optional stream
 * prefix, then the byte range with sendfile() on the non-blocking client
 * socket, waking on a stop request; then the one end-of-stream callback. */
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include "stream_service.h"

namespace dlna {
namespace {

constexpr size_t kChunk = 4 * 1024 * 1024;
// A client that takes nothing for this long has gone away.
constexpr int kStallMs = 30000;

enum class Wait { Ready, Stop, Gone };

// Waits until the socket can take more, a stop is asked, or the client is gone.
Wait wait_writable(const Session& s, int sock)
{
    pollfd fds[2] = {{sock, POLLOUT, 0}, {s.wakeFd, POLLIN, 0}};
    int waited = 0;
    while (waited < kStallMs) {
        if (s.stopRequested) return Wait::Stop;
        int n = poll(fds, 2, 1000);
        if (n < 0 && errno != EINTR) return Wait::Gone;
        if (n <= 0) {
            waited += 1000;
            continue;
        }
        if (fds[1].revents & POLLIN) return Wait::Stop;
        if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return Wait::Gone;
        if (fds[0].revents & POLLOUT) return Wait::Ready;
    }
    return Wait::Gone;
}

bool send_prefix(Session& s, int sock)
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
        if (n < 0 && errno == EAGAIN && wait_writable(s, sock) == Wait::Ready) continue;
        return false;
    }
    return true;
}

void send_range(Session& s, int sock, int fd)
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
        if (errno != EAGAIN || wait_writable(s, sock) != Wait::Ready) break;
    }
}

}  // namespace

void run_file_session(Session* s)
{
    // A peer that closed must not raise SIGPIPE in the host process.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

    const int sock = s->open.clientSocket;
    int fd = open(s->source.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        int flags = fcntl(sock, F_GETFL);
        if (flags >= 0 && !(flags & O_NONBLOCK)) fcntl(sock, F_SETFL, flags | O_NONBLOCK);
        if (s->begin <= s->end && send_prefix(*s, sock)) send_range(*s, sock, fd);
        if (flags >= 0 && !(flags & O_NONBLOCK)) fcntl(sock, F_SETFL, flags);
        close(fd);
    } else {
        aal_log("DlnaSessionStart(): cannot open %s\n", s->source.path.c_str());
    }
    // Drop a SIGPIPE left pending by this thread's sends before it ends.
    timespec zero{0, 0};
    while (sigtimedwait(&pipe, nullptr, &zero) > 0) {}

    DlnaEndOfStreamCallback cb = s->service->settings.endOfStreamCallback;
    void* ctx = s->open.appCtx;
    s->active = false;
    // Nothing of the session is touched after this: it may be closed from the callback.
    if (cb) cb(ctx, DLNA_EOS_END);
}

}  // namespace dlna
