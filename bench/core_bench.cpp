// Benchmarks of the server core: the cost of a debug-log call with the log
// closed, open but filtered out, and open and written; and, in a private
// network namespace (root only), the time from Dms_Start until the device's
// first ssdp:alive is heard, and the time of an idle Dms_Stop.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "../tests/upnp_test_net.h"
#include "dms_msg.h"
#include "vdlna_dms.h"

namespace {

std::string temp_dir() {
    static std::string dir = [] {
        char tmpl[] = "/tmp/dms-bench-XXXXXX";
        return std::string(mkdtemp(tmpl) ? tmpl : "/tmp");
    }();
    return dir;
}

void BM_MsgLogClosed(benchmark::State& state) {
    VlmCloseLog();
    for (auto _ : state) dms_msg_c("bench/CDS.cpp", "Browse", "object %d of %s\n", 42, "container");
}
BENCHMARK(BM_MsgLogClosed);

void BM_MsgLogOpenFilteredOut(benchmark::State& state) {
    VlmOpenLog((temp_dir() + "/filtered.log").c_str(), "HTTP.cpp:*;dirdbase.cpp:scan");
    for (auto _ : state) dms_msg_c("bench/CDS.cpp", "Browse", "object %d of %s\n", 42, "container");
    VlmCloseLog();
}
BENCHMARK(BM_MsgLogOpenFilteredOut);

void BM_MsgLogOpenWritten(benchmark::State& state) {
    VlmOpenLog((temp_dir() + "/written.log").c_str(), "HTTP.cpp:*;CDS.cpp:*");
    for (auto _ : state) dms_msg_c("bench/CDS.cpp", "Browse", "object %d of %s\n", 42, "container");
    VlmCloseLog();
}
BENCHMARK(BM_MsgLogOpenWritten);

/* A fresh network namespace with multicast on its loopback (root only). */
bool private_netns() {
    static int state = 0;
    if (state == 0)
        state = (geteuid() == 0 && unshare(CLONE_NEWNET) == 0 &&
                 system("ip link set lo up && ip link set lo multicast on && "
                        "ip route add 239.0.0.0/8 dev lo src 127.0.0.1") == 0)
                    ? 1
                    : -1;
    return state == 1;
}

bool parse_sample(DmsOpenSettings* s) {
    std::string dir = temp_dir();
    std::string conf = dir + "/dms.conf";
    if (FILE* f = fopen(conf.c_str(), "w")) {
        fprintf(f, "mediaDir=%s/media\nmetaDbDir=%s\nnetInterface=lo\nServicePort=2480\n"
                   "ContentXferPort=8400\nuuid=uuid:bench-0000\n",
                dir.c_str(), dir.c_str());
        fclose(f);
    }
    *s = DmsOpenSettings{};
    return parseDmsConfOptions(conf.c_str(), s) == 0;
}

/* Parses the sample configuration; false (the benchmark skipped) when that
 * or the namespace is not possible. */
bool prepare(benchmark::State& state, DmsOpenSettings* s) {
    const char* why = !private_netns() ? "needs root for a private network namespace"
                      : !parse_sample(s) ? "sample configuration refused"
                                         : nullptr;
    if (why) state.SkipWithError(why);
    return why == nullptr;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_StartToAdvertised(benchmark::State& state) {
    for (auto _ : state) {
        DmsOpenSettings s;
        if (!prepare(state, &s)) return;
        upnptest::SsdpListener listener;  // the first ssdp:alive is the advertisement
        auto t0 = std::chrono::steady_clock::now();
        VUPnPDevice* dev = Dms_Start(&s, "127.0.0.1");
        bool heard = dev && listener.wait_for({"ssdp:alive", "urn:schemas-upnp-org:device:MediaServer:1"}, 5000);
        state.SetIterationTime(seconds_since(t0));
        Dms_Stop(dev, &s);
        if (!heard) {
            state.SkipWithError(dev ? "no advertisement heard" : "start failed");
            return;
        }
    }
}
BENCHMARK(BM_StartToAdvertised)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

void BM_IdleStop(benchmark::State& state) {
    for (auto _ : state) {
        DmsOpenSettings s;
        if (!prepare(state, &s)) return;
        VUPnPDevice* dev = Dms_Start(&s, "127.0.0.1");
        if (!dev) {
            state.SkipWithError("start failed");
            return;
        }
        auto t0 = std::chrono::steady_clock::now();
        Dms_Stop(dev, &s);
        state.SetIterationTime(seconds_since(t0));
    }
}
BENCHMARK(BM_IdleStop)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    private_netns();  // before any thread starts
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    std::filesystem::remove_all(temp_dir(), ec);
    return 0;
}
