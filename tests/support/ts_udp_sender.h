// A test source of a live IP channel: sends a TS file in a loop to
// 127.0.0.1:port at a bit rate, seven packets a datagram, until stopped.
#pragma once
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace tstest {

// Paces a TS buffer onto UDP from a background thread that the constructor starts. The thread
// reads ts_ and polls stop_; stop() sets that flag and joins, and the destructor goes through
// stop(), so both members outlive their use.
class UdpSender {
public:
    UdpSender(int port, double bits_per_s, std::string ts) : ts_(std::move(ts)) {
        thread_ = std::thread([this, port, bits_per_s] { run(port, bits_per_s); });
    }
    ~UdpSender() { stop(); }
    UdpSender(const UdpSender&) = delete;
    UdpSender& operator=(const UdpSender&) = delete;
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }

private:
    void run(int port, double bps) {
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const size_t chunk = 7 * 188, usable = ts_.size() / 188 * 188;
        auto start = std::chrono::steady_clock::now();
        uint64_t sent = 0;
        for (size_t at = 0; !stop_ && usable >= chunk;) {
            // Datagrams are always full: with 10 packets loaded, 7 are sent, then 1316 + 1316 >
            // 1880 wraps to 0 and the last 3 are skipped.
            if (at + chunk > usable) at = 0;
            sendto(fd, ts_.data() + at, chunk, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
            at += chunk;
            sent += chunk;
            // Deadlines count from the start, so late wakeups do not add up; at 10,528,000 bit/s
            // each 1316-byte datagram adds 1 ms.
            std::this_thread::sleep_until(start + std::chrono::duration<double>(sent * 8.0 / bps));
        }
        close(fd);
    }
    std::string ts_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace tstest
