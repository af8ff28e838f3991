/* Live transport-stream inputs of the streaming service, for every reader of
 * a channel (HTTP relays, SAT>IP, recordings): an input receives MPEG-TS from
 * UDP (plain or RTP, unicast or a joined multicast group) or plays a TS file
 * in a loop at its own bit rate, into one bounded ring shared by all its
 * subscribers. Inputs are shared by spec: the first subscriber starts one,
 * the last one to leave stops it.
 *
 * Use:
 *   std::string why;
 *   auto sub = dlna::live::subscribe(spec, &why);     // nullptr: why says why
 *   uint8_t buf[64 * 1024];
 *   while (!done) {
 *       size_t n = sub->read_packets(buf, sizeof buf);  // whole 188-byte packets
 *       if (n) { write them; continue; }
 *       if (sub->silent_ms() > 3000) break;             // the source stopped
 *       sub->wait(stopFd, 500);                         // new packets, stopFd, or time
 *   }
 * A reader that falls behind by more than the ring skips ahead to recent
 * packets (dropped_bytes() counts what it lost); the input never waits for it. */
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace dlna::live {

constexpr size_t kTsPacket = 188;
// An input that sends nothing for this long ends the streams that read it.
constexpr int kSilenceMs = 3000;

// Where a live transport stream comes from.
struct InputSpec {
    enum class Kind { Udp, File };
    Kind kind = Kind::Udp;
    std::string bindAddr;  // Udp: local IPv4 address to receive on; "" = any
    uint16_t port = 0;     // Udp: port
    std::string group;     // Udp: multicast group to join, or ""
    std::string ifname;    // Udp: interface of the join ("" = the system's choice)
    std::string file;      // File: TS file played in a loop
    std::string key() const;  // equal keys share one input
};

class Input;

// One reader of an input, with its own position in the input's ring.
class Subscription {
public:
    ~Subscription();  // leaves the input; the last reader stops it
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;

    // Copies the whole packets not read yet (at most max bytes, rounded down
    // to packets) into out; 0 when none is waiting. Never blocks.
    size_t read_packets(uint8_t* out, size_t max);
    // Waits until packets may be waiting, stopFd (when >= 0) is readable, or
    // timeoutMs passed. Answers true when stopFd woke it.
    bool wait(int stopFd, int timeoutMs);
    // Milliseconds since the input last received a packet (or since this
    // subscription began, when later).
    int64_t silent_ms() const;
    uint64_t dropped_bytes() const { return dropped_; }
    uint64_t read_bytes() const { return read_; }
    // Readable when new packets came after arm(); for callers that poll
    // several descriptors themselves (read it empty, then arm() again).
    int notify_fd() const { return notifyFd_; }
    void arm();
    const std::string& description() const;

private:
    friend class Input;
    friend std::unique_ptr<Subscription> subscribe(const InputSpec&, std::string*);
    explicit Subscription(std::shared_ptr<Input> in);
    std::shared_ptr<Input> input_;
    uint64_t pos_ = 0;  // ring position of the next packet to read
    std::chrono::steady_clock::time_point since_;
    int notifyFd_ = -1;
    std::atomic<bool> armed_{false};
    uint64_t dropped_ = 0, read_ = 0;
};

// Joins (or starts) the input of spec; nullptr with the reason when the
// input cannot be had (port in use, no such interface, unreadable file).
std::unique_ptr<Subscription> subscribe(const InputSpec& spec, std::string* why);

// What a "/LiveChannel;..." stream source names: the input, and the PIDs a
// SAT>IP request asked for ("Pids=" key; none given = every packet).
struct LivePlan {
    InputSpec spec;
    bool filtered = false;
    std::vector<bool> pids;   // 8192 entries when filtered
    std::string channel;      // the channel's title in the channel list, or ""
};
// Resolves the fields of a live stream source (IP: Address and Port, with
// the multicast group the channel list gives for that port; tuner types:
// the channel of the list with that tuning, and its virtual source). False
// with the reason when nothing can be received for it.
bool plan_live_source(const std::vector<std::pair<std::string, std::string>>& fields, LivePlan* plan,
                      std::string* why);

// Number of inputs running (for tests and status lines).
size_t running_inputs();

// Bit rate in bit/s of a TS file from its PCRs (0 when it has none).
uint64_t ts_file_bitrate(const std::string& path);

// The TS payload of one UDP datagram (plain TS or RTP carrying TS): offset
// and length of its whole packets; false for a datagram that carries none.
bool ts_payload(const uint8_t* data, size_t len, size_t* offset, size_t* count);

}  // namespace dlna::live
