// A raw HTTP/1.1 client for the content-port tests and the benchmark: sends a
// request text on a loopback socket and reads one response (status, headers
// with names in lower case, body by Content-Length, none for HEAD).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <map>
#include <string>

namespace httptest {

struct Response {
    int status = 0;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
    bool ok = false;                             // a complete response was read
    std::string header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? "" : it->second;
    }
    bool has(const std::string& name) const { return headers.count(name) != 0; }
};

// rcvbuf: the receive buffer to ask for before connecting (0: the system's).
inline int connect_to(int port, int rcvbuf = 0) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (rcvbuf) setsockopt(s, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(s);
        return -1;
    }
    return s;
}

inline bool send_text(int s, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = send(s, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Waits until end for bytes on s and appends them: >0 bytes read, 0 EOF, -1 timeout or error.
inline ssize_t recv_some(int s, std::string& buf, std::chrono::steady_clock::time_point end) {
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    end - std::chrono::steady_clock::now()).count());
    pollfd p{s, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, left) <= 0) return -1;
    char chunk[65536];
    ssize_t n = recv(s, chunk, sizeof chunk, 0);
    if (n > 0) buf.append(chunk, static_cast<size_t>(n));
    return n < 0 ? -1 : n;
}

// Reads from s into buf until pred(buf); false on timeout or EOF first.
template <class Pred>
bool read_until(int s, std::string& buf, Pred pred, int timeoutMs) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!pred(buf))
        if (recv_some(s, buf, end) <= 0) return false;
    return true;
}

// Reads one response; leftover bytes stay in pending for the next call.
inline Response read_response(int s, std::string& pending, bool head, int timeoutMs = 10000) {
    Response r;
    if (!read_until(s, pending, [](const std::string& b) { return b.find("\r\n\r\n") != std::string::npos; },
                    timeoutMs))
        return r;
    size_t hend = pending.find("\r\n\r\n");
    std::string head_text = pending.substr(0, hend);
    pending.erase(0, hend + 4);
    size_t eol = head_text.find("\r\n");
    std::string line = head_text.substr(0, eol);
    if (line.rfind("HTTP/1.", 0) != 0 || line.size() < 12) return r;
    r.status = std::stoi(line.substr(9, 3));
    size_t pos = eol == std::string::npos ? head_text.size() : eol + 2;
    while (pos < head_text.size()) {
        size_t e = head_text.find("\r\n", pos);
        std::string h = head_text.substr(pos, e == std::string::npos ? std::string::npos : e - pos);
        pos = e == std::string::npos ? head_text.size() : e + 2;
        size_t colon = h.find(':');
        if (colon == std::string::npos) continue;
        std::string name = h.substr(0, colon);
        for (auto& c : name) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        size_t v = h.find_first_not_of(' ', colon + 1);
        r.headers[name] = v == std::string::npos ? "" : h.substr(v);
    }
    size_t len = r.has("content-length") ? std::stoull(r.header("content-length")) : 0;
    if (!head && len) {
        if (!read_until(s, pending, [len](const std::string& b) { return b.size() >= len; }, timeoutMs))
            return r;
        r.body = pending.substr(0, len);
        pending.erase(0, len);
    }
    r.ok = true;
    return r;
}

// One request on a fresh connection.
inline Response fetch(int port, const std::string& request, bool head = false) {
    int s = connect_to(port);
    if (s < 0) return {};
    std::string pending;
    Response r;
    if (send_text(s, request)) r = read_response(s, pending, head);
    close(s);
    return r;
}

// True when the peer closes s (EOF) within timeoutMs; what it sends first is dropped.
inline bool closed_by_peer(int s, int timeoutMs) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        std::string drop;
        ssize_t n = recv_some(s, drop, end);
        if (n == 0) return true;
        if (n < 0) return false;
    }
}

inline std::string get(const std::string& path, const std::string& extra = "", const std::string& method = "GET") {
    return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
}

}  // namespace httptest
