/* Live inputs shared by spec, their packet ring and their subscriptions:
 * the writer publishes whole packets by advancing one position; each reader
 * copies from its own position and skips ahead when it fell a ring behind. */
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstring>
#include <map>

#include "stream_internal.h"
#include "stream_live_input.h"

namespace dlna::live {
namespace {

// Keeps one running Input per spec key and hands its packets to many readers. subscribe() finds or
// starts the Input under g_hub and ties a Subscription to it; the input's thread then fills the
// ring with write_packets() and signals armed readers through notify(), while read_packets()
// copies out without a lock. Positions are byte counts that only grow, and the place in the ring
// is the position modulo its size. Subscriptions own the Input, so releasing the last one joins
// its thread.
constexpr size_t kRingPackets = 22310;               // about 4 MiB: 1.6 s at 20 Mbit/s
// Room for the writer to advance while a reader copies: of the 4,194,280 bytes in the ring, a
// reader may lag by 3,931,080 before it skips.
constexpr size_t kLapMargin = 1400 * kTsPacket;      // a reader this close to a lap skips ahead
constexpr auto kNotifyEvery = std::chrono::milliseconds(5);
constexpr uint64_t kNotifyBytes = 128 * 1024;

std::recursive_mutex g_hub;  // a subscription that fails inside subscribe() is released under it
// Weak pointers, so that the map does not keep an input running once its readers have left.
std::map<std::string, std::weak_ptr<Input>> g_inputs;

int64_t now_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void drain(int fd)
{
    uint64_t v;
    // Ends when the non-blocking eventfd has nothing left; a blocking descriptor would hang here.
    while (read(fd, &v, sizeof v) > 0) {}
}

}  // namespace

std::string InputSpec::key() const
{
    // The prefix keeps a file and a UDP address from ever sharing a key.
    if (kind == Kind::File) return "file:" + file;
    return "udp:" + bindAddr + ":" + std::to_string(port) + ":" + group + "@" + ifname;
}

Input::Input(const InputSpec& spec) : spec_(spec), ring_(kRingPackets * kTsPacket)
{
    description_ = spec.kind == InputSpec::Kind::File
                       ? "file " + spec.file
                       : "udp " + (spec.group.empty() ? (spec.bindAddr.empty() ? "*" : spec.bindAddr) : spec.group) +
                             ":" + std::to_string(spec.port);
}

Input::~Input()
{
    // Signal, join, then close: closing first would leave the thread polling a descriptor that is
    // gone or reused. Each step is guarded because start() may have failed halfway.
    if (stopFd_ >= 0) {
        uint64_t one = 1;
        ssize_t w = write(stopFd_, &one, sizeof one);
        (void)w;
    }
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
    if (stopFd_ >= 0) close(stopFd_);
}

bool Input::start(std::string* why)
{
    stopFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stopFd_ < 0) {
        *why = "no eventfd";
        return false;
    }
    bool udp = spec_.kind == InputSpec::Kind::Udp;
    if (!(udp ? open_udp(why) : open_file(why))) return false;
    lastPacketNs_ = now_ns();
    try {
        thread_ = std::thread([this, udp] { udp ? run_udp() : run_file(); });
    } catch (...) {
        *why = "no thread";
        return false;
    }
    return true;
}

void Input::write_packets(const uint8_t* p, size_t n)
{
    const size_t cap = ring_.size();
    // Relaxed is enough, as the input's thread is the only writer of this position.
    uint64_t w = wpos_.load(std::memory_order_relaxed);
    size_t at = static_cast<size_t>(w % cap);
    // A write that reaches the end goes on at the front: 376 bytes at offset 4,194,092 put 188 at
    // the end and 188 at the start. n must not exceed the ring.
    size_t first = n < cap - at ? n : cap - at;
    memcpy(ring_.data() + at, p, first);
    if (first < n) memcpy(ring_.data(), p + first, n - first);
    // Published after the copy; the release pairs with the acquire in write_pos(), so a reader
    // that sees the new position also sees the bytes.
    wpos_.store(w + n, std::memory_order_release);
    lastPacketNs_.store(now_ns(), std::memory_order_relaxed);
}

bool Input::notify(bool force)
{
    uint64_t w = write_pos();
    if (w == notifiedPos_) return false;
    auto now = std::chrono::steady_clock::now();
    // Wake-ups are gathered until 5 ms have passed or 128 KiB have come in. The true answer asks
    // the caller to return soon, or the last packets before a pause would wait unannounced.
    if (!force && now - lastNotify_ < kNotifyEvery && w - notifiedPos_ < kNotifyBytes) return true;
    lastNotify_ = now;
    notifiedPos_ = w;
    // Held while signalling, so a subscription cannot leave and close its descriptor in the middle
    // of the write.
    std::lock_guard<std::mutex> lock(subsMutex_);
    for (Subscription* s : subs_) {
        // Each arm() buys one signal; a reader still busy with earlier packets costs no system
        // call.
        if (!s->armed_.exchange(false)) continue;
        uint64_t one = 1;
        ssize_t r = write(s->notifyFd_, &one, sizeof one);
        (void)r;
    }
    return false;
}

