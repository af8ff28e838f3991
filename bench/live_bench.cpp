// Live relay throughput and latency: a 20 Mbit/s TS input (UDP datagrams of
// seven packets sent to the server's channel port) relayed by a started
// server to 1, 10 and 50 HTTP clients of the channel, in a private network
// namespace. Reports the server's CPU per client (process CPU less the
// clients' and the sender's own threads, in % of one core), the rate each
// client receives, and the added latency from the datagram's send to the
// client's receive (p50/p99; the sender stamps one packet per datagram).
// Needs root. LIVE_BENCH_SECONDS sets the measuring time (default 4).
#include <benchmark/benchmark.h>

#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>

#include "../tests/live_test_support.h"
#include "dirdbase.h"
#include "dirdbase_channel.h"
#include "vdlna_dms.h"

namespace {

namespace fs = std::filesystem;
using livetest::Clock;

// The first call of server() builds one server and one sender, and the runs for 1, 10 and 50
// clients share them; a setup failure is kept in the error text and skips each run. A run opens
// its streams first, then gives each client a thread that reads until a common end time and keeps
// samples only from a common start half a second in. Meanwhile the main thread takes CPU snapshots
// around the same window and subtracts the sender's and clients' shares from the process total.
constexpr int kPort = 8330, kUpnpPort = 2500, kChannelPort = 5300;
constexpr uint64_t kRate = 20000000;

struct Server {
    std::string error, dir, path;
    DmsOpenSettings settings{};
    VUPnPDevice* dev = nullptr;
    std::unique_ptr<livetest::Sender> sender;
};

bool write(const std::string& path, const std::string& text)
{
    FILE* f = fopen(path.c_str(), "w");
    if (!f) return false;
    fputs(text.c_str(), f);
    return fclose(f) == 0;
}

Server* server()
{
    // The lambda runs once, on the first call. The object is not deleted, so no destructor of it
    // runs at program exit while the server is still up.
    static Server* s = [] {
        auto* s = new Server;
        // unshare moves the calling thread alone, and threads created later inherit its namespace,
        // so this has to come before the server, sender and clients start. A new namespace has its
        // loopback down, hence the ip command.
        if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0 || system("ip link set lo up") != 0) {
            s->error = "needs root for a private network namespace";
            return s;
        }
        char tmpl[] = "/tmp/dms-live-bench-XXXXXX";
        s->dir = mkdtemp(tmpl);
        fs::create_directories(s->dir + "/media");
        // The port written here must equal the one given to the sender below, or the channel
        // receives nothing.
        write(s->dir + "/channels.m3u", "#EXTM3U\n#EXTINF:-1 tvg-chno=\"1\",Bench\nudp://@:" +
                                            std::to_string(kChannelPort) + "\n");
        write(s->dir + "/dms.conf", "mediaDir=" + s->dir + "/media\nmetaDbDir=" + s->dir + "\nServicePort=" +
                                        std::to_string(kUpnpPort) + "\nContentXferPort=" + std::to_string(kPort) +
                                        "\nnetInterface=lo\n");
        if (parseDmsConfOptions((s->dir + "/dms.conf").c_str(), &s->settings) != 0 ||
            !(s->dev = Dms_Start(&s->settings, "127.0.0.1"))) {
            s->error = "the server did not start";
            return s;
        }
        // Waits at most 500 x 10 ms = 5 s.
        for (int i = 0; i < 500 && VDlna_Dms_GetScanState() != SCAN_STATE_READY; i++) usleep(10000);
        if (!create_broadcast_database(get_pdirdbase_context(), nullptr, 70000, (s->dir + "/channels.m3u").c_str())) {
            s->error = "the channel was not published";
            return s;
        }
        // The id is the 70000 passed to create_broadcast_database; change both together.
        s->path = "/cds/ContentDir/?id=70000";
        std::string ts = fs::path(__FILE__).parent_path().string() + "/../tests/fixtures/h264_aac.ts";
        s->sender = std::make_unique<livetest::Sender>(ts, "127.0.0.1", kChannelPort, livetest::Sender::Mode::Stamped, kRate);
        return s;
    }();
    return s;
}

// Measures the calling thread, so each client has to call it from its own thread.
int64_t thread_cpu_ns()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

int64_t process_cpu_ns()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    auto ns = [](const timeval& t) { return int64_t(t.tv_sec) * 1000000000 + int64_t(t.tv_usec) * 1000; };
    return ns(u.ru_utime) + ns(u.ru_stime);
}

