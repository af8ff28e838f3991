// Helpers of the live channel tests and the relay benchmark: a TS sender
// (UDP or RTP datagrams of seven packets, paced, from a file or of junk), an
// HTTP stream reader bound to a chosen client address, ffprobe and ffmpeg as
// child processes, and the PIDs of a TS buffer.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace livetest {

using Clock = std::chrono::steady_clock;

inline sockaddr_in address(const std::string& ip, int port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    return a;
}

// Sends TS datagrams to ip:port on its own thread until stopped.
class Sender {
public:
    // Stamped: the first packet of each datagram is replaced by a packet of
    // kStampPid carrying the send time (steady clock, ns), for latency figures.
    enum class Mode { Ts, Rtp, Junk, Stamped };
    static constexpr int kStampPid = 0x1FF0;
    // rate: bit/s of the stream; the file is sent in a loop.
    Sender(const std::string& file, const std::string& ip, int port, Mode mode, uint64_t rate = 2000000)
        : mode_(mode), rate_(rate)
    {
        FILE* f = fopen(file.c_str(), "rb");
        if (f) {
            char buf[65536];
            size_t n;
            while ((n = fread(buf, 1, sizeof buf, f)) > 0) data_.append(buf, n);
            fclose(f);
        }
        data_.resize(data_.size() / 188 * 188);
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        in_addr lo{htonl(INADDR_LOOPBACK)};
        setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &lo, sizeof lo);
        to_ = address(ip, port);
        thread_ = std::thread([this] { run(); });
    }
    ~Sender() { stop(); }
    void stop()
    {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }
    uint64_t sent() const { return sent_; }
    // CPU time the sending thread has used, in ns (0 once stopped).
    int64_t cpu_ns()
    {
        clockid_t c;
        timespec t{};
        if (!thread_.joinable() || pthread_getcpuclockid(thread_.native_handle(), &c) != 0) return 0;
        clock_gettime(c, &t);
        return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
    }

private:
    void run()
    {
        const size_t chunk = 7 * 188;
        size_t at = 0;
        uint16_t seq = 0;
        auto start = Clock::now();
        uint64_t bytes = 0;
        uint8_t dgram[12 + chunk];
        while (!stop_ && !data_.empty()) {
            auto due = start + std::chrono::nanoseconds(static_cast<int64_t>(bytes * 8.0 * 1e9 / double(rate_)));
            std::this_thread::sleep_until(due);
            if (at + chunk > data_.size()) at = 0;
            size_t n = chunk < data_.size() ? chunk : data_.size();
            size_t hdr = 0;
            if (mode_ == Mode::Rtp) {
                memset(dgram, 0, 12);
                dgram[0] = 0x80;
                dgram[1] = 33;
                dgram[2] = static_cast<uint8_t>(seq >> 8);
                dgram[3] = static_cast<uint8_t>(seq++);
                hdr = 12;
            }
            memcpy(dgram + hdr, data_.data() + at, n);
            if (mode_ == Mode::Junk)
                for (size_t i = 0; i < n; i++) dgram[i] = static_cast<uint8_t>(i * 7 + 3);
            if (mode_ == Mode::Stamped) {
                uint8_t* p = dgram + hdr;
                memset(p, 0xFF, 188);
                p[0] = 0x47;
                p[1] = static_cast<uint8_t>(0x40 | (kStampPid >> 8));
                p[2] = static_cast<uint8_t>(kStampPid & 0xFF);
                p[3] = 0x10;
                int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
                memcpy(p + 4, &ns, sizeof ns);
            }
            sendto(fd_, dgram, hdr + n, 0, reinterpret_cast<sockaddr*>(&to_), sizeof to_);
            at += n;
            bytes += n;
            sent_ += n;
        }
    }
    std::string data_;
    Mode mode_;
    uint64_t rate_;
    int fd_ = -1;
    sockaddr_in to_{};
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> sent_{0};
    std::thread thread_;
};

