/* The input behind live subscriptions: one ring of TS packets written by the
 * input's own thread (UDP receiver or file pacer) and read by every
 * subscriber at its own position; subscribers waiting for packets are woken
 * at most every couple of milliseconds, so many readers cost few wake-ups. */
#pragma once
#include <mutex>
#include <thread>
#include <vector>

#include "stream_live.h"

namespace dlna::live {

class Input {
public:
    explicit Input(const InputSpec& spec);
    ~Input();  // stops the thread, closes the source
    Input(const Input&) = delete;
    Input& operator=(const Input&) = delete;

    bool start(std::string* why);  // opens the source and starts its thread
    const InputSpec& spec() const { return spec_; }
    const std::string& description() const { return description_; }

    // Writer side (the input's thread): n bytes of whole packets.
    void write_packets(const uint8_t* p, size_t n);
    // Wakes armed subscribers when due (or at once with force); true when a
    // wake-up is still owed, so the caller polls again soon.
    bool notify(bool force);

    // Reader side.
    void add(Subscription* s);
    void remove(Subscription* s);
    uint64_t write_pos() const { return wpos_.load(std::memory_order_acquire); }
    size_t capacity() const { return ring_.size(); }
    const uint8_t* ring() const { return ring_.data(); }
    std::chrono::steady_clock::time_point last_packet() const;

private:
    void run_udp();
    void run_file();
    bool open_udp(std::string* why);
    bool open_file(std::string* why);

    InputSpec spec_;
    std::string description_;
    std::vector<uint8_t> ring_;
    std::atomic<uint64_t> wpos_{0};
    std::atomic<int64_t> lastPacketNs_{0};
    std::mutex subsMutex_;
    std::vector<Subscription*> subs_;
    std::chrono::steady_clock::time_point lastNotify_{};
    uint64_t notifiedPos_ = 0;
    int fd_ = -1;      // socket or file
    int stopFd_ = -1;  // eventfd: the thread ends
    uint64_t fileRate_ = 0;
    std::thread thread_;
};

}  // namespace dlna::live
