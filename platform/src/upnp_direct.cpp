// Control connections of the UPnP port served on a thread of their own: a
// connection whose requests are well-framed SOAP POSTs to a control URL,
// naming an action with a handler, is read, run and answered here, with no
// hop through the GLib loop. The first request that is anything else (a GET,
// a SUBSCRIBE, a chunked or oversized body...) is left unread and the
// connection handed to the context's HTTP server, which serves it from then on.
#include "upnp_internal.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>

namespace vupnp {

namespace {

constexpr size_t kMaxHead = 8192;
constexpr size_t kMaxThreads = 32;  // more connections than this go to the HTTP server

// The connection threads, joined when they end (at the next accept) or at a stop.
struct Registry {
    std::mutex m;
    struct Running {
        std::thread thread;
        int fd = -1;  // -1 once the thread closes or hands over its socket
    };
    std::map<uint64_t, Running> running;
    std::vector<std::thread> done;
    uint64_t next = 0;
    bool stopping = false;

    void reap(std::unique_lock<std::mutex>& lk) {
        std::vector<std::thread> ended;
        ended.swap(done);
        lk.unlock();
        for (auto& t : ended) t.join();
        lk.lock();
    }
};

Registry& registry() {
    static Registry* r = new Registry;  // connection threads may outlive static destruction
    return *r;
}

// What a connection thread needs of its context, copied at accept time.
struct Target {
    ServerGuard* guard = nullptr;
    uint32_t addr = 0;
    std::vector<VUPnPService*> services;
};

struct Head {
    size_t length = 0;  // through the blank line
    VUPnPService* service = nullptr;
    const ActionInfo* info = nullptr;
    size_t bodyLength = 0;
    bool close = false;
    bool http10 = false;  // kept open only when it asked for it
};

int remaining_ms(std::chrono::steady_clock::time_point end) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

std::string_view header(std::string_view head, const char* name) {
    size_t n = std::strlen(name);
    for (size_t at = head.find("\r\n"); at != std::string_view::npos && at + 2 < head.size();
         at = head.find("\r\n", at + 2)) {
        std::string_view line = head.substr(at + 2, head.find("\r\n", at + 2) - at - 2);
        if (line.size() > n && line[n] == ':' && strncasecmp(line.data(), name, n) == 0) {
            std::string_view v = line.substr(n + 1);
            while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
            while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
            return v;
        }
    }
    return {};
}

size_t header_count(std::string_view head, const char* name) {
    std::string key = std::string("\r\n") + name + ":";
    size_t n = 0;
    for (size_t i = 0; i + key.size() <= head.size(); ++i)
        n += strncasecmp(head.data() + i, key.data(), key.size()) == 0;
    return n;
}

// Whether the request in head is one served here; fills h.
bool ours(const Target& t, std::string_view head, Head& h) {
    if (head.substr(0, 5) != "POST ") return false;
    size_t sp = head.find(' ', 5), eol = head.find("\r\n");
    if (sp == std::string_view::npos || sp > eol) return false;
    std::string path(head.substr(5, sp - 5));
    std::string_view version = head.substr(sp + 1, eol - sp - 1);
    if (version != "HTTP/1.1" && version != "HTTP/1.0") return false;
    // Anything but one plain length is the HTTP server's to judge.
    if (header_count(head, "Transfer-Encoding") || header_count(head, "Expect") ||
        header_count(head, "Content-Length") != 1)
        return false;
    std::string_view length = header(head, "Content-Length");
    if (length.empty() || length.size() > 7 ||
        length.find_first_not_of("0123456789") != std::string_view::npos)
        return false;
    h.bodyLength = std::stoul(std::string(length));
    if (h.bodyLength > kMaxRequestBody) return false;
    std::string_view action = header(head, "SOAPACTION");
    if (action.size() >= 2 && action.front() == '"' && action.back() == '"')
        action = action.substr(1, action.size() - 2);
    size_t hash = action.find('#');
    if (hash == std::string_view::npos) return false;
    std::string name(action.substr(hash + 1));
    for (VUPnPService* svc : t.services) {
        const char* url = svc->info->controlURL;
        if (!url || path != (url[0] == '/' ? std::string(url) : "/" + std::string(url))) continue;
        const ActionInfo* info = find_action(*svc, name.c_str());
        if (!info || !info->handler) return false;
        h.service = svc;
        h.info = info;
    }
    if (!h.info) return false;
    std::string conn(header(head, "Connection"));
    for (char& c : conn) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    h.http10 = version == "HTTP/1.0";
    h.close = h.http10 ? conn.find("keep-alive") == std::string::npos
                       : conn.find("close") != std::string::npos;
    return true;
}

enum class Next { Serve, HandOver, Close };

// Looks at the next request without taking it off the socket.
Next peek_request(int fd, const Target& t, Head& h, std::chrono::steady_clock::time_point end) {
    char buf[kMaxHead];
    int wait = 1;  // ms
    for (;;) {
        // Past the deadline the socket is still looked at once: a thread kept
        // off the processor must not close a request that has come meanwhile.
        pollfd p{fd, POLLIN, 0};
        int left = remaining_ms(end);
        if (poll(&p, 1, left) != 1) return Next::Close;
        ssize_t n = recv(fd, buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return Next::Close;
        if (n < 0) continue;
        std::string_view seen(buf, static_cast<size_t>(n));
        size_t prefix = std::min<size_t>(seen.size(), 5);
        if (seen.substr(0, prefix) != std::string_view("POST ").substr(0, prefix))
            return Next::HandOver;
        size_t blank = seen.find("\r\n\r\n");
        if (blank != std::string_view::npos) {
            h.length = blank + 4;
            return ours(t, seen.substr(0, blank + 2), h) ? Next::Serve : Next::HandOver;
        }
        if (seen.size() == sizeof buf) return Next::HandOver;
        if (left <= 0) return Next::Close;  // the head is still incomplete at the deadline
        // Part of a head: peeking again at once would spin; a slow sender is
        // looked at less and less often.
        std::this_thread::sleep_for(std::chrono::milliseconds(wait));
        wait = std::min(wait * 2, 64);
    }
}

bool read_exactly(int fd, char* out, size_t n, std::chrono::steady_clock::time_point end) {
    while (n > 0) {
        pollfd p{fd, POLLIN, 0};
        int left = remaining_ms(end);
        if (poll(&p, 1, left) != 1) return false;
        ssize_t got = recv(fd, out, n, MSG_DONTWAIT);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) return false;
        if (got < 0) continue;
        out += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

bool send_all(int fd, const std::string& text, int flags) {
    for (size_t at = 0; at < text.size();) {
        ssize_t n = send(fd, text.data() + at, text.size() - at, MSG_NOSIGNAL | flags);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            pollfd p{fd, POLLOUT, 0};  // a slow reader: wait as long as for a request
            if (poll(&p, 1, static_cast<int>(idle_timeout_ms())) != 1) return false;
            continue;
        }
        if (n <= 0) return false;
        at += static_cast<size_t>(n);
    }
    return true;
}

std::string response_head(const VUPnPAction& a, const Head& h) {
    char date[64];
    time_t now = time(nullptr);
    tm t{};
    gmtime_r(&now, &t);
    strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &t);
    std::string out = a.result == 0 ? "HTTP/1.1 200 OK\r\n"
                                    : "HTTP/1.1 500 Internal Server Error\r\n";
    out.append("Server: ").append(VUPnP_GetDescription()).append("\r\nDate: ").append(date);
    out.append("\r\nContent-Type: text/xml; charset=\"utf-8\"\r\nContent-Length: ");
    out.append(std::to_string(a.response.size())).append("\r\nExt: \r\n");
    if (h.close) out.append("Connection: close\r\n");
    else if (h.http10) out.append("Connection: keep-alive\r\n");
    return out.append("\r\n");
}

// One request served; false when the connection ends with it.
bool serve(int fd, const Target& t, const Head& h, std::chrono::steady_clock::time_point end) {
    std::string head(h.length, '\0');
    if (!read_exactly(fd, head.data(), head.size(), end)) return false;
    std::string body(h.bodyLength, '\0');
    if (!read_exactly(fd, body.data(), body.size(), end)) return false;
    VUPnPAction* a = new_action(h.info, h.service, t.addr);
    a->body = g_bytes_new(body.data(), body.size());
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 &&
        peer.sin_family == AF_INET)
        a->peerIp4 = ntohl(peer.sin_addr.s_addr);
    run_action(a);
    bool sent = send_all(fd, response_head(*a, h), MSG_MORE) && send_all(fd, a->response, 0);
    delete a;
    return sent && !h.close;
}

// A socket on its way back to the loop: closed if it never gets there (a stop).
struct Held {
    explicit Held(GSocket* s) : socket(s) {}
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    GSocket* socket;
    ~Held() {
        if (!socket) return;
        g_socket_close(socket, nullptr);
        g_object_unref(socket);
    }
};

// Back to the loop: the HTTP server takes the connection, its next request unread.
void hand_over(const Target& t, GSocket* socket) {
    ServerGuard* g = t.guard;
    auto held = std::make_shared<Held>(socket);
    post_to_loop([g, held] {
        if (!guard_alive(g)) return;
        adopt_connection(g, held->socket);
        held->socket = nullptr;
    });
}

void run_connection(uint64_t id, Target t, GSocket* socket) {
    int fd = g_socket_get_fd(socket);
    Next next = Next::Close;
    for (;;) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(idle_timeout_ms());
        Head h;
        next = peek_request(fd, t, h, end);
        if (next != Next::Serve || !serve(fd, t, h, end)) break;
        next = Next::Close;
    }
    Registry& r = registry();
    std::unique_lock<std::mutex> lk(r.m);
    r.running[id].fd = -1;
    bool keep = next == Next::HandOver && !r.stopping;
    lk.unlock();
    if (keep) {
        hand_over(t, socket);
    } else {
        g_socket_shutdown(socket, FALSE, TRUE, nullptr);
        g_socket_close(socket, nullptr);
        g_object_unref(socket);
    }
    lk.lock();
    auto it = r.running.find(id);
    r.done.push_back(std::move(it->second.thread));
    r.running.erase(it);
}

}  // namespace