// A GET of a stream from a chosen local address; reads the headers, then the body.
class Stream {
public:
    Stream(const std::string& from, int port, const std::string& path, const std::string& extra = "")
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int rcv = 1 << 20;
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv);
        sockaddr_in local = address(from, 0);
        bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
        sockaddr_in to = address("127.0.0.1", port);
        if (connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
            close(fd_);
            fd_ = -1;
            return;
        }
        std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + extra + "\r\n";
        send(fd_, req.data(), req.size(), MSG_NOSIGNAL);
    }
    ~Stream() { close_now(); }
    void close_now()
    {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }
    int local_port() const
    {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        return ntohs(a.sin_port);
    }
    // Reads until the headers are in (status, or 0); the body read so far stays in body.
    int status(int timeoutMs = 10000)
    {
        auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (head_.find("\r\n\r\n") == std::string::npos && read_some(end) > 0) {}
        size_t h = head_.find("\r\n\r\n");
        if (h == std::string::npos || head_.size() < 12) return 0;
        body += head_.substr(h + 4);
        head_.resize(h + 4);
        return atoi(head_.c_str() + 9);
    }
    const std::string& headers() const { return head_; }
    // Reads body bytes until at least n are in; false on EOF or timeout first.
    int fd() const { return fd_; }
    bool read_body(size_t n, int timeoutMs)
    {
        auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (body.size() < n)
            if (read_some(end, &body) <= 0) return false;
        return true;
    }
    // True when the server closes within timeoutMs (the body keeps what came).
    bool ends_within(int timeoutMs)
    {
        auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            ssize_t n = read_some(end, &body);
            if (n == 0) return true;
            if (n < 0) return false;
        }
    }
    std::string body;

private:
    ssize_t read_some(Clock::time_point end, std::string* into = nullptr)
    {
        if (fd_ < 0) return -1;
        int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
        pollfd p{fd_, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, left) <= 0) return -1;
        char buf[65536];
        ssize_t n = recv(fd_, buf, sizeof buf, 0);
        if (n > 0) (into ? *into : head_).append(buf, static_cast<size_t>(n));
        return n < 0 ? -1 : n;
    }
    int fd_ = -1;
    std::string head_;
};

// Send times of the stamp packets of a TS buffer (see Sender::Mode::Stamped).
inline std::vector<int64_t> stamps_of(const uint8_t* ts, size_t n)
{
    std::vector<int64_t> out;
    for (size_t at = 0; at + 188 <= n; at += 188) {
        const uint8_t* p = ts + at;
        if (p[0] != 0x47 || (((p[1] & 0x1F) << 8) | p[2]) != Sender::kStampPid) continue;
        int64_t ns;
        memcpy(&ns, p + 4, sizeof ns);
        out.push_back(ns);
    }
    return out;
}

// The PIDs of the whole packets of a TS buffer (starting at its first sync).
inline std::set<int> pids_of(const std::string& ts, size_t* bad = nullptr)
{
    std::set<int> pids;
    size_t at = ts.find('\x47');
    size_t wrong = 0;
    for (; at != std::string::npos && at + 188 <= ts.size(); at += 188) {
        if (static_cast<uint8_t>(ts[at]) != 0x47) {
            wrong++;
            continue;
        }
        pids.insert(((static_cast<uint8_t>(ts[at + 1]) & 0x1F) << 8) | static_cast<uint8_t>(ts[at + 2]));
    }
    if (bad) *bad = wrong;
    return pids;
}

// Standard output of a shell command.
inline std::string run(const std::string& cmd)
{
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

// A child process started with /bin/sh -c, ended (SIGTERM) when destroyed.
class Child {
public:
    explicit Child(const std::string& cmd)
    {
        pid_ = fork();
        if (pid_ == 0) {
            setpgid(0, 0);
            execl("/bin/sh", "sh", "-c", ("exec " + cmd).c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    ~Child()
    {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        int st;
        waitpid(pid_, &st, 0);
    }

private:
    pid_t pid_ = -1;
};

}  // namespace livetest
