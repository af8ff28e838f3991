// File streaming throughput over TCP on 127.0.0.1: a streaming session (worker
// thread, sendfile on the non-blocking socket) against a bare blocking
// sendfile loop, the limit, for a 64 MB file; and the cost of a session's
// open / start / end for a small range.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <atomic>
#include <cstdlib>
#include <fcntl.h>
#include <netinet/in.h>
#include <string>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "bench_stream.h"
#include "dlna_stream.h"

namespace {

using benchstream::Tcp;

constexpr size_t kFileSize = 64 << 20;

// Creates the file on the first call and returns the same path afterwards. The benchmarks call it
// before their loops so that writing 64 MiB is not timed.
const std::string& big_file()
{
    static std::string path = [] {
        char tmpl[] = "/tmp/dms-stream-bench-XXXXXX";
        int fd = mkstemp(tmpl);
        std::string block(1 << 20, 'm');
        // Stops the program if a write fails, because with too short a file drain() would wait on
        // the open connection for bytes that never come.
        for (size_t i = 0; i < kFileSize / block.size(); ++i)
            if (write(fd, block.data(), block.size()) < 0) abort();
        close(fd);
        return std::string(tmpl);
    }();
    return path;
}

// Reads until count bytes arrived.
void drain(int fd, size_t count)
{
    // Static storage keeps 1 MiB off the stack, and thread_local gives each calling thread its own
    // buffer.
    static thread_local char buf[1 << 20];
    while (count) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) return;
        // count is unsigned and each read asks for a full buffer, so callers must pass exactly the
        // number of bytes the peer sends.
        count -= static_cast<size_t>(n);
    }
}

std::atomic<int> g_ended{0};
void on_eos(void*, int32_t) { ++g_ended; }

// One service handle is shared by the session benchmarks, so starting it is not repeated for each
// session.
DlnaHandle service()
{
    static DlnaHandle h = [] {
        DlnaInitSettings s{};
        s.endOfStreamCallback = on_eos;
        return DlnaInit(&s);
    }();
    return h;
}

void BM_SessionFullFile(benchmark::State& state)
{
    Tcp tcp;
    big_file();
    for (auto _ : state) {
        std::string src = "/File=" + big_file() + ";PvrDecEnabled=No;EncEnabled=No;PlaySpeed=0;\r\n";
        SessionOpenSettings o{};
        o.clientSocket = tcp.server;
        o.streamSource = src.c_str();
        DlnaSessionHandle s = DlnaSessionOpen(service(), &o);
        psi_info psi{};
        DlnaSessionStart(s, &psi);
        // The session is closed only after the whole file has arrived. The next pass uses the same
        // connection, so nothing of this one may be left in it.
        drain(tcp.client, kFileSize);
        DlnaSessionClose(s);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFileSize));
}

void BM_BareSendfileFullFile(benchmark::State& state)
{
    Tcp tcp;
    int fd = open(big_file().c_str(), O_RDONLY);
    for (auto _ : state) {
        // Sending needs its own thread: the socket blocks once its buffers are full, and a single
        // thread would then never reach drain(). Creating the thread is part of each pass.
        std::thread sender([&] {
            // sendfile advances this variable and leaves the descriptor's own position alone, so
            // the same fd serves every pass without a seek.
            off_t off = 0;
            while (off < off_t(kFileSize))
                if (sendfile(tcp.server, fd, &off, kFileSize - size_t(off)) <= 0) break;
        });
        drain(tcp.client, kFileSize);
        sender.join();
    }
    close(fd);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFileSize));
}

void BM_Session64KRange(benchmark::State& state)
{
    Tcp tcp;
    big_file();
    uint64_t begin = 0;
    for (auto _ : state) {
        // Steps through the file in 64 KiB blocks in a scattered order. There are 1023 possible
        // starts and 7919 % 1023 = 758 shares no factor with 1023, so all are visited before one
        // repeats. The first start is 758 x 65536 = 49676288, and the highest range still ends
        // inside the file.
        begin = (begin + 7919 * 65536) % (kFileSize - 65536);
        // The range end is inclusive, so begin + 65535 asks for the 65536 bytes that drain() then
        // waits for.
        std::string src = "/File=" + big_file() + ";PvrDecEnabled=No;ByteRangeBegin=" +
                          std::to_string(begin) + ";ByteRangeEnd=" + std::to_string(begin + 65535) +
                          ";EncEnabled=No;PlaySpeed=0;\r\n";
        SessionOpenSettings o{};
        o.clientSocket = tcp.server;
        o.streamSource = src.c_str();
        DlnaSessionHandle s = DlnaSessionOpen(service(), &o);
        psi_info psi{};
        DlnaSessionStart(s, &psi);
        drain(tcp.client, 65536);
        DlnaSessionClose(s);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * 65536);
}

}  // namespace

// Wall time is used here because the sending happens on another thread, whose CPU time the main
// thread's clock would miss.
BENCHMARK(BM_SessionFullFile)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareSendfileFullFile)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Session64KRange)->Unit(benchmark::kMicrosecond)->UseRealTime();

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    unlink(big_file().c_str());
    return 0;
}
