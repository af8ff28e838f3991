// Content-port benchmarks against a started server in a private network
// namespace (root only), each beside a minimal sendfile() server written here
// that serves the same 200 MB file (the limit): full GET throughput and 64 KB
// random range GETs per second with 1 and 8 clients, and the time to the
// first body byte of a time-seek request.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../tests/http_client.h"
#include "dirdbase.h"
#include "vdlna_dms.h"

namespace {

namespace fs = std::filesystem;
// Each benchmark takes a target index, 0 for the server or 1 for the plain sendfile loop, and
// sends both the same requests through the same client code, so the figures compare directly. The
// first call of setup() enters the namespace, writes the media file, starts the server, looks up
// the file's URL and starts the comparison server; later calls return the same object. A failure
// there is kept as text in Setup::error, which each benchmark checks first and turns into a skip.
// The client threads run inside run_clients(), whose wall time is reported as the iteration time.
constexpr int kUpnpPort = 2497, kDmsPort = 8327, kLimitPort = 8329;
// 209715200 bytes, unless HTTP_BENCH_MB sets another size.
constexpr uint64_t kFileBytes = 200ull << 20;
constexpr uint64_t kRangeBytes = 64 << 10;

// Result of the one-time set-up. An empty error means the benchmarks may run; dev and dir keep
// what was reached before a failure, so main can clean up a partial set-up.
struct Setup {
    std::string error, dir, file, url;
    uint64_t size = 0;
    DmsOpenSettings settings{};
    VUPnPDevice* dev = nullptr;
};

// ---- the minimal sendfile server (keep-alive, one Range, nothing else) ----
void serve_limit_client(int c, const std::string& path, uint64_t size) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // Lives as long as the connection: bytes received beyond one request's header stay here as the
    // start of the next request.
    std::string buf;
    for (;;) {
        // Also the normal way out: when the client closes or sends nothing for 30 s, the loop ends
        // and both descriptors are closed below.
        if (!httptest::read_until(c, buf, [](const std::string& b) { return b.find("\r\n\r\n") != std::string::npos; },
                                  30000))
            break;
        size_t end = buf.find("\r\n\r\n");
        std::string req = buf.substr(0, end);
        buf.erase(0, end + 4);
        // Both ends are inclusive, as in an HTTP range, so without a Range header the length e - b
        // + 1 is the whole file.
        uint64_t b = 0, e = size - 1;
        size_t r = req.find("Range: bytes=");
        if (r != std::string::npos) {
            // The 13 skips "Range: bytes=". For "Range: bytes=100-199" this gives b = 100 and e =
            // 199, a length of 100. Both ends have to be present, which is how BM_RangeGet64K
            // writes them.
            b = std::stoull(req.substr(r + 13));
            e = std::stoull(req.substr(req.find('-', r + 13) + 1));
        }
        std::string head = std::string(r == std::string::npos ? "HTTP/1.1 200 OK" : "HTTP/1.1 206 Partial Content") +
                           "\r\nContent-Length: " + std::to_string(e - b + 1) + "\r\n\r\n";
        int on = 1, uncork = 0;
        // Corking holds back partial segments, so the header travels together with the first file
        // bytes instead of in a small packet of its own.
        setsockopt(c, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
        send(c, head.data(), head.size(), MSG_NOSIGNAL);
        off_t off = static_cast<off_t>(b);
        uint64_t left = e - b + 1;
        while (left > 0) {
            // Sends at most 4 MiB per call. sendfile advances off itself and may send less than
            // asked, so only left has to be tracked.
            ssize_t n = sendfile(c, fd, &off, left > (4u << 20) ? (4u << 20) : left);
            if (n <= 0) break;
            left -= static_cast<uint64_t>(n);
        }
        setsockopt(c, IPPROTO_TCP, TCP_CORK, &uncork, sizeof uncork);  // the tail goes out now
        // Switching TCP_NODELAY on makes Linux push out what is still queued, and switching it off
        // again restores the default for the next response.
        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &uncork, sizeof uncork);
        // After a short body the connection cannot be reused: the client still expects the
        // announced bytes and would take the next header for them.
        if (left) break;
    }
    close(fd);
    close(c);
}

