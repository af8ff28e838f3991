// Transcoding speed of the streaming service on generated 10 s clips:
// 1080p H.264 to 720p H.264 and SD H.264 to SD MPEG-2 with MP2, 1 and 4
// sessions at once (frames per second per session, multiple of real time, CPU
// cores used); the time to the first byte of a transcoded stream; and file
// streaming and Browse throughput alone and while 4 transcodes run.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "../platform/src/stream_transcode.h"
#include "bench_stream.h"
#include "CDS.h"
#include "dirdbase.h"
#include "dlna_stream.h"
#include "vdlna_dms.h"

namespace {

using benchstream::Tcp;
using benchstream::service;
using Clock = std::chrono::steady_clock;
// Both constants describe the clips that sources() generates: 25 frames a second for 10 s is 250
// frames. They must change together with the rate and duration in the ffmpeg commands, or the
// reported frame rates and real-time multiples are wrong.
constexpr double kClipSeconds = 10;
constexpr int kClipFrames = 250;

struct Sources {
    std::string dir, hd, sd, big;
};

// Built on the first call and reused by the benchmarks of this program. The threads of Background
// call this too, and C++ makes concurrent first callers of a local static wait until one of them
// has finished building it, so the clips are generated once.
const Sources& sources()
{
    static Sources s = [] {
        Sources r;
        char tmpl[] = "/tmp/dms-xcode-bench-XXXXXX";
        r.dir = mkdtemp(tmpl);
        r.hd = r.dir + "/hd.mp4";
        r.sd = r.dir + "/sd.mp4";
        r.big = r.dir + "/big.bin";
        const std::string ff = "ffmpeg -hide_banner -loglevel error -y -nostdin ";
        const std::string a = " -f lavfi -i sine=frequency=440:sample_rate=48000:duration=10 -c:a aac -b:a 128k ";
        // Needs an ffmpeg with libx264 on the PATH. A failed command aborts the run, since the
        // benchmarks have nothing to measure without the clips.
        if (system((ff + "-f lavfi -i testsrc2=size=1920x1080:rate=25:duration=10" + a +
                    "-c:v libx264 -preset veryfast -b:v 8M -pix_fmt yuv420p " + r.hd).c_str()) != 0 ||
            system((ff + "-f lavfi -i testsrc2=size=720x576:rate=25:duration=10" + a +
                    "-c:v libx264 -preset veryfast -b:v 2M -pix_fmt yuv420p " + r.sd).c_str()) != 0)
            abort();
        FILE* f = fopen(r.big.c_str(), "wb");
        // 64 blocks of 1 MiB make a file of 67108864 bytes, the same 64 MiB at which the receive
        // loop of BM_FileStream stops. Change both together.
        std::string block(1 << 20, 'm');
        for (int i = 0; i < 64; i++) fwrite(block.data(), 1, block.size(), f);
        fclose(f);
        return r;
    }();
    return s;
}

DlnaTranscodeSetting setting(const char* text)
{
    DlnaTranscodeSetting s{};
    // Aborting on a text that does not parse keeps a mistyped setting from being measured as
    // something else.
    if (DlnaParseTranscodeSetting(text, &s, nullptr, 0) != 0) abort();
    return s;
}

// These texts serve two paths: transcode_all parses them directly, and BM_TranscodeFirstByte
// appends this one to a stream source line, so it has to stay in the form both accept.
const char* kHdTo720 = "TranscodeEnabled=Yes;OutVideoCodec=H264;OutWidth=1280;OutHeight=720;OutAudioCodec=AAC;"
                       "TransportBitrate=4000000;";
const char* kSdToSd = "TranscodeEnabled=Yes;OutVideoCodec=MPEG;OutWidth=720;OutHeight=576;OutAudioCodec=MPEG;"
                      "TransportBitrate=4000000;";

// Transcodes the whole clip; the bytes made.
size_t transcode_all(const std::string& path, const char* text, const std::atomic<bool>* stop = nullptr)
{
    std::string why;
    // Each call opens its own transcoder, so parallel calls stand for separate sessions.
    auto t = dlna::Transcoder::open(path, setting(text), 0, &why);
    if (!t) abort();
    std::vector<uint8_t> buf(64 * 1024);
    size_t total = 0;
    // A read of 0 or less ends the loop. The stop flag is looked at after a read, so a cancelled
    // run leaves after the block in hand, and that block is not added to the total.
    long n;
    while ((n = t->read(buf.data(), buf.size())) > 0 && !(stop && *stop)) total += size_t(n);
    return total;
}

// User plus system time of the whole process, summed over its threads, which is why the difference
// of two calls can exceed the wall time between them. The ffmpeg child processes are not included.
double cpu_seconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Transcodes that loop in the background until the object ends.
struct Background {
    // Initialised before the constructor body starts the threads that read it.
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    explicit Background(int n)
    {
        // The threads capture this, so the object must stay at its address until the destructor
        // has joined them.
        for (int i = 0; i < n; i++)
            threads.emplace_back([this] {
                while (!stop) transcode_all(sources().hd, kHdTo720, &stop);
            });
        if (n) std::this_thread::sleep_for(std::chrono::milliseconds(500));  // all running
    }
    ~Background()
    {
        // The flag has to be set before the joins, because the threads loop until they see it.
        // They test it between clips and, through transcode_all, after each read, so the wait does
        // not last for the rest of a clip.
        stop = true;
        for (auto& t : threads) t.join();
    }
};

void BM_Transcode(benchmark::State& state)
{
    // The first argument picks the clip and its setting, 0 for HD and 1 for SD; the second is the
    // number of parallel sessions.
    const bool hd = state.range(0) == 0;
    const int sessions = int(state.range(1));
    const std::string& path = hd ? sources().hd : sources().sd;
    double wall = 0, cpu = 0;
    for (auto _ : state) {
        double c0 = cpu_seconds();
        auto t0 = Clock::now();
        std::vector<std::thread> ts;
        // Capturing by reference is sound because the threads are joined below, before any of the
        // captured variables goes out of scope.
        for (int i = 0; i < sessions; i++) ts.emplace_back([&] { benchmark::DoNotOptimize(transcode_all(path, hd ? kHdTo720 : kSdToSd)); });
        for (auto& t : ts) t.join();
        wall += std::chrono::duration<double>(Clock::now() - t0).count();
        cpu += cpu_seconds() - c0;
    }
    // Mean wall time of one iteration. The sessions run side by side and each does the whole clip,
    // so this is the time of the slowest one. With 5 s for 2 iterations, per is 2.5, which gives
    // 100 frames per second and 4 times real time for each session.
    double per = wall / double(state.iterations());
    state.counters["fps_per_session"] = kClipFrames / per;
    state.counters["x_realtime_per_session"] = kClipSeconds / per;
    // Both values are totals over the iterations, so the iteration count cancels out: 20 CPU
    // seconds in 5 wall seconds are 4 cores.
    state.counters["cpu_cores"] = cpu / wall;
    state.SetLabel(std::string(hd ? "1080p H.264 -> 720p H.264" : "SD H.264 -> SD MPEG-2+MP2") + ", " +
                   std::to_string(sessions) + " at once");
}
// Real time is used because the work happens on other threads, and the CPU time of the benchmark's
// own thread would show almost none of it.
BENCHMARK(BM_Transcode)->Args({0, 1})->Args({0, 4})->Args({1, 1})->Args({1, 4})->Iterations(2)
    ->Unit(benchmark::kMillisecond)->UseRealTime();

DlnaSessionHandle open_on(int sock, const std::string& src)
{
    SessionOpenSettings o{};
    o.clientSocket = sock;
    // Only the pointer is stored, so src has to outlive the open; the callers keep it for their
    // whole loop.
    o.streamSource = src.c_str();
    return DlnaSessionOpen(service(), &o);
}

// From the session's open to the first transport stream byte on the socket.
void BM_TranscodeFirstByte(benchmark::State& state)
{
    const std::string src = "/File=" + sources().hd + ";ByteRangeBegin=0;ByteRangeEnd=0;EncEnabled=No;PlaySpeed=0;" +
                            kHdTo720 + "\r\n";
    for (auto _ : state) {
        // A fresh connection for each iteration, so the byte received below cannot be left over
        // from an earlier session.
        Tcp tcp;
        DlnaSessionHandle s = open_on(tcp.server, src);
        psi_info psi{};
        if (!s || DlnaSessionStart(s, &psi) != 0) abort();
        char byte;
        // Asking for a single byte returns as soon as anything arrives. An end of stream or an
        // error aborts instead of being timed as a result.
        if (recv(tcp.client, &byte, 1, 0) != 1) abort();
        // Stopping and closing the session are kept out of the measured time.
        state.PauseTiming();
        DlnaSessionStop(s);
        DlnaSessionClose(s);
        state.ResumeTiming();
    }
    state.SetLabel("1080p H.264 -> 720p H.264");
}
BENCHMARK(BM_TranscodeFirstByte)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FileStream(benchmark::State& state)
{
    // Lives until the function returns, so the transcodes run through the whole loop; with 0 it
    // starts no threads and does not sleep.
    Background bg(int(state.range(0)));
    const std::string src = "/File=" + sources().big + ";EncEnabled=No;PlaySpeed=0;\r\n";
    size_t bytes = 0;
    for (auto _ : state) {
        Tcp tcp;
        DlnaSessionHandle s = open_on(tcp.server, src);
        psi_info psi{};
        if (!s || DlnaSessionStart(s, &psi) != 0) abort();
        std::vector<char> buf(1 << 20);
        // Counting up to the file size ends the loop without waiting for the sender to close. If
        // the stream ends early, just the bytes that came are counted.
        size_t got = 0;
        ssize_t n;
        while (got < (64u << 20) && (n = recv(tcp.client, buf.data(), buf.size(), 0)) > 0) got += size_t(n);
        bytes += got;
        DlnaSessionStop(s);
        DlnaSessionClose(s);
    }
    state.SetBytesProcessed(int64_t(bytes));
    state.SetLabel(std::to_string(state.range(0)) + " transcodes running");
}
BENCHMARK(BM_FileStream)->Arg(0)->Arg(4)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

// A page of 100 children from an in-memory library of 1000 items.
void BM_Browse(benchmark::State& state)
{
    // The benchmark function is entered more than once, for the two arguments among others, so the
    // library is built a single time and its container id kept.
    static uint32_t container = [] {
        // Static, so the settings handed to cds_init stay valid for the rest of the process.
        static DmsOpenSettings settings{};
        char tmpl[] = "/tmp/dms-xcode-browse-XXXXXX";
        snprintf(settings.metaDbDir, sizeof settings.metaDbDir, "%s", mkdtemp(tmpl));
        settings.sql_cds_tree = 1;
        cds_init("http://255.255.255.255:4321/cds", &settings);
        virdir_context* ctx = get_pdirdbase();
        // Waits at most 500 times 10 ms, 5 s in all, for the scan to be ready, then goes on in
        // either case.
        for (int i = 0; i < 500 && VDlna_Dms_GetScanState() != SCAN_STATE_READY; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        uint32_t id = getFreeUserContainerId(ctx);
        create_and_insert_container(ctx, get_container(ctx->DirRoot, VIDEO_CONTAINER_ID), id, "Big", "1");
        for (int n = 0; n < 1000; n++) {
            cds_object* item = cds_object_create();
            item->id = dirdb_take_object_ids(ctx, 1);
            strcpy(item->restricted, "1");
            cds_object_set_title(item, ("Item " + std::to_string(n)).c_str());
            snprintf(item->mime_class, sizeof item->mime_class, "object.item.videoItem");
            cds_object_set_fullpath(item, ("/media/f" + std::to_string(n) + ".ts").c_str());
            snprintf(item->file_info.protocol, sizeof item->file_info.protocol, "http-get:*:video/mpeg:*");
            cds_object_make_url(ctx, item);
            insert_item(get_container(ctx->DirRoot, id), item);
            // With sql_cds_tree set the caller still owns the item after the insert and has to
            // destroy it; Tree::add in the tree benchmark follows the same rule.
            cds_object_destroy(item);
        }
        return id;
    }();
    Background bg(int(state.range(0)));
    uint32_t page = 0;
    for (auto _ : state) {
        CDS_RESULT r = {};
        r.Result = buffer_new();
        // The start index runs 0, 100, up to 900 and then back to 0, so ten requests cover the
        // 1000 items. A page of 100 stays under CDS_MAX_PAGE.
        CDS_REQUEST req = {container, "BrowseDirectChildren", "*", (page++ % 10) * 100, 100, ""};
        benchmark::DoNotOptimize(cds_browse(&req, 1, &r));
        buffer_free(r.Result);
    }
    // One item here is one Browse call, so the rate shown is pages per second; multiply by 100 for
    // objects.
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(std::to_string(state.range(0)) + " transcodes running");
}
BENCHMARK(BM_Browse)->Arg(0)->Arg(4)->MinTime(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
