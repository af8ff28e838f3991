// The UPnP port's connections over real sockets in a private network
// namespace, against a started server: every closed connection gives its
// descriptor back, idle, silent and half-sent connections are closed after the
// idle timeout, the server keeps answering under a 256-descriptor limit, and
// hostile requests are answered at once (run under LeakSanitizer by CI: none
// of them may leak).
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <dirent.h>
#include <filesystem>
#include <thread>
#include <vector>

#include "cds_soap_client.h"
#include "dms_test.h"
#include "upnp_test_net.h"
#include "vdlna_dms.h"
#include "vupnp.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kUpnpPort = 2485;
constexpr int kContentPort = 8315;
// The server gets this as its idle timeout. The waits below are written as this value plus a
// margin and follow when it changes.
constexpr int kIdleMs = 1000;
const char kCds[] = "urn:schemas-upnp-org:service:ContentDirectory:1";

// Descriptors of this process that are sockets (client and server side).
int socket_fds() {
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    // The descriptor that opendir holds appears in the listing too, but it leads to a directory
    // and is not counted.
    while (dirent* e = readdir(d)) {
        char link[64] = {};
        std::string path = std::string("/proc/self/fd/") + e->d_name;
        // readlink writes no terminating null. The array starts zeroed and one byte less is
        // offered, so the text stays terminated.
        if (readlink(path.c_str(), link, sizeof link - 1) > 0 && !strncmp(link, "socket:", 7)) n++;
    }
    closedir(d);
    return n;
}

// The server closes its side some time after the client, so the count is polled every 50 ms and
// not compared once. Fewer sockets than the limit are fine.
bool socket_fds_drop_to(int limit, int waitMs) {
    auto end = Clock::now() + std::chrono::milliseconds(waitMs);
    while (socket_fds() > limit) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// Returns the start of a request without the blank line that ends the headers. Callers append
// their own headers first and must add that line themselves.
std::string head(const std::string& line, bool close) {
    return line + "\r\nHost: 127.0.0.1:" + std::to_string(kUpnpPort) + "\r\n" +
           (close ? "Connection: close\r\n" : "");
}

std::string description_get(bool close) {
    return head("GET /description.xml HTTP/1.1", close) + "\r\n";
}

// The action in the SOAPACTION header and the call in the body are separate arguments, so a test
// can make them disagree. The length is taken from the finished body, and extra must consist of
// whole header lines, since it stands before the blank line.
std::string soap_post(const std::string& action, const std::string& call, bool close = true,
                      const std::string& extra = "") {
    std::string body =
        "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>" + call +
        "</s:Body></s:Envelope>";
    return head("POST /cds_control HTTP/1.1", close) +
           "Content-Type: text/xml; charset=\"utf-8\"\r\nSOAPACTION: \"" + kCds + "#" + action +
           "\"\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra + "\r\n" + body;
}

// Asks for the children of object 0, ten at most, and serves as the well-formed request between
// the faulty ones.
std::string browse_post(bool close) {
    return soap_post("Browse",
                     std::string("<u:Browse xmlns:u=\"") + kCds +
                         "\"><ObjectID>0</ObjectID><BrowseFlag>BrowseDirectChildren</BrowseFlag>"
                         "<Filter>*</Filter><StartingIndex>0</StartingIndex><RequestedCount>10"
                         "</RequestedCount><SortCriteria></SortCriteria></u:Browse>",
                     close);
}

// Its callback port has no listener: the initial event fails at once.
std::string subscribe(bool close) {
    return head("SUBSCRIBE /cds_event HTTP/1.1", close) +
           "CALLBACK: <http://127.0.0.1:9/>\r\nNT: upnp:event\r\nTIMEOUT: Second-300\r\n\r\n";
}

// One request on a new connection, read whole, then closed by the client.
int exchange(const std::string& request, int waitMs = 5000) {
    return upnptest::status_of(upnptest::http("127.0.0.1", kUpnpPort, request, waitMs));
}

// True when the server closes the connection within waitMs.
bool closed_by_server(int fd, int waitMs) {
    auto end = Clock::now() + std::chrono::milliseconds(waitMs);
    for (;;) {
        // The time left is worked out anew on each pass, so a server that keeps sending cannot
        // stretch the wait beyond waitMs.
        int left = upnptest::ms_left(end);
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, left) != 1) return false;
        char buf[4096];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        // 0 is an orderly close and a negative value a reset; both mean that the server let go.
        // Data that arrives before is read and dropped.
        if (n <= 0) return true;
    }
}

