// File streaming sessions over real sockets: the whole body, byte ranges,
// time-seek offsets, stop in mid-stream, one end-of-stream callback per
// started session and none after Close, refused sources, and QoS options.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "dlna_stream.h"
#include "dms_test.h"
#include "support/loopback_pair.h"
#include "vthread.h"

namespace {

using namespace std::chrono_literals;

std::mutex g_mutex;
std::vector<void*> g_callbacks;

void on_eos(void* ctx, int32_t code) {
    std::lock_guard<std::mutex> lock(g_mutex);
    EXPECT_EQ(DLNA_EOS_END, code);
    g_callbacks.push_back(ctx);
}

size_t callbacks_for(void* ctx) {
    std::lock_guard<std::mutex> lock(g_mutex);
    size_t n = 0;
    for (void* c : g_callbacks) n += (c == ctx);
    return n;
}

struct Service {
    DlnaHandle h;
    Service() {
        DlnaInitSettings s{};
        s.maxSessions = 600;
        s.endOfStreamCallback = on_eos;
        h = DlnaInit(&s);
    }
    ~Service() { DlnaUnInit(h); }
};

struct SocketPair {
    int server = -1, client = -1;
    // A TCP connection on 127.0.0.1, or a local stream pair.
    explicit SocketPair(bool tcp) {
        if (!tcp) {
            int sv[2];
            if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0) server = sv[0], client = sv[1];
            return;
        }
        dmstest::LoopbackPair tcpPair;
        std::swap(server, tcpPair.server);
        std::swap(client, tcpPair.client);
    }
    ~SocketPair() {
        if (server >= 0) close(server);
        if (client >= 0) close(client);
    }
};

std::string read_all(int fd) {
    std::string out;
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, size_t(n));
    return out;
}

std::string file_source(const std::string& path, const std::string& extra) {
    return "/File=" + path + ";PvrDecEnabled=No;" + extra + "EncEnabled=No;PlaySpeed=0;\r\n";
}

std::string range_source(const std::string& path, uint64_t b, uint64_t e,
                         double t0 = 0, double t1 = 0) {
    char times[96];
    snprintf(times, sizeof times, "TimeOffset=%f;endTimeOffset=%f;", t0, t1);
    std::string s = "/File=" + path + ";PvrDecEnabled=No;ByteRangeBegin=" + std::to_string(b) +
                    ";ByteRangeEnd=" + std::to_string(e) + ";EncEnabled=No;PlaySpeed=0;" + times + "\r\n";
    return s;
}

DlnaSessionHandle open_stream(DlnaHandle h, int sock, const std::string& src, void* ctx) {
    SessionOpenSettings o{};
    o.clientSocket = sock;
    o.streamSource = src.c_str();
    o.appCtx = ctx;
    return DlnaSessionOpen(h, &o);
}

