/* HLS sessions: the session's transport stream goes out segment by segment,
 * bytes-per-segment each, a segment to the connection that asked for it. A
 * segment starts with the PAT and PMT and a forced key frame; "one segment
 * done" is reported before its connection is closed, so the client's next
 * request already finds the count; a bit-rate change applies from the next
 * segment on; a client that asks for nothing within two segment durations
 * ends the session. Every connection the session was given is closed by it.
 * A channel's live input is transcoded as it comes: its segments follow one
 * another in the order asked (a live source cannot seek), each sent as it is
 * made, and between segments the input is kept so a pause loses nothing. */
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "stream_hls.h"
#include "stream_service.h"

namespace dlna {
namespace {

constexpr size_t kMaxQueued = 4;
constexpr int kSliceMs = 100;

enum class Sent { Whole, SourceEnd, Gone, Stopped, Failed };

void close_connection(int sock)
{
    if (sock < 0) return;
    shutdown(sock, SHUT_WR);
    close(sock);
}

int64_t key_value(const std::string& text, const char* key)
{
    std::string k = std::string(key) + "=";
    for (size_t at = text.find(k); at != std::string::npos; at = text.find(k, at + 1))
        if (at == 0 || text[at - 1] == ';') return strtoll(text.c_str() + at + k.size(), nullptr, 10);
    return 0;
}

// Sends len bytes to the client; waits for room in slices, watching the stop.
Sent send_all(Session& s, int sock, const char* data, size_t len, int stallMs)
{
    size_t done = 0;
    int waited = 0;
    while (done < len) {
        if (s.stopRequested) return Sent::Stopped;
        ssize_t n = send(sock, data + done, len - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            done += static_cast<size_t>(n);
            s.bytesSent += static_cast<uint64_t>(n);
            waited = 0;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) return Sent::Gone;
        pollfd p{sock, POLLOUT, 0};
        int r = poll(&p, 1, kSliceMs);
        if (r < 0 && errno != EINTR) return Sent::Gone;
        if (r > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL))) return Sent::Gone;
        if (r == 0 && (waited += kSliceMs) >= stallMs) return Sent::Gone;
    }
    return Sent::Whole;
}

struct Cutter {
    TsSource* src;
    PsiRepeater psi;
    std::string carry;  // read, not yet sent (whole packets first)
    bool ended = false;
    // Bytes gathered before a send: a live source comes at its own pace, so
    // its client gets each piece as it is made.
    size_t flushAt = 256 * 1024;
};

Cutter cutter_of(TsSource* src)
{
    Cutter c{src};
    if (src->live()) c.flushAt = 7 * kTsPacket;
    return c;
}

// Null packets that fill out a segment the source could not.
void pad(std::string* out, size_t bytes)
{
    static const std::string null = [] {
        std::string p(kTsPacket, '\xFF');
        p[0] = 0x47;
        p[1] = 0x1F;
        p[2] = '\xFF';
        p[3] = 0x10;
        return p;
    }();
    for (size_t n = 0; n + kTsPacket <= bytes; n += kTsPacket) out->append(null);
}