// One server is started for the whole suite and shared by the tests. Each test takes its own count
// of sockets and compares with that at its end.
class UpnpConns : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::string why;
        // Without a private network nothing is started. The reason is kept in skip_, and SetUp
        // turns it into a skip for each test.
        if (!dmstest::enter_private_netns(&why)) {
            skip_ = why;
            return;
        }
        // Thousands of client connections from one address: let the namespace
        // reuse ports whose connections are in TIME-WAIT.
        dmstest::write_file("/proc/sys/net/ipv4/tcp_tw_reuse", "1");
        // This leaves 55001 ports for clients. Both server ports lie below the range, so no client
        // connection can occupy one of them.
        dmstest::write_file("/proc/sys/net/ipv4/ip_local_port_range", "10000 65000");
        dir_ = new dmstest::TempDir;
        std::string media = dir_->file("media");
        fs::create_directories(media);
        fs::copy_file(dmstest::fixture("mp3_id3v23.mp3"), media + "/song.mp3");
        // The timeout is set before the server starts, so that its first connections are already
        // under it.
        VUPnP_SetIdleTimeout(kIdleMs);
        server_ = new dmstest::StartedServer;
        server_->start(media, dir_->path(), kUpnpPort, kContentPort, "sql_cds_tree=y\n");
    }
    static void TearDownTestSuite() {
        // The server goes first, because it still uses the directory that is removed at the end.
        // After a skipped start both pointers are null, and deleting them does nothing.
        delete server_;
        server_ = nullptr;
        VUPnP_SetIdleTimeout(0);
        delete dir_;
    }
    void SetUp() override {
        if (!skip_.empty()) GTEST_SKIP() << skip_;
        ASSERT_TRUE(server_ && server_->device());
        // Connections of earlier tests (and the stack's own) have settled.
        std::this_thread::sleep_for(std::chrono::milliseconds(kIdleMs + 300));
        // The count is taken after the pause, when connections left by an earlier test have passed
        // their timeout. Taken sooner it would be too high and could hide a leak.
        start_ = socket_fds();
    }
    static inline std::string skip_;
    static inline dmstest::TempDir* dir_ = nullptr;
    static inline dmstest::StartedServer* server_ = nullptr;
    int start_ = 0;
};

// Three kinds of request, each with and without Connection: close, 2000 times, make 12000
// connections. A single descriptor lost per connection would be plain at the end.
TEST_F(UpnpConns, ClosedConnectionsGiveTheirDescriptorsBack) {
    struct Kind {
        const char* name;
        std::string (*request)(bool close);
    } kinds[] = {{"description GET", description_get},
                 {"SOAP POST", browse_post},
                 {"SUBSCRIBE", subscribe}};
    for (const Kind& k : kinds)
        for (bool close : {false, true}) {
            // The request is built once and sent unchanged 2000 times.
            std::string request = k.request(close);
            int failures = 0;
            for (int i = 0; i < 2000; i++) failures += exchange(request) != 200;
            EXPECT_EQ(failures, 0) << k.name << (close ? " with" : " without")
                                   << " Connection: close";
        }
    EXPECT_TRUE(socket_fds_drop_to(start_, kIdleMs + 2000))
        << "socket descriptors " << socket_fds() << ", at start " << start_;
}

TEST_F(UpnpConns, IdleSilentAndHalfSentConnectionsAreClosedAfterTheTimeout) {
    // A kept connection serves request after request while it is used.
    int reused = upnptest::connect_to("127.0.0.1", kUpnpPort);
    ASSERT_GE(reused, 0);
    for (int i = 0; i < 100; i++) {
        std::string req = i % 2 ? browse_post(false) : description_get(false);
        // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE would
        // end the whole test program.
        send(reused, req.data(), req.size(), MSG_NOSIGNAL);
        ASSERT_EQ(upnptest::status_of(upnptest::read_response(reused, 5000)), 200) << i;
    }
    // The reused connection joins the list, since it too is idle from now on. With 200 answered
    // and 40 unfinished ones, 241 connections are watched.
    std::vector<int> clients{reused};
    for (int i = 0; i < 200; i++) {  // answered once, then idle
        int fd = upnptest::connect_to("127.0.0.1", kUpnpPort);
        std::string req = description_get(false);
        send(fd, req.data(), req.size(), MSG_NOSIGNAL);
        EXPECT_EQ(upnptest::status_of(upnptest::read_response(fd, 5000)), 200);
        clients.push_back(fd);
    }
    for (int i = 0; i < 40; i++) {  // silent, or stopping inside the headers
        int fd = upnptest::connect_to("127.0.0.1", kUpnpPort);
        // The 40 bytes are the request line and one header, 31 and 9, without the blank line. The
        // server is left waiting for the rest of the headers.
        if (i % 2) send(fd, "GET /description.xml HTTP/1.1\r\nHost: x\r\n", 40, MSG_NOSIGNAL);
        clients.push_back(fd);
    }
    auto begin = Clock::now();
    int open = 0;
    // All clients share one deadline of 3000 ms after begin. If the first ones took 800 ms, the
    // next gets 2200, so the loop does not add up 241 separate waits.
    for (int fd : clients) open += !closed_by_server(fd, kIdleMs + 2000 - static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin).count()));
    EXPECT_EQ(open, 0);
    // The client ends are closed whatever the outcome, so that what remains in the count below is
    // the server's.
    for (int fd : clients) close(fd);
    EXPECT_TRUE(socket_fds_drop_to(start_, 1000))
        << "socket descriptors " << socket_fds() << ", at start " << start_;
}

