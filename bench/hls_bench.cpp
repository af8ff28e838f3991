// HLS sessions of the streaming service: N clients (1, 4, 10) each read a
// 20 s 720p item as five 4 s segments of the 2 Mbit/s 720p variant, every
// segment on a connection of its own handed to the client's running session.
// Reported: time to the first segment byte, how many times real time each
// client is served (above 1: it plays without waiting), and CPU per client.
// The same for 1 and 4 clients of a live channel: the 720p item sent in real
// time as MPEG-TS over UDP to 127.0.0.1 (ffmpeg), three segments per client;
// a live source comes in real time, so 1 is the best a client can see.
#include <benchmark/benchmark.h>

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "dlna_stream.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kSegments = 5, kSegmentSeconds = 4;

const std::string& item_720p()
{
    static std::string path = [] {
        std::string p = "/tmp/dms-hls-bench-720p.mp4";
        if (access(p.c_str(), R_OK) != 0) {
            std::string cmd = "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1280x720:rate=25:duration=20 "
                              "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=20 -c:v libx264 -preset veryfast "
                              "-b:v 4M -g 50 -pix_fmt yuv420p -c:a aac -b:a 128k " + p;
            if (system(cmd.c_str()) != 0) abort();
        }
        return p;
    }();
    return path;
}

DlnaHandle service()
{
    static DlnaHandle h = [] {
        DlnaInitSettings s{};
        s.maxSessions = 600;
        s.endOfStreamCallback = [](void*, int32_t) {};
        return DlnaInit(&s);
    }();
    return h;
}

// Reads the client side until the session closes it: bytes, and the time of the first.
size_t drain(int fd, Clock::time_point* first)
{
    std::vector<char> buf(256 * 1024);
    size_t total = 0;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 30000) <= 0) break;
        ssize_t n = recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        if (total == 0 && first) *first = Clock::now();
        total += static_cast<size_t>(n);
    }
    return total;
}

struct ClientResult {
    double firstByteMs = 0, seconds = 0;
    size_t bytes = 0;
    bool ok = false;
};

constexpr char kVariant[] =
    "TranscodeEnabled=Yes;OutVideoCodec=H264;OutWidth=1280;OutHeight=720;OutFrameRate=25;OutAudioCodec=AAC;"
    "TransportBitrate=2000000;\r\n";
constexpr int kChannelPort = 5390, kChannelSegments = 3;

// The 720p item sent as a live channel in real time, for the life of the program.
void start_channel()
{
    static bool started = [] {
        std::string ts = "/tmp/dms-hls-bench-720p.ts";
        if (access(ts.c_str(), R_OK) != 0 &&
            system(("ffmpeg -nostdin -v error -y -i " + item_720p() + " -c copy -f mpegts " + ts).c_str()) != 0)
            abort();
        std::string cmd = "ffmpeg -nostdin -v error -re -stream_loop -1 -i " + ts + " -c copy -f mpegts 'udp://127.0.0.1:" +
                          std::to_string(kChannelPort) + "?pkt_size=1316' >/dev/null 2>&1 & echo $! > /tmp/dms-hls-bench-feed.pid";
        if (system(cmd.c_str()) != 0) abort();
        atexit([] { (void)!system("kill $(cat /tmp/dms-hls-bench-feed.pid) 2>/dev/null"); });
        sleep(1);
        return true;
    }();
    (void)started;
}

ClientResult run_client(bool channel = false)
{
    ClientResult r;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return r;
    std::string source = channel ? "/LiveChannel;Type=IP;Address=127.0.0.1;Port=" + std::to_string(kChannelPort) +
                                       ";Protocol=UDP;" + kVariant
                                 : "/File=" + item_720p() + ";TimeOffset=0.000000;" + kVariant;
    const int segments = channel ? kChannelSegments : kSegments;
    SessionOpenSettings o{};
    o.clientSocket = sv[0];
    o.streamSource = source.c_str();
    o.hlsSegment = 1;
    o.liveChannel = channel ? 1 : 0;
    auto t0 = Clock::now();
    DlnaSessionHandle s = DlnaSessionOpen(service(), &o);
    psi_info psi{};
    psi.psiValid = 1;
    if (!s || DlnaSessionStart(s, &psi) != 0) {
        close(sv[0]);
        close(sv[1]);
        if (s) DlnaSessionClose(s);
        return r;
    }
    Clock::time_point first{};
    r.bytes = drain(sv[1], &first);
    close(sv[1]);
    r.firstByteMs = std::chrono::duration<double, std::milli>(first - t0).count();
    r.ok = r.bytes > 0;
    for (int k = 1; k < segments && r.ok; k++) {
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) break;
        SessionUpdateSettings u{};
        u.newConnection = 1;
        u.clientSocket = sv[0];
        u.bytesPerSegment = 2000000 / 8 * kSegmentSeconds;
        u.bytesPerSegment -= u.bytesPerSegment % 188;
        u.segmentNumber = static_cast<uint32_t>(k);
        if (DlnaSessionSetSettings(s, &u) != 0) {
            close(sv[0]);
            close(sv[1]);
            r.ok = false;
            break;
        }
        size_t n = drain(sv[1], nullptr);
        close(sv[1]);
        r.bytes += n;
        r.ok = n > 0;
    }
    r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    DlnaSessionStop(s);
    DlnaSessionClose(s);
    return r;
}

double cpu_seconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void hls_clients(benchmark::State& state, bool channel)
{
    const int n = static_cast<int>(state.range(0));
    item_720p();
    if (channel) start_channel();
    const int segments = channel ? kChannelSegments : kSegments;
    double first = 0, realtime = 0, cpu = 0, worst = 1e9;
    int runs = 0, failed = 0;
    for (auto _ : state) {
        std::vector<ClientResult> results(static_cast<size_t>(n));
        double c0 = cpu_seconds();
        auto t0 = Clock::now();
        std::vector<std::thread> threads;
        for (int i = 0; i < n; i++)
            threads.emplace_back([&results, i, channel] { results[static_cast<size_t>(i)] = run_client(channel); });
        for (auto& t : threads) t.join();
        double wall = std::chrono::duration<double>(Clock::now() - t0).count();
        cpu += (cpu_seconds() - c0) / wall / n;
        for (const auto& r : results) {
            if (!r.ok) {
                failed++;
                continue;
            }
            first += r.firstByteMs;
            double x = segments * kSegmentSeconds / r.seconds;
            realtime += x;
            if (x < worst) worst = x;
        }
        runs++;
    }
    const int served = runs * n - failed;
    state.counters["first_byte_ms"] = served ? first / served : 0;
    state.counters["x_realtime"] = served ? realtime / served : 0;
    state.counters["x_realtime_worst"] = served ? worst : 0;
    state.counters["cpu_per_client"] = runs ? cpu / runs : 0;  // cores
    state.counters["failed"] = failed;
}
void BM_HlsClients720p2M(benchmark::State& state) { hls_clients(state, false); }
void BM_HlsChannelClients720p2M(benchmark::State& state) { hls_clients(state, true); }
BENCHMARK(BM_HlsClients720p2M)->Arg(1)->Arg(4)->Arg(10)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_HlsChannelClients720p2M)->Arg(1)->Arg(4)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