// One segment: exactly budget bytes (null packets after an early end of the
// source); the item's last takes what is left, at least budget bytes.
Sent send_segment(Session& s, Cutter& c, int sock, uint32_t budget, bool first, bool last)
{
    const int stallMs = static_cast<int>(2 * kHlsSegmentSeconds * 1000);
    std::string out;
    if (!first) c.psi.emit(&out);
    size_t sent = 0;
    const size_t limit = last ? SIZE_MAX : budget;
    uint8_t buf[64 * 1024];
    while (sent + out.size() < limit) {
        if (c.carry.size() < kTsPacket && !c.ended) {
            long n = c.src->read(buf, sizeof buf);
            if (n < 0) return Sent::Failed;
            if (n == 0) c.ended = true;
            else c.carry.append(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
            continue;
        }
        size_t whole = c.carry.size() - c.carry.size() % kTsPacket;
        if (whole == 0) break;  // the source has ended
        size_t left = limit - sent - out.size();
        size_t take = whole < left ? whole : left;
        for (size_t at = 0; at < take; at += kTsPacket) c.psi.pass(reinterpret_cast<uint8_t*>(&c.carry[at]));
        out.append(c.carry, 0, take);
        c.carry.erase(0, take);
        if (out.size() >= c.flushAt) {
            Sent r = send_all(s, sock, out.data(), out.size(), stallMs);
            if (r != Sent::Whole) return r;
            sent += out.size();
            out.clear();
        }
    }
    const bool ended = c.ended && c.carry.size() < kTsPacket;
    if (sent + out.size() < budget) pad(&out, budget - sent - out.size());
    if (!out.empty()) {
        Sent r = send_all(s, sock, out.data(), out.size(), stallMs);
        if (r != Sent::Whole) return r;
    }
    return ended ? Sent::SourceEnd : Sent::Whole;
}

// The next connection, or false after two segment durations or a stop; the
// source is kept from losing its input meanwhile.
bool wait_handoff(Session& s, TsSource& src, HlsHandoff* next)
{
    HlsState& h = *s.hls;
    std::unique_lock<std::mutex> lock(h.m);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2 * kHlsSegmentSeconds);
    while (h.queue.empty()) {
        if (s.stopRequested || std::chrono::steady_clock::now() >= end) {
            h.ended = true;
            return false;
        }
        h.cv.wait_for(lock, std::chrono::milliseconds(kSliceMs));
        lock.unlock();
        src.idle();
        lock.lock();
    }
    *next = h.queue.front();
    h.queue.pop_front();
    return true;
}

// The session's transcode as the segments' source (of a live input, when given).
class TranscodeSource : public TsSource {
public:
    TranscodeSource(std::unique_ptr<Transcoder> t, double start, std::shared_ptr<TsInput> live = nullptr)
        : t_(std::move(t)), start_(start), live_(std::move(live))
    {
    }
    long read(uint8_t* buf, size_t cap) override { return t_->read(buf, cap); }
    bool set_bitrate(int64_t bitRate) override { return t_->set_output(bitRate, 0, 0); }
    void force_key_frame() override { t_->force_key_frame(); }
    double duration_seconds() const override
    {
        int64_t ms = t_->output().durationMs;
        return ms > 0 ? start_ + static_cast<double>(ms) / 1000.0 : 0.0;
    }
    bool live() const override { return live_ != nullptr; }
    void idle() override
    {
        if (live_) live_->keep_up();
    }

private:
    std::unique_ptr<Transcoder> t_;
    double start_;
    std::shared_ptr<TsInput> live_;
};

// A channel's live input transcoded at the session's rate.
std::unique_ptr<TsSource> open_live_source(Session& s, int64_t bitRate)
{
    std::shared_ptr<TsInput> input = take_live_input(&s);
    if (!input || !s.source.transcode) return nullptr;
    DlnaTranscodeSetting setting = s.source.xcode;
    if (bitRate > 0) setting.transportBitrate = static_cast<uint32_t>(bitRate);
    std::string why;
    std::unique_ptr<Transcoder> t = Transcoder::open_live(input, setting, &why);
    if (!t) {
        aal_log("DlnaSessionOpen(): cannot transcode the live channel: %s\n", why.c_str());
        return nullptr;
    }
    return std::make_unique<TranscodeSource>(std::move(t), 0.0, std::move(input));
}

// The source of the segments from segment on: a transcode at the session's
// current rate when its stream source asks for one, else the stored streams.
std::unique_ptr<TsSource> open_source(Session& s, uint32_t segment, int64_t bitRate)
{
    const double start = static_cast<double>(segment) * kHlsSegmentSeconds;
    if (s.source.isLive) return open_live_source(s, bitRate);
    if (!s.source.transcode) return open_remux_source(s.source.path, start);
    std::unique_ptr<Transcoder> t;
    if (s.transcoder && segment == s.hls->startSegment) {
        t = std::move(s.transcoder);  // the one opened with the session
    } else {
        DlnaTranscodeSetting setting = s.source.xcode;
        if (bitRate > 0) setting.transportBitrate = static_cast<uint32_t>(bitRate);
        std::string why;
        t = Transcoder::open(s.source.path, setting, start, &why);
        if (!t) aal_log("run_hls_session(): cannot transcode %s at %.0f s: %s\n", s.source.path.c_str(), start, why.c_str());
    }
    if (!t) return nullptr;
    return std::make_unique<TranscodeSource>(std::move(t), start);
}

}  // namespace

