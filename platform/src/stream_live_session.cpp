/* Live channel sessions of the streaming service: the session subscribes to
 * the channel's input when it opens and, once started, relays the input's TS
 * packets (only the requested PIDs for SAT>IP) to the client socket on its
 * worker thread until a stop, the client's close or the input's silence. */
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>

#include "stream_live.h"
#include "stream_service.h"

namespace dlna {

// Carries a channel from its resolved plan to the client socket. open_live_session() stores the
// plan and the subscription in the session; after that either run_live_session() relays from them,
// or take_live_subscription() moves the subscription out and clears s->live, after which there is
// nothing left to relay. The relay loop reads a batch, filters it and sends it whole, and waits
// when a batch comes out empty. The helpers give the reason for an ending through End, which the
// closing log line puts into words.
struct LiveRelay {
    live::LivePlan plan;
    std::unique_ptr<live::Subscription> sub;
};

namespace {

// 348 whole packets, 65,424 bytes, so a read fills the buffer without splitting a packet.
constexpr size_t kStage = 64 * 1024 / live::kTsPacket * live::kTsPacket;
constexpr int kStallMs = 30000;  // a client that takes nothing for this long has gone

size_t filter_pids(const std::vector<bool>& pids, uint8_t* data, size_t n)
{
    size_t kept = 0;
    for (size_t at = 0; at < n; at += live::kTsPacket) {
        // The PID has 13 bits, so the table needs all 8192 entries: bytes 0x41 0x00 give PID 256.
        // n must be a multiple of the packet size.
        unsigned pid = ((data[at + 1] & 0x1Fu) << 8) | data[at + 2];
        if (!pids[pid]) continue;
        // Kept packets move only towards the front, so no packet is overwritten before it has been
        // looked at.
        if (kept != at) memmove(data + kept, data + at, live::kTsPacket);
        kept += live::kTsPacket;
    }
    return kept;
}

// A client that shuts down only its sending side (POLLRDHUP) counts as gone too.
bool client_gone(short revents) { return revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL); }

void clear_wake(int fd)
{
    uint64_t v;
    while (read(fd, &v, sizeof v) > 0) {}
}

// Stop also serves run_live_session() as the value for "no other reason yet".
enum class End { Stop, Client, Silence, Stall };

// Waits for packets; false with the reason when the stream ends instead.
bool wait_for_packets(Session* s, live::Subscription& sub, int sock, int wakeFd, End* why)
{
    // Silence is that of the whole input: a client whose requested PIDs are missing stays
    // connected while other packets arrive.
    if (sub.silent_ms() > live::kSilenceMs) {
        *why = End::Silence;
        return false;
    }
    sub.arm();
    pollfd fds[3] = {{sub.notify_fd(), POLLIN, 0}, {wakeFd, POLLIN, 0}, {sock, POLLRDHUP, 0}};
    // The 500 ms limit brings the caller back to the ring and to the silence check even when no
    // descriptor wakes it.
    int n = poll(fds, 3, 500);
    if (n > 0 && (fds[0].revents & POLLIN)) clear_wake(sub.notify_fd());
    if (n > 0 && (fds[1].revents & POLLIN)) clear_wake(wakeFd);
    if (n > 0 && client_gone(fds[2].revents)) {
        *why = End::Client;
        return false;
    }
    // The descriptor only ends the poll; the flag decides whether this is a stop.
    if (s->stopRequested) {
        *why = End::Stop;
        return false;
    }
    return true;
}

// Sends out[0..len) to the client; false with the reason when it cannot.
bool send_all(Session* s, int sock, int wakeFd, const uint8_t* out, size_t len, End* why)
{
    size_t done = 0;
    int stalled = 0;
    while (done < len) {
        if (s->stopRequested) {
            *why = End::Stop;
            return false;
        }
        // MSG_DONTWAIT keeps a full socket from blocking the stop check, and MSG_NOSIGNAL turns a
        // closed connection into an error instead of SIGPIPE.
        ssize_t n = send(sock, out + done, len - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            done += static_cast<size_t>(n);
            s->bytesSent += static_cast<uint64_t>(n);
            stalled = 0;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // Only EAGAIN goes on to the poll below; another error ends the stream.
        if (n < 0 && errno != EAGAIN) {
            *why = End::Client;
            return false;
        }
        pollfd fds[2] = {{sock, POLLOUT | POLLRDHUP, 0}, {wakeFd, POLLIN, 0}};
        int r = poll(fds, 2, 1000);
        if (r > 0 && (fds[1].revents & POLLIN)) clear_wake(wakeFd);
        if (r > 0 && client_gone(fds[0].revents)) {
            *why = End::Client;
            return false;
        }
        // Only full one-second timeouts count, and a successful send resets them, so it takes 30
        // in a row with no bytes accepted to give up.
        if (r == 0 && (stalled += 1000) >= kStallMs) {
            *why = End::Stall;
            return false;
        }
    }
    return true;
}

const char* end_text(End e)
{
    switch (e) {
    case End::Stop: return "stopped";
    case End::Client: return "the client closed";
    case End::Silence: return "the input sent nothing for 3 s";
    default: return "the client took nothing for 30 s";
    }
}

}  // namespace

bool open_live_session(Session* s, std::string* why)
{
    auto relay = std::make_shared<LiveRelay>();
    if (!live::plan_live_source(s->source.fields, &relay->plan, why)) return false;
    relay->sub = live::subscribe(relay->plan.spec, why);
    if (!relay->sub) return false;
    // Set last, so a failed open leaves no half-filled relay in the session.
    s->live = relay;
    return true;
}

std::unique_ptr<live::Subscription> take_live_subscription(Session* s, std::string* channel)
{
    if (!s->live) return nullptr;
    // The subscription is moved out before the relay is released, so the input keeps running for
    // its new owner.
    std::unique_ptr<live::Subscription> sub = std::move(s->live->sub);
    if (channel) *channel = s->live->plan.channel;
    s->live.reset();
    return sub;
}

void run_live_session(Session* s, int wakeFd)
{
    const int sock = s->open.clientSocket;
    // Needs a successful open_live_session() whose subscription has not been taken.
    LiveRelay& r = *s->live;
    live::Subscription& sub = *r.sub;
    int flags = fcntl(sock, F_GETFL);
    // The socket's own flags are changed only if it was blocking, and are put back after the loop.
    if (flags >= 0 && !(flags & O_NONBLOCK)) fcntl(sock, F_SETFL, flags | O_NONBLOCK);
    std::vector<uint8_t> stage(kStage);
    End why = End::Stop;
    if (!send_prefix(*s, sock, wakeFd)) why = End::Client;
    while (why == End::Stop && !s->stopRequested) {
        size_t n = sub.read_packets(stage.data(), stage.size());
        // Filtering can leave nothing of a full batch; that is then handled like an empty ring.
        if (n && r.plan.filtered) n = filter_pids(r.plan.pids, stage.data(), n);
        if (n == 0) {
            if (!wait_for_packets(s, sub, sock, wakeFd, &why)) break;
            continue;
        }
        // Nothing is read while a batch is being sent; the ring takes up the delay, and what a
        // slow client loses shows in dropped_bytes().
        if (!send_all(s, sock, wakeFd, stage.data(), n, &why)) break;
    }
    if (flags >= 0 && !(flags & O_NONBLOCK)) fcntl(sock, F_SETFL, flags);
    aal_log("live stream of %s (%s): %s after %llu bytes, %llu dropped for a slow client\n",
            r.plan.channel.empty() ? "a channel" : r.plan.channel.c_str(), sub.description().c_str(), end_text(why),
            static_cast<unsigned long long>(s->bytesSent.load()),
            static_cast<unsigned long long>(sub.dropped_bytes()));
}

}  // namespace dlna
