// Small raw network clients for the UPnP stack tests: SSDP M-SEARCH and
// NOTIFY listening on the loopback multicast route, plain HTTP requests, and
// an HTTP listener that collects GENA NOTIFY requests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace upnptest {

// Milliseconds from now until `end`, cut toward zero and negative once `end` has passed. poll()
// waits without limit on a negative timeout, so the callers test for <= 0 first.
inline int ms_left(std::chrono::steady_clock::time_point end) {
    return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                end - std::chrono::steady_clock::now()).count());
}

// Returns the value of the first line that starts with `name` and a colon, compared without regard
// to case, or "" if there is none. The search begins after the first CRLF, so the request or
// status line is not considered. Body lines are searched too when `msg` holds a body.
inline std::string header_value(const std::string& msg, const std::string& name) {
    size_t pos = 0;
    while ((pos = msg.find("\r\n", pos)) != std::string::npos) {
        pos += 2;
        if (strncasecmp(msg.c_str() + pos, (name + ":").c_str(), name.size() + 1) == 0) {
            size_t start = msg.find_first_not_of(' ', pos + name.size() + 1);
            return msg.substr(start, msg.find("\r\n", start) - start);
        }
    }
    return "";
}

inline std::string body_of(const std::string& msg) {
    size_t p = msg.find("\r\n\r\n");
    return p == std::string::npos ? "" : msg.substr(p + 4);
}

// The code starts at offset 9, right after "HTTP/1.1 ", so "HTTP/1.1 200 OK" gives 200. An empty
// or too short answer gives 0, which lets a test compare the status without checking for a failed
// exchange first.
inline int status_of(const std::string& msg) {
    return msg.size() > 12 ? std::atoi(msg.c_str() + 9) : 0;
}

// Sends an M-SEARCH and collects the unicast answers for the search target.
inline std::vector<std::string> msearch(const std::string& st, int waitMs) {
    std::vector<std::string> answers;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    in_addr lo{htonl(INADDR_LOOPBACK)};
    // The socket is not bound to an interface, so this makes the multicast request leave by
    // loopback instead of the default route.
    setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &lo, sizeof lo);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(1900);
    inet_pton(AF_INET, "239.255.255.250", &to.sin_addr);
    std::string req = "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\n"
                      "MAN: \"ssdp:discover\"\r\nMX: 1\r\nST: " + st + "\r\n\r\n";
    sendto(fd, req.data(), req.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    // Several devices or services may answer, so the loop goes on until the deadline instead of
    // stopping at the first datagram. A call therefore normally lasts the whole waitMs. Each
    // datagram becomes one entry, cut at 4096 bytes.
    for (;;) {
        int left = ms_left(end);
        if (left <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, left) != 1) break;
        char buf[4096];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n > 0) answers.emplace_back(buf, static_cast<size_t>(n));
    }
    close(fd);
    return answers;
}

// Listens on the SSDP group (on lo) and keeps every NOTIFY it hears.
class SsdpListener {
public:
    SsdpListener() {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int on = 1;
        // Both options must be set before bind(). They let this socket share port 1900 with
        // another SSDP socket on the same machine, such as that of a server under test.
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(1900);
        sa.sin_addr.s_addr = htonl(INADDR_ANY);
        bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        ip_mreq mreq{};
        inet_pton(AF_INET, "239.255.255.250", &mreq.imr_multiaddr);
        mreq.imr_interface.s_addr = htonl(INADDR_LOOPBACK);
        setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq);
    }
    ~SsdpListener() { close(fd_); }
    // Waits for a NOTIFY whose text holds every given piece.
    bool wait_for(const std::vector<std::string>& pieces, int waitMs) {
        // Datagrams are taken off the socket queue in order and dropped when they do not match, so
        // one passed over here cannot be found by a later call. NOTIFYs that came after the
        // constructor joined the group but before this call are still queued and count.
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
        for (;;) {
            int left = ms_left(end);
            if (left <= 0) return false;
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, left) != 1) return false;
            char buf[4096];
            ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) continue;
            std::string msg(buf, static_cast<size_t>(n));
            // The group also carries M-SEARCH requests, so the text must begin with NOTIFY. With
            // no pieces given, the first NOTIFY matches.
            bool all = msg.rfind("NOTIFY", 0) == 0;
            for (const auto& piece : pieces) all = all && msg.find(piece) != std::string::npos;
            if (all) return true;
        }
    }
private:
    int fd_ = -1;
};