bool serve_directly(ServerGuard* guard, const Served* served, GSocket* socket) {
    if (!served) return false;
    Target t;
    t.guard = guard;
    t.addr = served->addr;
    for (const auto& b : served->bindings) t.services.push_back(b->service);
    Registry& r = registry();
    std::unique_lock<std::mutex> lk(r.m);
    r.reap(lk);
    if (r.stopping || r.running.size() >= kMaxThreads) return false;
    g_socket_set_option(socket, IPPROTO_TCP, TCP_NODELAY, TRUE, nullptr);
    uint64_t id = r.next++;
    try {
        // Held under the lock: the thread records its end only once it is listed.
        r.running[id] = {std::thread(run_connection, id, std::move(t), socket),
                         g_socket_get_fd(socket)};
    } catch (const std::system_error&) {
        r.running.erase(id);
        return false;
    }
    return true;
}

void direct_start() {
    Registry& r = registry();
    std::lock_guard<std::mutex> lk(r.m);
    r.stopping = false;
}

void direct_stop() {
    Registry& r = registry();
    std::unique_lock<std::mutex> lk(r.m);
    r.stopping = true;
    for (auto& [id, run] : r.running)
        if (run.fd >= 0) shutdown(run.fd, SHUT_RDWR);  // wakes the thread
    while (!r.running.empty() || !r.done.empty()) {
        r.reap(lk);
        if (!r.running.empty()) {
            lk.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            lk.lock();
        }
    }
}

}  // namespace vupnp