void start_limit_server(const std::string& path, uint64_t size) {
    int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kLimitPort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // Listening before the accept thread exists means clients can connect as soon as this function
    // returns; until accepted they wait in the backlog.
    listen(l, 64);
    // Path and size are captured by value because the thread outlives this call. It has no exit
    // condition and runs until the process ends.
    std::thread([l, path, size] {
        for (;;) {
            int c = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
            // One detached thread per connection, which takes over the socket and closes it. A
            // failed accept is simply tried again.
            if (c >= 0) std::thread(serve_limit_client, c, path, size).detach();
        }
    }).detach();
}

// ---- the server under test ----
bool private_netns() {
    // Evaluated left to right, so nothing is unshared without root. The namespace belongs to the
    // calling thread and is inherited by threads created later, so this has to run before the
    // server and its clients start.
    return geteuid() == 0 && unshare(CLONE_NEWNET) == 0 &&
           system("ip link set lo up && ip link set lo multicast on && "
                  "ip route add 239.0.0.0/8 dev lo src 127.0.0.1") == 0;
}

void make_file(Setup& s) {
    // Located relative to this source file, so the benchmark can be run from any directory as long
    // as the source path compiled in still resolves.
    std::string fixture = fs::path(__FILE__).parent_path().string() + "/../tests/fixtures/h264_aac.ts";
    std::ifstream in(fixture, std::ios::binary);
    std::string clip((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::ofstream out(s.file, std::ios::binary);
    const uint64_t want = getenv("HTTP_BENCH_MB") ? std::stoull(getenv("HTTP_BENCH_MB")) << 20 : kFileBytes;
    // Whole copies of the clip are appended until the wanted size is reached, so the file may be
    // larger: with a 3 MiB clip, 200 MiB becomes 67 copies, or 201 MiB. The empty check prevents
    // an endless loop when the fixture cannot be read.
    for (uint64_t done = 0; !clip.empty() && done < want; done += clip.size()) out << clip;
    s.size = clip.empty() ? 0 : fs::file_size(s.file);
}

Setup* setup() {
    // Run once, on first use. The object is never freed, so the pointer stays valid for the
    // threads still running at exit.
    static Setup* s = [] {
        auto* s = new Setup;
        if (!private_netns()) {
            s->error = "needs root for a private network namespace";
            return s;
        }
        char tmpl[] = "/tmp/http_bench_XXXXXX";
        s->dir = mkdtemp(tmpl) ? tmpl : "";
        fs::create_directories(s->dir + "/media");
        fs::create_directories(s->dir + "/info");
        s->file = s->dir + "/media/big.ts";
        make_file(*s);
        std::string conf = s->dir + "/dms.conf";
        std::ofstream(conf) << "mediaDir=" << s->dir << "/media\nmetaDbDir=" << s->dir << "\nmetaInfoDir=" << s->dir
                            << "/info\nServicePort=" << kUpnpPort << "\nContentXferPort=" << kDmsPort
                            << "\nnetInterface=lo\n";
        // The server is started only if the configuration parses, so dev is still null after a
        // parse failure.
        if (parseDmsConfOptions(conf.c_str(), &s->settings) != 0 || !(s->dev = Dms_Start(&s->settings, "127.0.0.1"))) {
            s->error = "server did not start";
            return s;
        }
        // Gives the initial scan up to about 5 s to finish before the rescan of the media
        // directory is requested.
        for (int i = 0; i < 500 && VDlna_Dms_GetScanState() != SCAN_STATE_READY; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        VDlna_Dms_ReScan(&s->settings, (s->dir + "/media").c_str(), 1);
        // Declared before the lookup so that it is destroyed last: the guard covers the lookup,
        // the copying of the URL and the release of the item.
        dirdb_read_guard hold;
        cds_object* it = getItemByFullpath(get_pdirdbase_context(), s->file.c_str());
        if (it) s->url = std::string(it->file_info.url).substr(std::string(it->file_info.url).find("/cds/"));
        dirdb_release_lookup(it);
        if (s->url.empty()) s->error = "the file was not scanned";
        start_limit_server(s->file, s->size);
        return s;
    }();
    return s;
}

// A client socket with a receive buffer of its own size: on the loopback's 64 KB
// segments a small auto-tuned window stalls answers.
int client(int port) { return httptest::connect_to(port, 4 << 20); }

// The index is the first benchmark argument, so this function and label() must agree with the {0,
// 1} in the registrations.
int port_of(int which) { return which == 0 ? kDmsPort : kLimitPort; }
std::string label(int which) { return which == 0 ? "server" : "sendfile limit"; }

// Reads a response, discarding the body; the body bytes read, or -1.
int64_t drain(int s, std::string& pending) {
    httptest::Response r = httptest::read_response(s, pending, true, 30000);
    if (!r.ok || (r.status != 200 && r.status != 206)) return -1;
    // The body is delimited by Content-Length alone, which lets the connection stay open for the
    // next request.
    uint64_t len = std::stoull(r.header("content-length"));
    // Body bytes that arrived with the header count first. The minimum leaves anything beyond this
    // body in pending, for the next response.
    uint64_t got = std::min<uint64_t>(pending.size(), len);
    pending.erase(0, got);
    // One buffer of 1 MiB per client thread, reused for later requests, so small range reads do
    // not each pay for an allocation.
    static thread_local std::vector<char> buf(1 << 20);
    while (got < len) {
        // Never asks for more than the rest of this body: with 65536 announced and 1000 already
        // pending, at most 64536 are read.
        ssize_t n = recv(s, buf.data(), std::min<uint64_t>(buf.size(), len - got), 0);
        if (n <= 0) return -1;
        got += static_cast<uint64_t>(n);
    }
    return static_cast<int64_t>(got);
}

// Runs clients threads of body(client index) and answers the wall time in seconds.
template <class Fn>
double run_clients(int clients, Fn body) {
    // The clock covers creating and joining the threads, so the result is the time until the
    // slowest client is done.
    auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> ts;
    for (int c = 0; c < clients; c++) ts.emplace_back(body, c);
    for (auto& t : ts) t.join();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_FullGet(benchmark::State& state) {
    Setup* s = setup();
    if (!s->error.empty()) return state.SkipWithError(s->error.c_str());
    const int which = static_cast<int>(state.range(0)), clients = static_cast<int>(state.range(1));
    // The sendfile server ignores the path and always sends its one file, so any name would do for
    // it.
    std::string path = which == 0 ? s->url : "/big.ts";
    std::atomic<int64_t> bytes{0};
    std::atomic<bool> failed{false};
    for (auto _ : state) {
        state.SetIterationTime(run_clients(clients, [&](int) {
            // The connection is opened inside the timed part, so each transfer includes its
            // set-up. The cost is the same kind for both targets.
            int sock = client(port_of(which));
            std::string pending;
            httptest::send_text(sock, httptest::get(path));
            int64_t n = drain(sock, pending);
            // drain() answers -1 on an error, which also differs from the size. The worker only
            // sets the flag, and the benchmark's own thread reports it after the loop.
            if (n != static_cast<int64_t>(s->size)) failed = true;
            bytes += n;
            close(sock);
        }));
    }
    if (failed) state.SkipWithError("a transfer was incomplete");
    state.SetBytesProcessed(bytes);
    state.SetLabel(label(which));
}
// The product gives four runs: each target with 1 and with 8 clients. Manual time makes the
// throughput follow from the wall time of run_clients().
BENCHMARK(BM_FullGet)->ArgsProduct({{0, 1}, {1, 8}})->UseManualTime()->Iterations(4)->Unit(benchmark::kMillisecond);

void BM_RangeGet64K(benchmark::State& state) {
    Setup* s = setup();
    if (!s->error.empty()) return state.SkipWithError(s->error.c_str());
    const int which = static_cast<int>(state.range(0)), clients = static_cast<int>(state.range(1));
    std::string path = which == 0 ? s->url : "/big.ts";
    const int kPerClient = getenv("HTTP_BENCH_REQS") ? atoi(getenv("HTTP_BENCH_REQS")) : 200;
    std::atomic<int64_t> done{0};
    std::atomic<bool> failed{false};
    for (auto _ : state) {
        state.SetIterationTime(run_clients(clients, [&](int c) {
            // A fixed seed per client, 1 for client 0 and 7920 for client 1, makes the offsets
            // differ between clients but repeat across iterations and targets, so both servers
            // answer the same ranges.
            std::mt19937_64 rng(static_cast<uint64_t>(c) * 7919 + 1);
            int sock = client(port_of(which));
            std::string pending;
            for (int i = 0; i < kPerClient; i++) {
                // Keeps the whole range inside the file, which must be larger than 64 KiB. The end
                // is inclusive: b = 1000 asks for bytes=1000-66535.
                uint64_t b = rng() % (s->size - kRangeBytes);
                std::string range = "Range: bytes=" + std::to_string(b) + "-" + std::to_string(b + kRangeBytes - 1) + "\r\n";
                // An answer carrying the whole file is rejected too, since its length differs from
                // the range. After a failure the position in the stream is unknown, so the client
                // stops.
                if (!httptest::send_text(sock, httptest::get(path, range)) ||
                    drain(sock, pending) != static_cast<int64_t>(kRangeBytes)) {
                    failed = true;
                    break;
                }
                done++;
            }
            close(sock);
        }));
    }
    if (failed) state.SkipWithError("a range request failed");
    // Counts completed requests over all clients and iterations, from which the library derives
    // requests per second.
    state.SetItemsProcessed(done);
    state.SetLabel(label(which));
}
BENCHMARK(BM_RangeGet64K)->ArgsProduct({{0, 1}, {1, 8}})->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);

// Time from sending a time-seek GET until its first body byte (cached media information).
void BM_TimeSeekFirstByte(benchmark::State& state) {
    Setup* s = setup();
    if (!s->error.empty()) return state.SkipWithError(s->error.c_str());
    for (auto _ : state) {
        // Connected before the clock starts, so unlike in the other two benchmarks the connection
        // is not part of the time.
        int sock = client(kDmsPort);
        std::string pending;
        auto t0 = std::chrono::steady_clock::now();
        httptest::send_text(sock, httptest::get(s->url, "TimeSeekRange.dlna.org: npt=1-\r\n"));
        httptest::Response r = httptest::read_response(sock, pending, true, 10000);
        // The first body bytes may have come with the header, and then there is nothing to wait
        // for. Otherwise it waits until 10 s after the start, and a still empty buffer is reported
        // as an error below.
        if (r.status == 200 && pending.empty()) httptest::recv_some(sock, pending, t0 + std::chrono::seconds(10));
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        close(sock);
        if (r.status != 200 || pending.empty()) return state.SkipWithError(("time seek answered " + std::to_string(r.status)).c_str());
    }
}
BENCHMARK(BM_TimeSeekFirstByte)->UseManualTime()->Iterations(50)->Unit(benchmark::kMicrosecond);

}  // namespace

// The server is stopped after the runs; the sendfile server's detached threads
// end with the process.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Normally returns the existing set-up. If a filter left no benchmark to run, it is built here
    // and then taken down again.
    Setup* s = setup();
    // The server is stopped before its directory is removed, because its media and database files
    // are in there.
    if (s->dev) Dms_Stop(s->dev, &s->settings);
    if (!s->dir.empty()) fs::remove_all(s->dir);
    // Ends without running static destructors, which the detached threads could otherwise still be
    // racing with.
    std::_Exit(0);
}