bool hls_open(Session* s)
{
    auto h = std::make_shared<HlsState>();
    h->startSegment = static_cast<uint32_t>(s->source.timeOffset / kHlsSegmentSeconds + 0.5);
    h->bitRate = s->source.transcode ? s->source.xcode.transportBitrate : 0;
    if (h->bitRate <= 0) h->bitRate = key_value(s->sourceText, "TransportBitrate");
    if (h->bitRate <= 0) h->bitRate = 2000000;
    h->bytesPerSegment = hls_bytes_per_segment(h->bitRate);
    s->hls = h;
    h->source = open_source(*s, h->startSegment, h->bitRate);
    if (!h->source || h->bytesPerSegment == 0) {
        aal_log("DlnaSessionOpen(): no HLS stream of %s\n", s->source.isLive ? "the live channel" : s->source.path.c_str());
        s->hls.reset();
        return false;
    }
    return true;
}

void run_hls_session(Session* s, int)
{
    HlsState& h = *s->hls;
    DlnaEndOfStreamCallback cb = s->service->settings.endOfStreamCallback;
    std::unique_ptr<TsSource> src = std::move(h.source);
    Cutter cut = cutter_of(src.get());
    int sock = s->open.clientSocket;
    uint32_t seg = h.startSegment, budget = h.bytesPerSegment;
    bool first = true;
    for (;;) {
        if (!first) src->force_key_frame();
        // The item's last segment takes what is left, so nothing of its end is lost.
        const double total = src->duration_seconds();
        const bool last = total > 0 && static_cast<double>(seg + 1) * kHlsSegmentSeconds >= total - 0.001;
        Sent r = send_segment(*s, cut, sock, budget, first, last);
        first = false;
        if ((r == Sent::Whole || r == Sent::SourceEnd) && cb) cb(s->open.appCtx, DLNA_EOS_SEGMENT_DONE(seg));
        close_connection(sock);
        sock = -1;
        if (last || r == Sent::SourceEnd || r == Sent::Stopped || r == Sent::Failed) break;
        HlsHandoff next;
        if (!wait_handoff(*s, *src, &next)) break;
        sock = next.socket;
        // The client went elsewhere in the item; a live source goes on where it is.
        if (next.segment != seg + 1 && next.segment != UINT32_MAX && !src->live()) {
            std::unique_ptr<TsSource> moved = open_source(*s, next.segment, next.bitRate ? next.bitRate : h.bitRate);
            if (!moved) break;
            src = std::move(moved);
            cut = cutter_of(src.get());
            first = true;
        }
        seg = next.segment == UINT32_MAX ? seg + 1 : next.segment;
        if (next.bitRate && next.bitRate != h.bitRate && src->set_bitrate(next.bitRate)) h.bitRate = next.bitRate;
        if (next.bytesPerSegment) budget = next.bytesPerSegment;
    }
    close_connection(sock);
    {
        std::lock_guard<std::mutex> lock(h.m);
        h.ended = true;
    }
    hls_close_handoffs(s);
}

int hls_set_settings(Session* s, const SessionUpdateSettings* u)
{
    if (!s->hls || !u || !u->newConnection || u->clientSocket <= 0) return -1;
    HlsState& h = *s->hls;
    std::lock_guard<std::mutex> lock(h.m);
    if (h.ended || h.queue.size() >= kMaxQueued) return -1;
    HlsHandoff next;
    next.socket = u->clientSocket;
    next.segment = u->segmentNumber;
    next.bitRate = u->bitRateChanged ? u->newBitRate : 0;
    next.bytesPerSegment = u->bytesPerSegment;
    h.queue.push_back(next);
    h.cv.notify_one();
    return 0;
}

void hls_close_handoffs(Session* s)
{
    if (!s->hls) return;
    std::deque<HlsHandoff> left;
    {
        std::lock_guard<std::mutex> lock(s->hls->m);
        s->hls->ended = true;
        left.swap(s->hls->queue);
    }
    for (const HlsHandoff& h : left) close_connection(h.socket);
}

}  // namespace dlna