TEST_F(UpnpConns, KeepsAnsweringUnderA256DescriptorLimit) {
    rlimit old{};
    getrlimit(RLIMIT_NOFILE, &old);
    rlimit low = old;
    // Just the soft limit is lowered, so the old value can be set again at the end. Client and
    // server sockets are in the same process and share the 256.
    low.rlim_cur = 256;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    int failures = 0;
    // 1500 requests are several times the limit, so descriptors that were not given back would
    // soon stop new connections.
    for (int i = 0; i < 1500; i++)
        failures += exchange(i % 2 ? browse_post(false) : description_get(false)) != 200;
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(exchange(description_get(true)), 200);
    EXPECT_EQ(exchange(browse_post(true)), 200);
    std::string content = upnptest::http_get("127.0.0.1", kContentPort, "/icon1.jpg");
    // Any status will do. The question is whether the other port still gets a descriptor to answer
    // with.
    EXPECT_NE(upnptest::status_of(content), 0) << "the content port does not answer";
    setrlimit(RLIMIT_NOFILE, &old);
}

TEST_F(UpnpConns, HostileRequestsAreAnsweredAtOnce) {
    std::string browse = std::string("<u:Browse xmlns:u=\"") + kCds + "\"/>";
    std::string search = std::string("<u:Search xmlns:u=\"") + kCds + "\"/>";
    // 300 elements inside each other, properly closed, so that the depth is what the server has to
    // deal with and not broken XML.
    std::string deep;
    for (int i = 0; i < 300; i++) deep += "<a>";
    for (int i = 0; i < 300; i++) deep += "</a>";
    // Entity b stands for eight times the ten letters of a, just 80 characters. The expected error
    // therefore concerns the declarations themselves and not the size of the result.
    std::string laughs =
        "<?xml version=\"1.0\"?><!DOCTYPE s [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;"
        "&a;&a;&a;&a;\">]><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\">"
        "<s:Body><u:Browse xmlns:u=\"" + std::string(kCds) + "\">&b;</u:Browse></s:Body></s:Envelope>";
    // Assembled by hand, because soap_post would put its own XML declaration and envelope around
    // the text.
    std::string laughsPost = head("POST /cds_control HTTP/1.1", true) + "SOAPACTION: \"" + kCds +
                             "#Browse\"\r\nContent-Length: " + std::to_string(laughs.size()) +
                             "\r\n\r\n" + laughs;
    // The first three rows announce a body but send none, and leave the connection open. The
    // server has to decide from the headers, since waiting for the body would last until the idle
    // timeout.
    struct Case {
        const char* name;
        std::string request;
        int status;
        int upnpError;  // 0: not a SOAP fault
    } cases[] = {
        {"Content-Length -1", head("POST /cds_control HTTP/1.1", false) +
                                  "Content-Length: -1\r\n\r\n", 400, 0},
        {"Content-Length of 20 digits", head("POST /cds_control HTTP/1.1", false) +
                                            "Content-Length: 99999999999999999999\r\n\r\n", 400, 0},
        {"Content-Length too large", head("POST /cds_control HTTP/1.1", false) +
                                         "Content-Length: 300000\r\n\r\n", 413, 0},
        {"no action element", soap_post("Browse", ""), 500, 401},
        {"mismatched action element", soap_post("Browse", search), 500, 401},
        {"deeply nested body", soap_post("Browse", "<u:Browse>" + deep + "</u:Browse>"), 500, 401},
        {"nested action", soap_post("Browse", "<x>" + browse + "</x>"), 500, 401},
        {"no XML", soap_post("Browse", "<<<"), 500, 401},
        {"entity declarations", laughsPost, 500, 401},
        {"unknown action", soap_post("Frobnicate", std::string("<u:Frobnicate xmlns:u=\"") +
                                                       kCds + "\"/>"), 500, 401},
    };
    // Each of the ten requests is sent 20 times, so that a small leak per request adds up.
    for (const Case& c : cases)
        for (int i = 0; i < 20; i++) {
            auto t0 = Clock::now();
            std::string raw = upnptest::http("127.0.0.1", kUpnpPort, c.request, 3000);
            auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
            ASSERT_EQ(upnptest::status_of(raw), c.status) << c.name << "\n" << raw;
            // The bound equals the idle timeout, so an answer that came just because the
            // connection ran out of time would not pass.
            EXPECT_LT(ms.count(), 1000) << c.name;
            if (c.upnpError) {
                soaptest::Reply r;
                r.raw = raw;
                soaptest::parse_reply(&r);
                EXPECT_EQ(r.error, c.upnpError) << c.name;
            }
        }
    // After 200 such requests a normal Browse must still work.
    EXPECT_EQ(exchange(browse_post(true)), 200);
    EXPECT_TRUE(socket_fds_drop_to(start_, kIdleMs + 2000));
}