// One client: reads the stream until end, keeping the latency of each stamp.
struct Client {
    std::unique_ptr<livetest::Stream> stream;
    std::vector<int64_t> latencies;
    uint64_t bytes = 0;
    // Nanoseconds from the first measured receive to the end of run(), or 0 if nothing was
    // measured.
    int64_t cpu = 0;
    void run(Clock::time_point from, Clock::time_point end)
    {
        std::string carry;
        std::vector<uint8_t> buf(256 * 1024);
        int64_t cpu0 = 0;
        bool measuring = false;
        while (Clock::now() < end) {
            pollfd p{stream->fd(), POLLIN, 0};
            // The 200 ms limit lets the loop look at the end time again even when no data comes.
            if (poll(&p, 1, 200) <= 0) continue;
            ssize_t n = recv(stream->fd(), buf.data(), buf.size(), 0);
            if (n <= 0) break;
            auto now = Clock::now();
            // Data received before the start time is still read and aligned, but its CPU time,
            // bytes and stamps stay out of the results.
            if (!measuring && now >= from) {
                measuring = true;
                cpu0 = thread_cpu_ns();
            }
            carry.append(reinterpret_cast<char*>(buf.data()), static_cast<size_t>(n));
            // A receive can end inside a 188-byte TS packet, so only whole packets are searched
            // and the rest waits for the next data: 1000 bytes give 5 packets (940 bytes) and
            // carry 60 over. Dropping the rest would misalign what follows.
            size_t whole = carry.size() / 188 * 188;
            if (measuring) {
                int64_t t = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
                for (int64_t sent : livetest::stamps_of(reinterpret_cast<const uint8_t*>(carry.data()), whole))
                    latencies.push_back(t - sent);
                bytes += static_cast<uint64_t>(n);
            }
            carry.erase(0, whole);
        }
        cpu = measuring ? thread_cpu_ns() - cpu0 : 0;
    }
};

void BM_LiveRelay(benchmark::State& state)
{
    Server* s = server();
    if (!s->error.empty()) {
        state.SkipWithError(s->error.c_str());
        return;
    }
    const int n = static_cast<int>(state.range(0));
    const double seconds = getenv("LIVE_BENCH_SECONDS") ? atof(getenv("LIVE_BENCH_SECONDS")) : 4.0;
    for (auto _ : state) {
        // Sized once and not grown, because the threads hold references to the elements.
        std::vector<Client> clients(static_cast<size_t>(n));
        for (auto& c : clients) {
            c.stream = std::make_unique<livetest::Stream>("127.0.0.1", kPort, s->path);
            if (c.stream->status() != 200) {
                state.SkipWithError("a client was refused");
                return;
            }
        }
        auto from = Clock::now() + std::chrono::milliseconds(500);
        auto end = from + std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
        std::vector<std::thread> threads;
        for (auto& c : clients) threads.emplace_back([&c, from, end] { c.run(from, end); });
        std::this_thread::sleep_until(from);
        int64_t p0 = process_cpu_ns(), s0 = s->sender->cpu_ns();
        auto t0 = Clock::now();
        std::this_thread::sleep_until(end);
        // Taken before the joins, so work done after the window does not count.
        int64_t p1 = process_cpu_ns(), s1 = s->sender->cpu_ns();
        double wall = std::chrono::duration<double>(Clock::now() - t0).count();
        // The clients' results are read without a lock, which is only valid once their threads
        // have ended.
        for (auto& t : threads) t.join();
        std::vector<int64_t> all;
        int64_t clientCpu = 0;
        uint64_t bytes = 0;
        for (auto& c : clients) {
            all.insert(all.end(), c.latencies.begin(), c.latencies.end());
            clientCpu += c.cpu;
            bytes += c.bytes;
        }
        std::sort(all.begin(), all.end());
        // Picks a sample by rank and turns nanoseconds into milliseconds: for p50 of 101 samples
        // the index is 0.5 * 100 = 50, the middle one.
        auto pct = [&](double q) { return all.empty() ? 0.0 : all[static_cast<size_t>(q * (all.size() - 1))] / 1e6; };
        // With 2.0 s for the process, 0.3 s for the sender and 0.7 s for the clients over a 4 s
        // window, 1.0 / 4 = 0.25, shown as 25 % of a core, or 2.5 % per client for ten clients.
        double serverCpu = double(p1 - p0 - (s1 - s0) - clientCpu) / 1e9 / wall;
        state.SetIterationTime(wall);
        state.counters["clients"] = n;
        state.counters["server_cpu_%"] = serverCpu * 100;
        state.counters["cpu_per_client_%"] = serverCpu * 100 / n;
        state.counters["client_Mbit/s"] = bytes * 8.0 / 1e6 / wall / n;
        state.counters["latency_p50_ms"] = pct(0.50);
        state.counters["latency_p99_ms"] = pct(0.99);
        state.counters["stamps"] = static_cast<double>(all.size());
        // Destroys the streams before the pause, so the server has 300 ms to settle before the
        // next run.
        clients.clear();
        usleep(300 * 1000);
    }
}
BENCHMARK(BM_LiveRelay)->Arg(1)->Arg(10)->Arg(50)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
