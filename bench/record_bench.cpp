// Recording throughput: four live IP channels fed at 20 Mbit/s each by UDP
// senders on 127.0.0.1, recorded at once to files by the streaming service;
// reports the write rate, the CPU the recording side used (senders' own CPU
// left out) and the TS packets lost (continuity counters checked in the
// files). A second run records the same way through a started server (root
// only, private network namespace) and compares its Browse and file
// streaming rates alone, with the senders running and nothing received, and
// with the four recordings.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "../tests/http_client.h"
#include "../tests/support/ts_check.h"
#include "dirdbase.h"
#include "dirdbase_channel.h"
#include "dlna_stream.h"
#include "vdlna_dms.h"

namespace {

constexpr int kChannels = 4;
constexpr double kBitsPerSecond = 20e6;
constexpr int kBasePort = 5300;
// Seven whole TS packets make 1316 bytes, which fits a 1500-byte Ethernet frame without IP
// fragmentation.
constexpr size_t kDatagram = 7 * 188;

// Counts the calling thread only, so a sender has to call it itself, from inside its own thread.
double thread_cpu_seconds()
{
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

// User plus system time of all threads in the process, senders included. That is why
// BM_FourRecordings subtracts the senders' own figures.
double process_cpu_seconds()
{
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec +
           u.ru_stime.tv_usec / 1e6;
}

// Sends synthetic TS (one PID, continuity counter running) at the bit rate.
struct Sender {
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> packets{0};
    // A plain double is enough: the thread writes it as its last step, and it is read only after
    // finish() has joined that thread.
    double cpu = 0;
    std::thread thread;
    // Starts sending at once. The thread keeps a pointer to this object, so the object must stay
    // at one address (the callers hold it in a unique_ptr), and finish() must run before it is
    // destroyed, because destroying a joinable std::thread ends the program.
    explicit Sender(int port)
    {
        thread = std::thread([this, port] { run(port); });
    }
    void run(int port)
    {
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // Asks for a 4 MiB send buffer; the kernel may cap it at its configured limit.
        int big = 4 << 20;
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        uint8_t buf[kDatagram];
        unsigned cc = 0;
        auto start = std::chrono::steady_clock::now();
        uint64_t sent = 0;
        while (!stop) {
            // The counter carries on from one datagram to the next. Restarting it per datagram
            // would show up as continuity errors when the recorded file is checked.
            for (size_t at = 0; at < kDatagram; at += 188) tstest::ts_packet(buf + at, 0x100, cc++, 0xAB);
            sendto(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
            sent += kDatagram;
            packets += 7;
            // The wake-up time is computed from the start and the total sent, not from the
            // previous wake-up, so a late one is made up and the average rate holds. One datagram
            // is 1316 x 8 / 20e6 = 0.526 ms, so the 1000th is followed by a sleep until 526 ms
            // after the start.
            std::this_thread::sleep_until(start + std::chrono::duration<double>(sent * 8.0 / kBitsPerSecond));
        }
        close(fd);
        cpu = thread_cpu_seconds();
    }
    // The flag has to be set before the join, or the loop in run() would not end. The loop tests
    // it once per datagram. After this returns, packets and cpu hold their final values.
    void finish()
    {
        stop = true;
        thread.join();
    }
};

void BM_FourRecordings(benchmark::State& state)
{
    DlnaInitSettings init{};
    init.ipAddr = "127.0.0.1";
    DlnaHandle h = DlnaInit(&init);
    std::string dir = std::filesystem::temp_directory_path() / "dms-record-bench";
    // Clears what an interrupted earlier run may have left, so that only files of this run are
    // checked.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const double seconds = static_cast<double>(state.range(0));
    for (auto _ : state) {
        std::vector<DlnaSessionHandle> sessions;
        std::vector<std::string> files, sources;
        for (int i = 0; i < kChannels; i++) {
            files.push_back(dir + "/rec" + std::to_string(i) + ".mpg");
            std::filesystem::remove(files.back());
            sources.push_back("/LiveChannel;Type=IP;Address=127.0.0.1;Port=" +
                              std::to_string(kBasePort + i) +
                              ";Protocol=UDP;StreamingEnabled=No;RecEnabled=Yes;FileName=" +
                              files.back() + ";");
            SessionOpenSettings o{};
            o.streamSource = sources.back().c_str();
            DlnaSessionHandle s = DlnaSessionOpen(h, &o);
            psi_info psi{};
            // A session is opened, asked for its stream information and then started with that
            // same record; a failure at any of the three steps skips the benchmark.
            if (!s || DlnaSessionAcquirePsiInfo(s, &psi) != 0 || DlnaSessionStart(s, &psi) != 0) {
                state.SkipWithError("a recording session could not start");
                return;
            }
            sessions.push_back(s);
        }
        std::vector<std::unique_ptr<Sender>> senders;
        // Read after the sessions are open, so their setup cost stays out of the CPU figure.
        double cpu0 = process_cpu_seconds();
        auto t0 = std::chrono::steady_clock::now();
        // The senders are created only when all four recordings have started; packets sent earlier
        // would be counted as lost.
        for (int i = 0; i < kChannels; i++) senders.push_back(std::make_unique<Sender>(kBasePort + i));
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        uint64_t sent = 0;
        double sender_cpu = 0;
        for (auto& s : senders) {
            s->finish();
            sent += s->packets;
            sender_cpu += s->cpu;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the tail reaches the files
        // Includes the 200 ms wait and the joins, so the write rate comes out a little below the
        // feed. Four channels at 20 Mbit/s are 10 MB/s; 5 s of data over at least 5.2 s gives
        // about 9.6 MB/s.
        double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        // Each sender's figure covers its thread's whole life, and all of that life lies after
        // cpu0, so the subtraction leaves the recording threads and this mostly sleeping one.
        double cpu = process_cpu_seconds() - cpu0 - sender_cpu;
        // The sessions are stopped and closed before the files are read below, so the check does
        // not look at a file still being written.
        for (auto s : sessions) {
            DlnaSessionStop(s);
            DlnaSessionClose(s);
        }
        uint64_t bytes = 0, packets = 0, cc_errors = 0;
        for (const auto& f : files) {
            tstest::TsReport r = tstest::ts_check_file(f);
            bytes += r.bytes;
            packets += r.packets;
            // Lost sync is added to the continuity errors, so cc_errors reports damage of both
            // kinds.
            cc_errors += r.cc_errors + r.sync_errors;
        }
        state.counters["write_MBps"] = bytes / elapsed / 1e6;
        // 100 stands for one fully used core, and several busy threads can exceed it. For example,
        // 0.52 s of CPU over 5.2 s gives 10.
        state.counters["cpu_pct"] = 100.0 * cpu / elapsed;
        state.counters["sent_pkts"] = static_cast<double>(sent);
        // Both counts are unsigned, so without the test a file total above the sent total would
        // wrap to a huge number.
        state.counters["lost_pkts"] = static_cast<double>(sent > packets ? sent - packets : 0);
        state.counters["cc_errors"] = static_cast<double>(cc_errors);
    }
    DlnaUnInit(h);
    std::filesystem::remove_all(dir);
}
// The argument is the sending time in seconds. One iteration is enough for a run this long, and
// real time is used because the work happens on other threads while this one sleeps.
BENCHMARK(BM_FourRecordings)->Arg(5)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// ---- through a started server --------------------------------------------

namespace fs = std::filesystem;
// These ports go into the server's configuration file and are also the ones the client side here
// connects to, so both sides change together.
constexpr int kUpnpPort = 2499, kContentPort = 8331;

bool netns_ok = false;  // entered before any thread starts (main)

// A process without root stops at the first test and stays in its normal network. unshare moves
// only the calling thread, and threads and child processes created later inherit the new
// namespace; the ip commands therefore act inside it. A new namespace starts with its loopback
// interface down and no routes, hence the setup. On success BM_FourRecordings runs in there too.
bool private_netns()
{
    return geteuid() == 0 && unshare(CLONE_NEWNET) == 0 &&
           system("ip link set lo up && ip link set lo multicast on && "
                  "ip route add 239.0.0.0/8 dev lo src 127.0.0.1") == 0;
}

// The body is built first because Content-Length needs its size. args goes in unescaped, so
// callers pass ready XML elements. The SOAPACTION header joins the service type and the action
// with a # sign.
std::string soap(const std::string& control, const std::string& type, const std::string& action,
                 const std::string& args)
{
    std::string body = "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/"
                       "soap/envelope/\"><s:Body><u:" + action + " xmlns:u=\"" + type + "\">" +
                       args + "</u:" + action + "></s:Body></s:Envelope>";
    return "POST " + control + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(kUpnpPort) + "\r\nContent-Type: text/xml; charset=\"utf-8\"\r\n"
           "SOAPACTION: \"" + type + "#" + action + "\"\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// Hands back just the HTTP status; the reply's body is dropped, so callers cannot read values such
// as an assigned connection ID from it.
int call(const std::string& control, const std::string& type, const std::string& action,
         const std::string& args)
{
    return httptest::fetch(kUpnpPort, soap(control, type, action, args)).status;
}

const char kCds[] = "urn:schemas-upnp-org:service:ContentDirectory:1";
const char kCms[] = "urn:schemas-upnp-org:service:ConnectionManager:1";
const char kAvt[] = "urn:schemas-upnp-org:service:AVTransport:1";

// An empty error means the server is up and usable. Otherwise error holds the text that the
// benchmark passes to SkipWithError.
struct Served {
    std::string error, dir;
    DmsOpenSettings settings{};
    VUPnPDevice* dev = nullptr;
};

// The static initialiser runs the setup once; later calls get the same object, including an error
// from a failed first attempt. The order matters: the media file, channel list and configuration
// must exist before the server starts, and the channels are published after the scan.
Served* served()
{
    static Served* s = [] {
        auto* s = new Served;
        if (!netns_ok) {
            s->error = "needs root for a private network namespace";
            return s;
        }
        char tmpl[] = "/tmp/record_bench_XXXXXX";
        s->dir = mkdtemp(tmpl) ? tmpl : "/tmp";
        fs::create_directories(s->dir + "/media");
        {
            // Writes 64 blocks of 1 MiB. The content is plain filler, as measure() only counts the
            // bytes it receives.
            std::vector<char> block(1 << 20, 'v');
            FILE* f = fopen((s->dir + "/media/big.ts").c_str(), "wb");
            for (int i = 0; f && i < 64; i++) fwrite(block.data(), 1, block.size(), f);
            if (f) fclose(f);
        }
        std::string list = s->dir + "/channels.m3u", conf = s->dir + "/dms.conf";
        FILE* l = fopen(list.c_str(), "w");
        fprintf(l, "#EXTM3U\n");
        // Channel i listens on port 5310 + i, so 5310 to 5313, apart from the 5300 to 5303 that
        // BM_FourRecordings uses in the same process.
        for (int i = 0; i < kChannels; i++)
            fprintf(l, "#EXTINF:-1 tvg-chno=\"%d\" net=\"LAN\",Channel %d\nudp://@:%d\n", i + 1, i + 1,
                    kBasePort + 10 + i);
        fclose(l);
        FILE* c = fopen(conf.c_str(), "w");
        fprintf(c, "mediaDir=%s/media\nmetaDbDir=%s\nrecordedDir=%s/rec\nServicePort=%d\n"
                   "ContentXferPort=%d\nnetInterface=lo\n",
                s->dir.c_str(), s->dir.c_str(), s->dir.c_str(), kUpnpPort, kContentPort);
        fclose(c);
        if (parseDmsConfOptions(conf.c_str(), &s->settings) != 0) {
            s->error = "configuration refused";
            return s;
        }
        // The benchmark starts its recordings through AVTransport actions, so this is switched on
        // before the server starts.
        s->settings.supportAVTransport = 1;
        if (!(s->dev = Dms_Start(&s->settings, "127.0.0.1"))) {
            s->error = "server did not start";
            return s;
        }
        // Waits for the first scan at most about 5 s (500 x 10 ms) before asking for the rescan of
        // the media folder.
        for (int i = 0; i < 500 && VDlna_Dms_GetScanState() != SCAN_STATE_READY; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        VDlna_Dms_ReScan(&s->settings, (s->dir + "/media").c_str(), 1);
        // 50000 is the base of the IDs that BM_ServeBesideFourRecordings asks for: it requests
        // 50000 + i for channel i. Change both together.
        if (!create_broadcast_database(get_pdirdbase_context(), nullptr, 50000, list.c_str()))
            s->error = "channels not published";
        return s;
    }();
    return s;
}

// Browse requests per second and file GET bytes per second for `seconds`.
void measure(double seconds, double* browses, double* stream_bytes)
{
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> got{0};
    std::thread streamer([&] {
        std::vector<char> buf(1 << 20);
        // Asks for the file again each time it ends, so streaming fills the whole period even when
        // 64 MiB pass quickly. The flag is also tested between receives, so a stop does not wait
        // for the end of the file.
        while (!stop) {
            int c = httptest::connect_to(kContentPort);
            if (c < 0) break;
            httptest::send_text(c, httptest::get("/cds/ContentDir/10000_big.ts"));
            ssize_t n;
            while (!stop && (n = recv(c, buf.data(), buf.size(), 0)) > 0) got += static_cast<uint64_t>(n);
            close(c);
        }
    });
    // A RequestedCount of 0 asks for all children, so the cost of one request grows with the size
    // of the container.
    const std::string args = "<ObjectID>2</ObjectID><BrowseFlag>BrowseDirectChildren</BrowseFlag>"
                             "<Filter>*</Filter><StartingIndex>0</StartingIndex>"
                             "<RequestedCount>0</RequestedCount><SortCriteria></SortCriteria>";
    auto t0 = std::chrono::steady_clock::now();
    auto end = t0 + std::chrono::duration<double>(seconds);
    uint64_t ok = 0;
    while (std::chrono::steady_clock::now() < end)
        if (call("/cds_control", kCds, "Browse", args) == 200) ok++;
    // The deadline is tested only between requests, so the last one may run past it; dividing by
    // the real time keeps the rate right. For example, 400 answers in 4.1 s are 97.6 per second,
    // not 100.
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    stop = true;
    // The join comes before got is read for the result, and before the locals that the thread uses
    // by reference go out of scope.
    streamer.join();
    *browses = ok / elapsed;
    *stream_bytes = got / elapsed;
}

void BM_ServeBesideFourRecordings(benchmark::State& state)
{
    Served* s = served();
    if (!s->error.empty()) {
        state.SkipWithError(s->error.c_str());
        return;
    }
    const double seconds = static_cast<double>(state.range(0));
    // A null URL becomes an empty string, since a std::string must not be built from a null
    // pointer.
    const std::string base = VDlna_Dms_GetBroadcastBaseUrl() ? VDlna_Dms_GetBroadcastBaseUrl() : "";
    for (auto _ : state) {
        double browse0, stream0, browse1, stream1;
        // The baseline has to come first, while no sender is running and nothing is being
        // recorded.
        measure(seconds, &browse0, &stream0);
        std::vector<std::unique_ptr<Sender>> senders;
        for (int i = 0; i < kChannels; i++) senders.push_back(std::make_unique<Sender>(kBasePort + 10 + i));
        // The senders alone (nothing receives yet): their own share of the machine.
        double browse_senders, stream_senders;
        measure(seconds, &browse_senders, &stream_senders);
        // Counts only the Record calls answered with 200, so a value below 4 in the results means
        // that the recording figures were taken under a lighter load.
        int recording = 0;
        for (int i = 0; i < kChannels; i++) {
            // The reply is not parsed. The loop index serves as instance ID below and as
            // connection ID at the end, which relies on the server numbering its connections from
            // 0 in order.
            call("/cms_control", kCms, "PrepareForConnection",
                 "<RemoteProtocolInfo>http-get:*:*:*</RemoteProtocolInfo><PeerConnectionManager>"
                 "</PeerConnectionManager><PeerConnectionID>-1</PeerConnectionID>"
                 "<Direction>Output</Direction>");
            std::string id = "<InstanceID>" + std::to_string(i) + "</InstanceID>";
            call("/avx_control", kAvt, "SetAVTransportURI",
                 id + "<CurrentURI>" + base + "/?id=" + std::to_string(50000 + i) +
                     "</CurrentURI><CurrentURIMetaData></CurrentURIMetaData>");
            if (call("/avx_control", kAvt, "Record", id) == 200) recording++;
        }
        measure(seconds, &browse1, &stream1);
        // The recordings end while the senders are still running, so the files hold fewer packets
        // than were sent. This run therefore reports recorded packets and continuity errors, but
        // no loss.
        for (int i = 0; i < kChannels; i++)
            call("/cms_control", kCms, "ConnectionComplete",
                 "<ConnectionID>" + std::to_string(i) + "</ConnectionID>");
        for (auto& snd : senders) snd->finish();
        uint64_t packets = 0, cc = 0;
        // Each file is removed once checked, so another pass would count only its own recordings.
        for (auto& e : fs::directory_iterator(s->dir + "/rec")) {
            tstest::TsReport r = tstest::ts_check_file(e.path().string());
            packets += r.packets;
            cc += r.cc_errors + r.sync_errors;
            fs::remove(e.path());
        }
        state.counters["recordings"] = recording;
        state.counters["browse_per_s_alone"] = browse0;
        state.counters["browse_per_s_recording"] = browse1;
        state.counters["browse_per_s_senders_only"] = browse_senders;
        state.counters["browse_ratio"] = browse0 > 0 ? browse1 / browse0 : 0;
        // Compares with the run in which only the senders were active, which takes their load out
        // of the result. With 500 requests per second alone, 480 beside the senders and 456 while
        // recording, browse_ratio is 0.912 and this one 0.95. A zero base gives 0 and avoids the
        // division.
        state.counters["browse_ratio_to_senders_only"] =
            browse_senders > 0 ? browse1 / browse_senders : 0;
        state.counters["stream_MBps_alone"] = stream0 / 1e6;
        state.counters["stream_MBps_recording"] = stream1 / 1e6;
        state.counters["stream_ratio"] = stream0 > 0 ? stream1 / stream0 : 0;
        state.counters["stream_ratio_to_senders_only"] =
            stream_senders > 0 ? stream1 / stream_senders : 0;
        state.counters["recorded_pkts"] = static_cast<double>(packets);
        state.counters["cc_errors"] = static_cast<double>(cc);
    }
}
// The argument is the length of one measurement. The benchmark takes three, so a run lasts at
// least 12 s plus the setup.
BENCHMARK(BM_ServeBesideFourRecordings)->Arg(4)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
    // Has to stay the first step: threads that already existed would remain in the old network
    // namespace.
    netns_ok = private_netns();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