// The request on that many connections opened at once, all driven by this one
// thread: each request is sent as soon as its connection is up (client threads
// beside the server on a loaded host would send late, after the idle timeout of
// the connections the server took). The answers, "" where none came.
std::vector<std::string> exchange_at_once(const std::string& request, int count, int waitMs) {
    // sent is the number of request bytes already written, so a partial send goes on where it
    // stopped. done takes the connection out of the polling.
    struct Client {
        int fd = -1;
        size_t sent = 0;
        std::string got;
        bool done = false;
    };
    std::vector<Client> clients(count);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(kUpnpPort);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (Client& c : clients) {
        // Non-blocking sockets let connect return at once with EINPROGRESS, so all connections are
        // under way together.
        c.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        c.done = connect(c.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 &&
                 errno != EINPROGRESS;
    }
    auto end = Clock::now() + std::chrono::milliseconds(waitMs);
    for (;;) {
        // Both lists are rebuilt on each pass, and polled[i] is the client of polls[i]. The
        // pointers stay valid because clients is not resized.
        std::vector<pollfd> polls;
        std::vector<Client*> polled;
        for (Client& c : clients)
            if (!c.done) {
                polls.push_back({c.fd, 0, 0});
                // A client waits to write until its whole request is out, and to read from then
                // on.
                polls.back().events = c.sent < request.size() ? POLLOUT : POLLIN;
                polled.push_back(&c);
            }
        int left = upnptest::ms_left(end);
        if (polls.empty() || left <= 0 || poll(polls.data(), polls.size(), left) <= 0) break;
        for (size_t i = 0; i < polls.size(); i++) {
            Client& c = *polled[i];
            if (!polls[i].revents) continue;
            if (c.sent < request.size()) {  // connected, or failed: the send tells
                ssize_t n = send(c.fd, request.data() + c.sent, request.size() - c.sent,
                                 MSG_NOSIGNAL);
                if (n > 0) c.sent += static_cast<size_t>(n);
                else c.done = errno != EAGAIN;
                // The next poll decides what comes next: more to write, or the answer.
                continue;
            }
            char buf[8192];
            ssize_t n = recv(c.fd, buf, sizeof buf, 0);
            if (n > 0) c.got.append(buf, static_cast<size_t>(n));
            // The server keeps the connection open after answering, so the end must be seen from
            // the answer itself. A close or a real error also finishes the client, while EAGAIN
            // just means to wait.
            c.done = n == 0 || (n < 0 && errno != EAGAIN) || upnptest::response_complete(c.got);
        }
    }
    std::vector<std::string> answers;
    for (Client& c : clients) {
        // What has arrived is handed back even when it is incomplete; it is up to the caller to
        // judge it.
        answers.push_back(std::move(c.got));
        close(c.fd);
    }
    return answers;
}

// Two hundred control points connecting at the same moment, each keeping its
// connection open after a Browse: every one is answered.
TEST_F(UpnpConns, TwoHundredSimultaneousKeepAliveClientsAreAllServed) {
    constexpr int kClients = 200;
    int served = 0;
    // 10 seconds for all clients together, far more than the idle timeout. A connection that the
    // server closed before answering comes back without a status of 200 and is missing from the
    // sum.
    for (const std::string& answer : exchange_at_once(browse_post(false), kClients, 10000))
        served += upnptest::status_of(answer) == 200;
    EXPECT_EQ(served, kClients);
    // All client ends are closed by now, so the count returns to the start once the server has
    // closed its side as well.
    EXPECT_TRUE(socket_fds_drop_to(start_, kIdleMs + 2000));
}

}  // namespace