// Streams src to a fresh socket pair and answers what the client received.
std::string stream_body(DlnaHandle h, const std::string& src, bool tcp, psi_info* psiOut = nullptr) {
    SocketPair sp(tcp);
    EXPECT_GE(sp.server, 0);
    static int tag;
    void* ctx = &tag + (tcp ? 1 : 0);
    size_t before = callbacks_for(ctx);
    DlnaSessionHandle s = open_stream(h, sp.server, src, ctx);
    EXPECT_TRUE(s);
    if (!s) return {};
    psi_info psi{};
    EXPECT_EQ(0, DlnaSessionAcquirePsiInfo(s, &psi));
    if (psiOut) *psiOut = psi;
    EXPECT_EQ(0, DlnaSessionStart(s, &psi));
    // Wait as the HTTP side does: until the session reports it is no longer active.
    SessionStatus st{};
    for (int i = 0; i < 200; ++i) {
        EXPECT_EQ(0, DlnaGetSessionStatus(s, &st));
        if (!st.active) break;
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(0, st.active);
    EXPECT_EQ(0, DlnaSessionStop(s));
    EXPECT_EQ(0, DlnaSessionClose(s));
    shutdown(sp.server, SHUT_WR);
    std::string body = read_all(sp.client);
    EXPECT_EQ(before + 1, callbacks_for(ctx));
    return body;
}

TEST(StreamSession, SendsTheWholeFileAndByteRanges) {
    Service svc;
    for (bool tcp : {false, true}) {
        SCOPED_TRACE(tcp ? "tcp" : "socketpair");
        std::string path = dmstest::fixture("h264_aac.ts");
        std::string file = dmstest::read_file(path);
        const uint64_t size = file.size();
        EXPECT_EQ(file, stream_body(svc.h, range_source(path, 0, size - 1), tcp));
        EXPECT_EQ(file.substr(100, 100), stream_body(svc.h, range_source(path, 100, 199), tcp));
        EXPECT_EQ(file.substr(size - 10), stream_body(svc.h, range_source(path, size - 10, size - 1), tcp));
        // An end past the file (the static-file form gives the size) stops at the last byte.
        EXPECT_EQ(file, stream_body(svc.h, range_source(path, 0, size + 1000), tcp));
        // No range keys: the whole file.
        EXPECT_EQ(file, stream_body(svc.h, file_source(path, ""), tcp));
    }
}

TEST(StreamSession, EmptyFileEndsAtOnceWithOneCallback) {
    Service svc;
    EXPECT_EQ("", stream_body(svc.h, file_source(dmstest::fixture("empty.mp4"), ""), false));
}

TEST(StreamSession, StreamPrefixGoesBeforeTheBody) {
    Service svc;
    std::string path = dmstest::fixture("jpeg_160x120.jpg");
    SocketPair sp(false);
    std::string src = file_source(path, "");
    SessionOpenSettings o{};
    o.clientSocket = sp.server;
    o.streamSource = src.c_str();
    o.streamPrefix = 1;
    o.prefixLength = 5;
    memcpy(o.prefixBytes, "HELLO", 5);
    DlnaSessionHandle s = DlnaSessionOpen(svc.h, &o);
    ASSERT_TRUE(s);
    psi_info psi{};
    ASSERT_EQ(0, DlnaSessionStart(s, &psi));
    SessionStatus st{1};
    while (st.active) {
        DlnaGetSessionStatus(s, &st);
        std::this_thread::sleep_for(5ms);
    }
    DlnaSessionClose(s);
    shutdown(sp.server, SHUT_WR);
    EXPECT_EQ("HELLO" + dmstest::read_file(path), read_all(sp.client));
}

// Offsets of a time seek: inside the file, on a packet (TS), a pack (PS) or
// a frame (indexed containers) boundary, and the body is exactly that range.
TEST(StreamSession, TimeSeekMapsToAlignedByteOffsets) {
    Service svc;
    struct Case {
        const char* file;
        int align;     // packet size, or 0
        bool pack;     // starts with a pack header
    } const cases[] = {
        {"h264_aac.ts", 188, false}, {"h264_aac.m2ts", 192, false}, {"mpeg2_mp2.mpg", 0, true},
        {"h264_aac.mp4", 0, false},  {"h264_aac.mkv", 0, false},    {"wmv2_wma.wmv", 0, false},
        {"mp3_id3v23.mp3", 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        std::string path = dmstest::fixture(c.file);
        std::string file = dmstest::read_file(path);
        const int64_t size = int64_t(file.size());
        psi_info psi{};
        std::string body = stream_body(svc.h, range_source(path, 0, size - 1, 1.0, 0), false, &psi);
        EXPECT_GT(psi.beginFileOffset, 0);
        EXPECT_LT(psi.beginFileOffset, size);
        EXPECT_EQ(size - 1, psi.endFileOffset);
        if (c.align) { EXPECT_EQ(0, psi.beginFileOffset % c.align); }
        if (c.align == 188) { EXPECT_EQ(0x47, (unsigned char)file[psi.beginFileOffset]); }
        if (c.align == 192) { EXPECT_EQ(0x47, (unsigned char)file[psi.beginFileOffset + 4]); }
        if (c.pack) { EXPECT_EQ(std::string("\0\0\1\xBA", 4), file.substr(psi.beginFileOffset, 4)); }
        EXPECT_EQ(file.substr(psi.beginFileOffset), body);

        // A range that ends at 1 s: from the start to the byte before that point.
        psi_info first{};
        body = stream_body(svc.h, range_source(path, 0, size - 1, 0, 1.0), false, &first);
        EXPECT_EQ(0, first.beginFileOffset);
        EXPECT_GT(first.endFileOffset, 0);
        EXPECT_LT(first.endFileOffset, size - 1);
        EXPECT_EQ(file.substr(0, first.endFileOffset + 1), body);
    }
}

// A started session sending a large file to a TCP client that reads nothing.
struct StalledStream {
    dmstest::TempDir tmp;
    Service svc;
    SocketPair sp{true};
    int ctx = 0;
    DlnaSessionHandle s = nullptr;
    StalledStream() {
        std::string path = tmp.file("big.bin");
        EXPECT_TRUE(dmstest::write_file(path, std::string(32 << 20, 'x')));
        s = open_stream(svc.h, sp.server, file_source(path, ""), &ctx);
        psi_info psi{};
        EXPECT_TRUE(s && DlnaSessionStart(s, &psi) == 0);
    }
};

TEST(StreamSession, StopEndsAStalledStreamPromptlyWithOneCallback) {
    StalledStream t;
    ASSERT_TRUE(t.s);
    psi_info psi{};
    EXPECT_NE(0, DlnaSessionStart(t.s, &psi));  // a session starts once
    std::this_thread::sleep_for(100ms);         // the client reads nothing: the send stalls
    SessionStatus st{};
    ASSERT_EQ(0, DlnaGetSessionStatus(t.s, &st));
    EXPECT_EQ(1, st.active);
    EXPECT_EQ(0u, callbacks_for(&t.ctx));
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(0, DlnaSessionStop(t.s));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
    ASSERT_EQ(0, DlnaGetSessionStatus(t.s, &st));
    EXPECT_EQ(0, st.active);
    EXPECT_EQ(1u, callbacks_for(&t.ctx));
    EXPECT_EQ(0, DlnaSessionStop(t.s));  // a second stop changes nothing
    EXPECT_EQ(0, DlnaSessionClose(t.s));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(1u, callbacks_for(&t.ctx));
    // The socket is handed back as it was given: blocking.
    EXPECT_FALSE(fcntl(t.sp.server, F_GETFL) & O_NONBLOCK);
    // A closed session is an unknown handle.
    EXPECT_NE(0, DlnaGetSessionStatus(t.s, &st));
    EXPECT_NE(0, DlnaSessionClose(t.s));
}

TEST(StreamSession, ClientThatGoesAwayEndsTheStream) {
    StalledStream t;
    ASSERT_TRUE(t.s);
    std::this_thread::sleep_for(50ms);
    close(t.sp.client);
    t.sp.client = -1;
    SessionStatus st{1};
    for (int i = 0; i < 300 && st.active; ++i) {
        DlnaGetSessionStatus(t.s, &st);
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(0, st.active);
    EXPECT_EQ(1u, callbacks_for(&t.ctx));
    DlnaSessionClose(t.s);
}

// Runs fn on a thread the platform started (one that keeps its last file open)
// and waits for it.
void on_platform_thread(std::function<void()> fn) {
    std::atomic<bool> done{false};
    struct Arg {
        std::function<void()>* fn;
        std::atomic<bool>* done;
    } arg{&fn, &done};
    ASSERT_TRUE(vthread_create([](void* p) -> void* {
        auto* a = static_cast<Arg*>(p);
        (*a->fn)();
        a->done->store(true);
        return nullptr;
    }, &arg));
    for (int i = 0; i < 1000 && !done; i++) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(done);
}

// A range sent on the caller's thread to a client already gone: the SIGPIPE of
// the failed send is taken, and the caller's signal mask is as it was, on a
// thread of the caller's own and on one the platform started (which keeps
// SIGPIPE blocked for its life).
struct GoneClientRun {
    DlnaHandle h;
    std::string src;
    bool pipeBlockedAfter = false, pipePendingAfter = true;
    size_t callbacks = 0;
};

void* send_to_gone_client(void* arg) {
    auto* run = static_cast<GoneClientRun*>(arg);
    SocketPair sp(false);
    close(sp.client);
    sp.client = -1;
    static int tag;
    size_t before = callbacks_for(&tag);
    DlnaSessionHandle s = open_stream(run->h, sp.server, run->src, &tag);
    if (s) {
        psi_info psi{};
        DlnaSessionAcquirePsiInfo(s, &psi);
        DlnaSessionStart(s, &psi);
        DlnaSessionStop(s);
        DlnaSessionClose(s);
    }
    sigset_t mask, pending;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    sigpending(&pending);
    run->pipeBlockedAfter = sigismember(&mask, SIGPIPE) == 1;
    run->pipePendingAfter = sigismember(&pending, SIGPIPE) == 1;
    run->callbacks = callbacks_for(&tag) - before;
    return nullptr;
}

TEST(StreamSession, RangeToAGoneClientLeavesNoSigpipeAndTheMaskAsItWas) {
    Service svc;
    GoneClientRun own{svc.h, range_source(dmstest::fixture("h264_aac.ts"), 0, 999)};
    send_to_gone_client(&own);  // the test's thread: SIGPIPE not blocked
    EXPECT_FALSE(own.pipeBlockedAfter);
    EXPECT_FALSE(own.pipePendingAfter);
    EXPECT_EQ(1u, own.callbacks);

    GoneClientRun platform = own;
    on_platform_thread([&] { send_to_gone_client(&platform); });
    EXPECT_TRUE(platform.pipeBlockedAfter);
    EXPECT_FALSE(platform.pipePendingAfter);
    EXPECT_EQ(1u, platform.callbacks);
}

// Descriptors of this process open on path.
int descriptors_of(const std::string& path) {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        n += std::filesystem::read_symlink(e.path(), ec) == path;
    }
    return n;
}

// Session after session on one path from one thread: each is served the file
// that is at the path at its open, also when another file was renamed over it,
// and none once it is gone.
TEST(StreamSession, EachSessionOfAThreadReadsTheFileAtThePathNow) {
    Service svc;
    dmstest::TempDir tmp;
    const std::string path = tmp.file("clip.ts"), other = tmp.file("other.ts");
    const std::string src = range_source(path, 0, 7);
    on_platform_thread([&] {
        ASSERT_TRUE(dmstest::write_file(path, "aaaaaaaa"));
        SessionOpenSettings probe{};
        probe.streamSource = src.c_str();
        probe.psiProbe = 1;
        DlnaSessionHandle p = DlnaSessionOpen(svc.h, &probe);
        ASSERT_TRUE(p);
        EXPECT_EQ(0, DlnaSessionClose(p));
        EXPECT_EQ(0, descriptors_of(path));  // a probe leaves nothing open
        EXPECT_EQ("aaaaaaaa", stream_body(svc.h, src, false));
        EXPECT_EQ(1, descriptors_of(path));  // the streamed file is kept for the next range
        EXPECT_EQ("aaaaaaaa", stream_body(svc.h, src, false));
        ASSERT_TRUE(dmstest::write_file(other, "bbbbbbbb"));
        ASSERT_EQ(0, rename(other.c_str(), path.c_str()));
        EXPECT_EQ("bbbbbbbb", stream_body(svc.h, src, false));
        ASSERT_TRUE(dmstest::write_file(path, "cccccccc"));  // in place
        EXPECT_EQ("cccccccc", stream_body(svc.h, src, false));
        ASSERT_EQ(0, unlink(path.c_str()));
        SessionOpenSettings o{};
        o.clientSocket = 1;
        o.streamSource = src.c_str();
        EXPECT_EQ(nullptr, DlnaSessionOpen(svc.h, &o));
        ASSERT_TRUE(dmstest::write_file(path, "dddddddd"));
        EXPECT_EQ("dddddddd", stream_body(svc.h, src, false));
    });
    // Kept for the entry's next range only: the thread may wait for another entry.
    for (int i = 0; i < 80 && descriptors_of(path) != 0; i++) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(0, descriptors_of(path));
}

TEST(StreamSession, CloseWithoutStopAndUnInitEndRunningSessions) {
    dmstest::TempDir tmp;
    std::string path = tmp.file("big.bin");
    ASSERT_TRUE(dmstest::write_file(path, std::string(16 << 20, 'z')));
    int a = 0, b = 0;
    {
        Service svc;
        SocketPair p1(false), p2(false);
        DlnaSessionHandle s1 = open_stream(svc.h, p1.server, file_source(path, ""), &a);
        DlnaSessionHandle s2 = open_stream(svc.h, p2.server, file_source(path, ""), &b);
        ASSERT_TRUE(s1 && s2);
        psi_info psi{};
        ASSERT_EQ(0, DlnaSessionStart(s1, &psi));
        ASSERT_EQ(0, DlnaSessionStart(s2, &psi));
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(0, DlnaSessionClose(s1));
        EXPECT_EQ(1u, callbacks_for(&a));
    }  // DlnaUnInit with s2 still open
    EXPECT_EQ(1u, callbacks_for(&b));
}

TEST(StreamSession, HeadLikeSessionThatIsNeverStartedGetsNoCallback) {
    Service svc;
    SocketPair sp(false);
    int ctx = 0;
    DlnaSessionHandle s = open_stream(svc.h, sp.server, file_source(dmstest::fixture("h264_aac.mp4"), ""), &ctx);
    ASSERT_TRUE(s);
    psi_info psi{};
    EXPECT_EQ(0, DlnaSessionAcquirePsiInfo(s, &psi));
    EXPECT_EQ(1, psi.psiValid);
    EXPECT_EQ(0, DlnaSessionClose(s));
    EXPECT_EQ(0u, callbacks_for(&ctx));
}

TEST(StreamSession, SourcesThatAreNotServedAreRefused) {
    Service svc;
    SocketPair sp(false);
    std::string f = dmstest::fixture("h264_aac.ts");
    const std::string refused[] = {
        "/LiveChannel;Type=DVB;Frequency=474000;",
        "/File=" + f + ";PvrDecEnabled=Yes;ByteRangeBegin=0;ByteRangeEnd=10;EncEnabled=No;PlaySpeed=0;\r\n",
        "/File=" + f + ";PvrDecEnabled=No;ByteRangeBegin=0;ByteRangeEnd=10;EncEnabled=Yes;PlaySpeed=0;\r\n",
        "/File=" + f + ";PvrDecEnabled=No;ByteRangeBegin=0;ByteRangeEnd=10;EncEnabled=No;PlaySpeed=4;\r\n",
        "/File=" + f + ";StreamingEnabled=No;RecEnabled=Yes;FileName=/tmp/x.mpg;",
        "/File=" + f + ";TranscodeEnabled=Yes;OutVideoCodec=VP8;",
        "/File=" + f + ";TranscodeEnabled=Yes;OutWidth=641;",
        "/File=" + f + ";ByteRangeBegin=abc;\r\n",
        "/File=relative.ts;\r\n",
        "File=" + f + ";",
        "/File=" + f + ";Broken;\r\n",
        "/File=" + f + ";ByteRangeBegin=0;\r\nPlaySpeed=1;\r\n",
    };
    for (const std::string& src : refused) {
        SCOPED_TRACE(src);
        EXPECT_EQ(nullptr, open_stream(svc.h, sp.server, src, nullptr));
    }
    SessionOpenSettings o{};
    std::string ok = file_source(f, "");
    o.clientSocket = sp.server;
    o.streamSource = ok.c_str();
    o.hlsSegment = 1;
    o.clientSocket = 0;  // an HLS session needs the connection of its first segment
    EXPECT_EQ(nullptr, DlnaSessionOpen(svc.h, &o));
    o.clientSocket = sp.server;
    o.hlsSegment = 0;
    EXPECT_EQ(nullptr, DlnaSessionOpen(nullptr, &o));
    EXPECT_EQ(nullptr, DlnaSessionOpen(svc.h, nullptr));
    // A probe of a protected file reads its description all the same.
    std::string probe = "/File=" + f + ";ByteRangeBegin=0;ByteRangeEnd=10;EncEnabled=Yes;PlaySpeed=1;\r\n";
    SessionOpenSettings p{};
    p.streamSource = probe.c_str();
    p.psiProbe = 1;
    DlnaSessionHandle s = DlnaSessionOpen(svc.h, &p);
    ASSERT_TRUE(s);
    psi_info psi{};
    EXPECT_EQ(0, DlnaSessionAcquirePsiInfo(s, &psi));
    EXPECT_EQ(1, psi.psiValid);
    EXPECT_NE(0, DlnaSessionStart(s, &psi));  // a probe never streams
    DlnaSessionClose(s);

    DlnaHlsXcdCapabilities* caps = reinterpret_cast<DlnaHlsXcdCapabilities*>(1);
    uint32_t spare = 7;
    ASSERT_EQ(0, DlnaGetHlsXcdCapabilities(&caps, &spare));
    ASSERT_NE(nullptr, caps);
    EXPECT_EQ(4u, caps->segmentDurationSeconds);
}

TEST(StreamSession, QosSetsDscpAndPriority) {
    SocketPair sp(true);
    struct { int cls, tos, prio; } const cases[] = {{2, 34 << 2, 5}, {1, 18 << 2, 4}, {0, 8 << 2, 1}};
    for (auto c : cases) {
        ASSERT_EQ(0, set_dlna_qos(sp.server, c.cls));
        int tos = 0, prio = 0;
        socklen_t len = sizeof tos;
        getsockopt(sp.server, IPPROTO_IP, IP_TOS, &tos, &len);
        len = sizeof prio;
        getsockopt(sp.server, SOL_SOCKET, SO_PRIORITY, &prio, &len);
        EXPECT_EQ(c.tos, tos);
        EXPECT_EQ(c.prio, prio);
    }
    EXPECT_NE(0, set_dlna_qos(sp.server, 3));
    EXPECT_NE(0, set_dlna_qos(-1, 2));
}

TEST(StreamSession, CodecAndTransportNumbersMapToThePlatformsNumbers) {
    EXPECT_EQ(0x1Bu, DlnaToTavrinVideoCodec(DlnaVideoCodec_eH264));
    EXPECT_EQ(0x02u, DlnaToTavrinVideoCodec(DlnaVideoCodec_eMpeg2));
    EXPECT_EQ(0x0Fu, DlnaToTavrinAudioCodec(DlnaAudioCodec_eAac));
    EXPECT_EQ(0x03u, DlnaToTavrinAudioCodec(DlnaAudioCodec_eMpeg));
    EXPECT_EQ(2u, DlnaToTavrinTransportType(DlnaTransportType_eTs));
    EXPECT_EQ(0u, DlnaToTavrinVideoCodec(999));
    EXPECT_EQ(0u, DlnaToTavrinAudioCodec(0));
    EXPECT_EQ(0u, DlnaToTavrinTransportType(0));
}

}  // namespace