void Input::add(Subscription* s)
{
    std::lock_guard<std::mutex> lock(subsMutex_);
    subs_.push_back(s);
}

void Input::remove(Subscription* s)
{
    std::lock_guard<std::mutex> lock(subsMutex_);
    for (size_t i = 0; i < subs_.size(); i++)
        if (subs_[i] == s) {
            subs_.erase(subs_.begin() + static_cast<long>(i));
            return;
        }
}

std::chrono::steady_clock::time_point Input::last_packet() const
{
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(lastPacketNs_.load()));
}

Subscription::Subscription(std::shared_ptr<Input> in) : input_(std::move(in))
{
    // A new reader starts at the newest packet and gets nothing from before it joined.
    pos_ = input_->write_pos();
    since_ = std::chrono::steady_clock::now();
    notifyFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

Subscription::~Subscription()
{
    // Leaves the list before the descriptor closes, so notify() cannot write to a closed one.
    input_->remove(this);
    if (notifyFd_ >= 0) close(notifyFd_);
    std::lock_guard<std::recursive_mutex> lock(g_hub);  // the last reader stops the input before another can start
    // This may run ~Input() and join its thread with g_hub held, so that thread must not take
    // g_hub.
    input_.reset();
}

size_t Subscription::read_packets(uint8_t* out, size_t max)
{
    const Input& in = *input_;
    const size_t cap = in.capacity();
    uint64_t w = in.write_pos();
    if (w - pos_ > cap - kLapMargin) {
        // Skips to half a ring behind the writer, in whole packets so the position stays aligned.
        // A reader 21,000 packets behind lands 11,155 behind and counts 9,845 as dropped.
        uint64_t to = w - cap / 2 / kTsPacket * kTsPacket;
        dropped_ += to - pos_;
        pos_ = to;
    }
    size_t n = static_cast<size_t>(w - pos_);
    size_t room = max / kTsPacket * kTsPacket;
    if (n > room) n = room;
    if (n == 0) return 0;
    size_t at = static_cast<size_t>(pos_ % cap);
    size_t first = n < cap - at ? n : cap - at;
    memcpy(out, in.ring() + at, first);
    if (first < n) memcpy(out + first, in.ring(), n - first);
    // The writer does not wait for readers, so the copy counts only if its start was still inside
    // the ring afterwards.
    if (in.write_pos() - pos_ > cap) {  // overwritten while copied: drop it
        dropped_ += n;
        pos_ += n;
        return 0;
    }
    pos_ += n;
    read_ += n;
    return n;
}

void Subscription::arm() { armed_.store(true); }

bool Subscription::wait(int stopFd, int timeoutMs)
{
    // Armed before the position is compared: in the other order, a packet arriving between the two
    // steps would give no signal.
    arm();
    if (input_->write_pos() != pos_) return false;
    pollfd fds[2] = {{notifyFd_, POLLIN, 0}, {stopFd, POLLIN, 0}};
    int n = poll(fds, stopFd >= 0 ? 2 : 1, timeoutMs);
    if (n > 0 && (fds[0].revents & POLLIN)) drain(notifyFd_);
    return n > 0 && stopFd >= 0 && (fds[1].revents & POLLIN);
}

int64_t Subscription::silent_ms() const
{
    auto last = input_->last_packet();
    // A new reader of an already quiet input still gets the full silence period.
    if (last < since_) last = since_;
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - last).count();
}

const std::string& Subscription::description() const { return input_->description(); }

std::unique_ptr<Subscription> subscribe(const InputSpec& spec, std::string* why)
{
    std::string ignored;
    if (!why) why = &ignored;
    std::lock_guard<std::recursive_mutex> lock(g_hub);
    // Sweeps out inputs whose last reader has left, so old keys do not pile up.
    for (auto it = g_inputs.begin(); it != g_inputs.end();)
        it = it->second.expired() ? g_inputs.erase(it) : std::next(it);
    std::shared_ptr<Input> in = g_inputs[spec.key()].lock();
    if (!in) {
        in = std::make_shared<Input>(spec);
        if (!in->start(why)) {
            aal_log("live input %s: %s\n", in->description().c_str(), why->c_str());
            // The lookup above created an empty entry for this key; a failed start takes it out
            // again.
            g_inputs.erase(spec.key());
            return nullptr;
        }
        aal_log("live input %s started\n", in->description().c_str());
        g_inputs[spec.key()] = in;
    }
    std::unique_ptr<Subscription> sub(new Subscription(in));
    if (sub->notifyFd_ < 0) {
        *why = "no eventfd";
        return nullptr;
    }
    // Listed only once its descriptor is known to be good, since notify() writes to it.
    in->add(sub.get());
    return sub;
}

size_t running_inputs()
{
    std::lock_guard<std::recursive_mutex> lock(g_hub);
    size_t n = 0;
    // Ended inputs stay in the map until the next subscribe(), so they are skipped here.
    for (auto& kv : g_inputs) n += kv.second.expired() ? 0 : 1;
    return n;
}

}  // namespace dlna::live