// `host` must be a dotted IPv4 address, since inet_pton() resolves no names. The caller owns the
// returned descriptor; on a failed connect it is closed here and -1 comes back.
inline int connect_to(const std::string& host, int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, host.c_str(), &sa.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// True once the head and the full Content-Length body have come.
inline bool response_complete(const std::string& out) {
    size_t hdr = out.find("\r\n\r\n");
    if (hdr == std::string::npos) return false;
    // The cut keeps the CRLF of the last header line and leaves the body out, so body text cannot
    // pass for a header. For "HTTP/1.1 200 OK" and "Content-Length: 5", hdr is 34 and the message
    // is complete at 34 + 4 + 5 = 43 bytes. Without a Content-Length the answer stays false and
    // the reader goes on until close or timeout.
    std::string len = header_value(out.substr(0, hdr + 2), "Content-Length");
    return !len.empty() && out.size() >= hdr + 4 + std::stoul(len);
}

// Reads until the peer closes or the full Content-Length body has come.
inline std::string read_response(int fd, int waitMs) {
    std::string out;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    for (;;) {
        // Tested before poll(), so a peer that keeps the connection open does not cost the full
        // wait. On a timeout the part read so far is returned. EventSink reads its requests
        // through this function as well.
        if (response_complete(out)) break;
        int left = ms_left(end);
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, left) != 1) break;
        char buf[8192];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

// One HTTP exchange on a fresh connection; "" when nothing answered.
inline std::string http(const std::string& host, int port, const std::string& request,
                        int waitMs = 5000) {
    int fd = connect_to(host, port);
    if (fd < 0) return "";
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; SIGPIPE would end
    // the whole test process.
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string out = read_response(fd, waitMs);
    close(fd);
    return out;
}

inline std::string http_get(const std::string& host, int port, const std::string& path) {
    return http(host, port, "GET " + path + " HTTP/1.1\r\nHost: " + host + ":" +
                                std::to_string(port) + "\r\nConnection: close\r\n\r\n");
}

// "http://h:p/path" -> host, port, path.
inline bool split_url(const std::string& url, std::string& host, int& port, std::string& path) {
    if (url.rfind("http://", 0) != 0) return false;
    size_t hp = 7, slash = url.find('/', hp);
    std::string authority = url.substr(hp, slash - hp);
    size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    port = colon == std::string::npos ? 80 : std::atoi(authority.c_str() + colon + 1);
    path = slash == std::string::npos ? "/" : url.substr(slash);
    return true;
}

// Accepts GENA NOTIFY requests on 127.0.0.1 and keeps their bodies.
class EventSink {
public:
    EventSink() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // sin_port is still 0, so the kernel picks a free port; getsockname() reads it back for
        // port(). The thread starts last, when the socket listens and port_ is set.
        bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        listen(fd_, 16);
        socklen_t len = sizeof sa;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
        port_ = ntohs(sa.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~EventSink() {
        // The flag goes first so that the loop ends once shutdown() or the poll timeout wakes it.
        // The descriptor is closed after the join, since its number could otherwise be reused
        // while run() still polls it.
        stop_ = true;
        shutdown(fd_, SHUT_RDWR);
        thread_.join();
        close(fd_);
    }
    int port() const { return port_; }
    // Waits until more than `seen` events have come; answers the count.
    size_t wait_count(size_t seen, int waitMs) {
        std::unique_lock<std::mutex> lk(m_);
        // The predicate also sees events that came before the call. On a timeout the count is
        // returned all the same, so the caller must compare it with `seen`.
        cv_.wait_for(lk, std::chrono::milliseconds(waitMs), [&] { return bodies_.size() > seen; });
        return bodies_.size();
    }
    std::string body(size_t i) {
        std::lock_guard<std::mutex> lk(m_);
        return i < bodies_.size() ? bodies_[i] : "";
    }
private:
    void run() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // The 100 ms limit makes the loop look at stop_ again even when nobody connects.
            if (poll(&p, 1, 100) != 1) continue;
            int c = accept(fd_, nullptr, nullptr);
            if (c < 0) continue;
            std::string req = read_response(c, 2000);
            const char ok[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            // Connections are served one at a time, and the reply goes out before the body is
            // stored. A test woken by wait_count() thus knows the sender's answer was already
            // handed to the socket. sizeof ok - 1 leaves out the closing NUL.
            send(c, ok, sizeof ok - 1, MSG_NOSIGNAL);
            close(c);
            std::lock_guard<std::mutex> lk(m_);
            bodies_.push_back(body_of(req));
            cv_.notify_all();
        }
    }
    int fd_ = -1, port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex m_;
    std::condition_variable cv_;
    // Guarded by m_. Entries are appended and not removed, so an index stays valid for the life of
    // the sink.
    std::vector<std::string> bodies_;
};

}  // namespace upnptest
