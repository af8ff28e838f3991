// Transcoding sessions of the streaming service on a 5 s H.264 clip: the
// output read back by ffprobe (codecs, size, duration, byte rate), the checked
// setting text, sources that cannot be transcoded, a client that goes away,
// stops during a transcode and several transcodes at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "dlna_stream.h"
#include "dms_test.h"
#include "stream_transcode.h"

namespace {

using namespace std::chrono_literals;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Runs transcodes of one short clip in two ways: through sessions of the streaming service, with a
// local socket pair as the client connection, and directly through dlna::Transcoder. For a
// session, source() writes the request text, transcode() takes it from open to close while a
// second thread drains the client end, and probe() lets ffprobe describe the bytes received. The
// callback counter and the process's thread count are shared by all tests here, so a test takes a
// baseline first and compares against it. This flag lowers the number of parallel sessions under a
// sanitizer.
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// Clang reports its sanitizers through __has_feature. The check needs its own nested #if, because
// a preprocessor without that operator cannot parse the call even behind a defined() test.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// Never reset: a test notes the value first and checks the difference. It is atomic so that a
// callback on another thread can raise it.
std::atomic<int> g_eos{0};
void on_eos(void*, int32_t) { g_eos++; }

// Ties the service to a scope, so it is also shut down when an ASSERT leaves the test early.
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

// A value of -1 marks an end that is not open. A test that closes an end itself must set it to -1,
// or the destructor would close that number again, which may by then belong to another descriptor.
struct Pair {
    int server = -1, client = -1;
    Pair() {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0) server = sv[0], client = sv[1];
    }
    ~Pair() {
        if (server >= 0) close(server);
        if (client >= 0) close(client);
    }
};

std::string clip() { return dmstest::fixture("h264_aac_5s.mp4"); }

// The setting goes last, so its keys follow the fixed ones. With t0 at 0 the time keys take 43
// characters, well inside the buffer.
std::string source(const std::string& path, const std::string& setting, double t0 = 0)
{
    char times[64];
    snprintf(times, sizeof times, "TimeOffset=%f;endTimeOffset=0.000000;", t0);
    return "/File=" + path + ";PvrDecEnabled=No;ByteRangeBegin=0;ByteRangeEnd=0;EncEnabled=No;PlaySpeed=0;" +
           times + setting + "\r\n";
}

DlnaSessionHandle open_session(DlnaHandle h, int sock, const std::string& src)
{
    SessionOpenSettings o{};
    o.clientSocket = sock;
    o.streamSource = src.c_str();
    return DlnaSessionOpen(h, &o);
}

// Reads the client side until the peer closes it (or the deadline).
std::string drain(int fd, std::chrono::seconds limit = 60s)
{
    std::string out;
    char buf[65536];
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        // Waits in slices of 200 ms, so the deadline is checked even when no data arrives. A
        // timeout and an interrupted poll both go round again.
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0) continue;
        ssize_t n = read(fd, buf, sizeof buf);
        // Zero is the peer's end of stream and a negative value an error; either way the caller
        // gets what was read so far.
        if (n <= 0) break;
        out.append(buf, size_t(n));
    }
    return out;
}

// Transcodes the clip with the setting; the transport stream received.
std::string transcode(DlnaHandle h, const std::string& setting, psi_info* psiOut = nullptr)
{
    Pair p;
    DlnaSessionHandle s = open_session(h, p.server, source(clip(), setting));
    EXPECT_TRUE(s) << setting;
    if (!s) return {};
    psi_info psi{};
    EXPECT_EQ(0, DlnaSessionAcquirePsiInfo(s, &psi));
    if (psiOut) *psiOut = psi;
    EXPECT_EQ(0, DlnaSessionStart(s, &psi));
    std::string ts;
    // The client end has to be read while the session runs: 5 s at 4 Mbit/s is about 2.5 MB, more
    // than a local socket normally buffers, so the sender would stall. The string belongs to this
    // thread until the join.
    std::thread reader([&] { ts = drain(p.client); });
    SessionStatus st{1};
    // Waits at least 60 s, matching the default limit of drain().
    for (int i = 0; i < 6000 && st.active; i++) {
        DlnaGetSessionStatus(s, &st);
        std::this_thread::sleep_for(10ms);
    }
    DlnaSessionStop(s);
    DlnaSessionClose(s);
    // The pair still holds the server end open after the session is closed. Without this shutdown
    // the reader would see no end of stream and would sit out its whole time limit.
    shutdown(p.server, SHUT_WR);
    reader.join();
    return ts;
}

// "key=value" lines of ffprobe for the file's streams and format.
std::map<std::string, std::string> probe(const std::string& file, const char* stream)
{
    // Duration, size and container name are asked of the format and the rest of the selected
    // stream. Error output is discarded, so a file ffprobe cannot read gives missing keys.
    std::string cmd = std::string("ffprobe -v error -select_streams ") + stream +
                      " -show_entries stream=codec_name,width,height:format=duration,size,format_name -of default=nw=1 " +
                      file + " 2>/dev/null";
    std::map<std::string, std::string> out;
    FILE* f = popen(cmd.c_str(), "r");
    if (!f) return out;
    char line[512];
    while (fgets(line, sizeof line, f)) {
        std::string l(line);
        while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
        size_t eq = l.find('=');
        // Splits at the first equals sign; a key printed again keeps its first value.
        if (eq != std::string::npos && !out.count(l.substr(0, eq))) out[l.substr(0, eq)] = l.substr(eq + 1);
    }
    pclose(f);
    return out;
}

int threads_now()
{
    int n = 0;
    DIR* d = opendir("/proc/self/task");
    while (d && readdir(d)) n++;
    if (d) closedir(d);
    // Each thread has one entry in the directory; the two subtracted are the dot entries.
    return n - 2;
}

// Waits (up to 3 s) for the thread count to come back to at most n.
bool threads_back_to(int n)
{
    // Polls because a thread that has just ended can remain listed for a moment.
    for (int i = 0; i < 300; i++) {
        if (threads_now() <= n) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// The canonical text has a fixed key order, fills in H264 and AAC when no codec is named, and
// leaves out other absent keys. The table probes both sides of the limits: height 4096 passes and
// 4098 fails, bitrate 64000 passes and 63999 fails. Odd sizes, repeated keys, unknown keys and a
// text that does not begin with TranscodeEnabled are refused.
TEST(TranscodeSetting, TextsAreCheckedAndWrittenBack) {
    struct Case {
        const char* text;
        bool ok;
        const char* canonical;  // when ok
    } const cases[] = {
        {"TranscodeEnabled=Yes;OutVideoCodec=H264;OutFrameRate=24;OutWidth=640;OutHeight=480;OutAudioCodec=AAC;"
         "TransportBitrate=6000000;",
         true,
         "TranscodeEnabled=Yes;OutVideoCodec=H264;OutFrameRate=24;OutWidth=640;OutHeight=480;OutAudioCodec=AAC;"
         "TransportBitrate=6000000;"},
        {"TranscodeEnabled=Yes;OutVideoCodec=MPEG;OutAudioCodec=MPEG;OutFrameRate=29.97",
         true, "TranscodeEnabled=Yes;OutVideoCodec=MPEG;OutFrameRate=29.97;OutAudioCodec=MPEG;"},
        {"TranscodeEnabled=Yes\tOutWidth=16\nOutHeight=4096\r\n", true,
         "TranscodeEnabled=Yes;OutVideoCodec=H264;OutWidth=16;OutHeight=4096;OutAudioCodec=AAC;"},
        {"TranscodeEnabled=No;", true, "TranscodeEnabled=No;OutVideoCodec=H264;OutAudioCodec=AAC;"},
        {"TranscodeEnabled=Yes;TransportBitrate=64000;", true,
         "TranscodeEnabled=Yes;OutVideoCodec=H264;OutAudioCodec=AAC;TransportBitrate=64000;"},
        {"", false, nullptr},
        {"OutWidth=640;TranscodeEnabled=Yes;", false, nullptr},
        {"TranscodeEnabled=Maybe;", false, nullptr},
        {"TranscodeEnabled=Yes;OutVideoCodec=VP8;", false, nullptr},
        {"TranscodeEnabled=Yes;OutAudioCodec=aac;", false, nullptr},
        {"TranscodeEnabled=Yes;OutWidth=641;", false, nullptr},
        {"TranscodeEnabled=Yes;OutWidth=0;", false, nullptr},
        {"TranscodeEnabled=Yes;OutWidth=-640;", false, nullptr},
        {"TranscodeEnabled=Yes;OutHeight=4098;", false, nullptr},
        {"TranscodeEnabled=Yes;OutHeight=99999999999999999999;", false, nullptr},
        {"TranscodeEnabled=Yes;TransportBitrate=63999;", false, nullptr},
        {"TranscodeEnabled=Yes;TransportBitrate=60000001;", false, nullptr},
        {"TranscodeEnabled=Yes;OutFrameRate=1000;", false, nullptr},
        {"TranscodeEnabled=Yes;OutFrameRate=23.98;", false, nullptr},
        {"TranscodeEnabled=Yes;OutWidth=640;OutWidth=320;", false, nullptr},
        {"TranscodeEnabled=Yes;Bogus=1;", false, nullptr},
        {"TranscodeEnabled=Yes;OutWidth;", false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        DlnaTranscodeSetting s{};
        char why[128] = "";
        int rc = DlnaParseTranscodeSetting(c.text, &s, why, sizeof why);
        EXPECT_EQ(c.ok ? 0 : -1, rc) << why;
        if (!c.ok) {
            // The buffer starts empty for each case, so any text in it is the reason for this
            // refusal.
            EXPECT_NE('\0', why[0]);
            continue;
        }
        char text[256];
        ASSERT_GT(DlnaFormatTranscodeSetting(&s, text, sizeof text), 0);
        EXPECT_STREQ(c.canonical, text);
    }
    // A 300-character value is refused and its reason stays short.
    std::string longText = "TranscodeEnabled=Yes;OutVideoCodec=" + std::string(300, 'H') + ";";
    DlnaTranscodeSetting s{};
    char why[64];
    // The refused value alone is longer than the 64-byte buffer, so the reason has to be cut and
    // still be terminated.
    EXPECT_EQ(-1, DlnaParseTranscodeSetting(longText.c_str(), &s, why, sizeof why));
    EXPECT_LT(strlen(why), sizeof why);
    // A record out of bounds is never written out.
    s = DlnaTranscodeSetting{1, 1, 1, 0, 641, 480, 0, 0, 0};
    char text[256];
    EXPECT_EQ(-1, DlnaFormatTranscodeSetting(&s, text, sizeof text));
    // A null text fails cleanly even when the caller offers no buffer for the reason.
    EXPECT_EQ(-1, DlnaParseTranscodeSetting(nullptr, &s, nullptr, 0));
}

// Holds the expected result twice: codec names as ffprobe prints them, and codec numbers as the
// session reports them before it starts.
struct Target {
    const char* setting;
    const char* vcodec;
    const char* acodec;
    int width, height;
    double bitrate;  // 0: not checked
    int video, audio;  // psi codec numbers
};

TEST(Transcode, OutputHasTheSettingsCodecsSizeDurationAndRate) {
    Service svc;
    dmstest::TempDir tmp;
    const Target targets[] = {
        {"TranscodeEnabled=Yes;OutVideoCodec=H264;OutWidth=640;OutHeight=360;OutAudioCodec=AAC;TransportBitrate=1000000;",
         "h264", "aac", 640, 360, 1e6, DlnaVideoCodec_eH264, DlnaAudioCodec_eAac},
        {"TranscodeEnabled=Yes;OutVideoCodec=MPEG;OutWidth=720;OutHeight=576;OutAudioCodec=MPEG;TransportBitrate=4000000;",
         "mpeg2video", "mp2", 720, 576, 4e6, DlnaVideoCodec_eMpeg2, DlnaAudioCodec_eMpeg},
        // No size, no rate: the source's size, quality-based rate.
        {"TranscodeEnabled=Yes;OutVideoCodec=H264;", "h264", "aac", 768, 432, 0, DlnaVideoCodec_eH264,
         DlnaAudioCodec_eAac},
    };
    for (const Target& t : targets) {
        SCOPED_TRACE(t.setting);
        psi_info psi{};
        std::string ts = transcode(svc.h, t.setting, &psi);
        ASSERT_GT(ts.size(), 10000u);
        // Each transport stream packet begins with the sync byte 0x47, so the output must start on
        // a packet boundary.
        EXPECT_EQ(0x47, (unsigned char)ts[0]);
        EXPECT_EQ(1, psi.psiValid);
        EXPECT_EQ(uint32_t(DlnaTransportType_eTs), psi.mpegType);
        EXPECT_EQ(uint32_t(t.video), psi.videoCodec);
        EXPECT_EQ(uint32_t(t.audio), psi.audioCodec);
        EXPECT_EQ(t.width, psi.videoWidth);
        EXPECT_EQ(t.height, psi.videoHeight);
        EXPECT_NEAR(5000, double(psi.duration), 500);
        std::string file = tmp.file("out.ts");
        ASSERT_TRUE(dmstest::write_file(file, ts));
        // The stream selector takes one stream at a time, hence one run for video and one for
        // audio.
        auto v = probe(file, "v:0");
        auto a = probe(file, "a:0");
        EXPECT_EQ("mpegts", v["format_name"]);
        EXPECT_EQ(t.vcodec, v["codec_name"]);
        EXPECT_EQ(std::to_string(t.width), v["width"]);
        EXPECT_EQ(std::to_string(t.height), v["height"]);
        EXPECT_EQ(t.acodec, a["codec_name"]);
        // A missing key reads as an empty string, which atof turns into 0, so a failed probe fails
        // the check below.
        double duration = atof(v["duration"].c_str());
        EXPECT_NEAR(5.0, duration, 0.5);
        if (t.bitrate > 0) {
            // At 1 Mbit/s the clip should give 625000 bytes; the 15 percent margin accepts 531250
            // to 718750.
            double rate = double(ts.size()) * 8 / 5.0;  // against the source's duration
            EXPECT_NEAR(t.bitrate, rate, t.bitrate * 0.15);
        }
    }
}

TEST(Transcode, SourcesAndSettingsThatCannotBeTranscodedAreRefusedAtOpen) {
    Service svc;
    Pair p;
    const std::string cases[] = {
        source(dmstest::fixture("mp3_id3v23.mp3"), "TranscodeEnabled=Yes;"),   // audio only
        source(dmstest::fixture("aac_adts.aac"), "TranscodeEnabled=Yes;"),
        source(dmstest::fixture("text.mp4"), "TranscodeEnabled=Yes;"),          // no media
        source(dmstest::fixture("truncated.mp4"), "TranscodeEnabled=Yes;"),     // cut before its index
        source(dmstest::fixture("empty.mp4"), "TranscodeEnabled=Yes;"),
        source(clip(), "TranscodeEnabled=Yes;OutVideoCodec=VP8;"),
        source(clip(), "TranscodeEnabled=Yes;OutWidth=0;OutHeight=-2;"),
        source(clip(), "TranscodeEnabled=Yes;OutWidth=1000000;"),
        source(clip(), "TranscodeEnabled=Yes;OutWidth=" + std::string(300, '9') + ";"),
        source(clip(), "TranscodeEnabled=Yes;TransportBitrate=0;"),
    };
    for (const std::string& src : cases) {
        // Shortened because one case carries a number of 300 digits.
        SCOPED_TRACE(src.substr(0, 160));
        EXPECT_EQ(nullptr, open_session(svc.h, p.server, src));
    }
    // Nothing half-sent to the client.
    pollfd pf{p.client, POLLIN, 0};
    // With no waiting time, 0 means neither data nor a hang-up, so the refused opens have neither
    // written to the shared connection nor closed it.
    EXPECT_EQ(0, poll(&pf, 1, 0));
    // TranscodeEnabled=No streams the file as it is.
    Pair q;
    DlnaSessionHandle s = open_session(svc.h, q.server, source(clip(), "TranscodeEnabled=No;OutWidth=320;"));
    ASSERT_TRUE(s);
    psi_info psi{};
    EXPECT_EQ(0, DlnaSessionAcquirePsiInfo(s, &psi));
    // The type is the source's own container, where a transcode would report a transport stream.
    EXPECT_EQ(uint32_t(DlnaTransportType_eMp4), psi.mpegType);
    DlnaSessionClose(s);
}

TEST(Transcode, StopAndDisconnectEndTranscodesPromptlyWithoutThreadsLeft) {
    Service svc;
    // Warm the service's worker pool and the codecs' own start-up.
    transcode(svc.h, "TranscodeEnabled=Yes;OutWidth=320;OutHeight=180;TransportBitrate=500000;");
    // Taken after the warm-up, so threads that outlive a first transcode are not mistaken for
    // leftovers. The final check allows one more thread per session, for pooled workers.
    const int before = threads_now();
    const int n = kSanitized ? 3 : 8;
    // Created at full size and never grown: copying a Pair would leave two destructors closing the
    // same descriptors.
    std::vector<Pair> pairs(n);
    std::vector<DlnaSessionHandle> sessions;
    // Read after the warm-up as well, since that session raises the counter too.
    const int eos0 = g_eos;
    for (int i = 0; i < n; i++) {
        const char* setting = i % 2 ? "TranscodeEnabled=Yes;OutVideoCodec=MPEG;OutWidth=720;OutHeight=576;OutAudioCodec=MPEG;"
                                    : "TranscodeEnabled=Yes;OutWidth=640;OutHeight=360;TransportBitrate=1000000;";
        DlnaSessionHandle s = open_session(svc.h, pairs[i].server, source(clip(), setting));
        ASSERT_TRUE(s);
        psi_info psi{};
        ASSERT_EQ(0, DlnaSessionStart(s, &psi));
        sessions.push_back(s);
    }
    // The clients read nothing: every transcode stalls on its socket. One
    // client goes away instead.
    std::this_thread::sleep_for(300ms);
    close(pairs[0].client);
    pairs[0].client = -1;
    auto t0 = std::chrono::steady_clock::now();
    // The session whose client left may already have ended by itself; Stop must still return 0 for
    // it. The time limit covers all the stops together, one after the other.
    for (DlnaSessionHandle s : sessions) EXPECT_EQ(0, DlnaSessionStop(s));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    for (DlnaSessionHandle s : sessions) EXPECT_EQ(0, DlnaSessionClose(s));
    // Exactly one callback per started session, including the one that lost its client.
    EXPECT_EQ(eos0 + n, g_eos.load());
    // Encoder and decoder threads end with their sessions (pooled workers stay).
    EXPECT_TRUE(threads_back_to(before + n)) << threads_now() << " threads, " << before << " before";
}

TEST(Transcode, ClientThatGoesAwayEndsTheSession) {
    Service svc;
    Pair p;
    DlnaSessionHandle s = open_session(svc.h, p.server, source(clip(), "TranscodeEnabled=Yes;OutWidth=320;OutHeight=180;"));
    ASSERT_TRUE(s);
    psi_info psi{};
    ASSERT_EQ(0, DlnaSessionStart(s, &psi));
    char buf[4096];
    // Blocks until output arrives, so the client leaves a session that is already streaming and
    // not one still starting up.
    ASSERT_GT(read(p.client, buf, sizeof buf), 0);  // the first bytes came
    close(p.client);
    p.client = -1;
    SessionStatus st{1};
    for (int i = 0; i < 500 && st.active; i++) {
        DlnaGetSessionStatus(s, &st);
        std::this_thread::sleep_for(10ms);
    }
    // Stop has not been called, so the session must have noticed the closed connection itself,
    // within the roughly 5 s of polling above.
    EXPECT_EQ(0, st.active);
    DlnaSessionClose(s);
}

// The component's own interface, as a segmenter uses it: a time offset,
// then a new rate and size in mid-stream with a forced key frame.
TEST(Transcoder, StartsAtAnOffsetAndChangesRateAndSizeInMidStream) {
    dmstest::TempDir tmp;
    DlnaTranscodeSetting s{};
    ASSERT_EQ(0, DlnaParseTranscodeSetting("TranscodeEnabled=Yes;OutWidth=640;OutHeight=360;TransportBitrate=1000000;",
                                           &s, nullptr, 0));
    std::string why;
    auto t = dlna::Transcoder::open(clip(), s, 2.0, &why);
    ASSERT_TRUE(t) << why;
    // Starting 2 s into a 5 s clip leaves 3 s, given in milliseconds.
    EXPECT_NEAR(3000, double(t->output().durationMs), 100);
    std::string ts;
    uint8_t buf[8192];
    bool changed = false;
    long n;
    while ((n = t->read(buf, sizeof buf)) > 0) {
        ts.append(reinterpret_cast<char*>(buf), size_t(n));
        if (!changed && t->position_seconds() >= 1.0) {
            // The first two calls break one limit each, a rate just below 64000 and an odd width,
            // and must be refused before the valid change is made.
            EXPECT_FALSE(t->set_output(63999, 0, 0));
            EXPECT_FALSE(t->set_output(0, 641, 0));
            EXPECT_TRUE(t->set_output(2000000, 320, 180));
            // An H.264 stream can take on a new picture size only at an IDR picture.
            t->force_key_frame();
            changed = true;
        }
    }
    // The loop ends on 0 and on negative values alike; only 0 is a regular end of the output.
    EXPECT_EQ(0, n);
    // Guards against a run that ends before the change was tried, which would let the checks below
    // pass without testing it.
    EXPECT_TRUE(changed);
    std::string file = tmp.file("seg.ts");
    ASSERT_TRUE(dmstest::write_file(file, ts));
    auto v = probe(file, "v:0");
    EXPECT_EQ("h264", v["codec_name"]);
    EXPECT_NEAR(3.0, atof(v["duration"].c_str()), 0.4);
    // The whole output decodes.
    std::string cmd = "ffmpeg -v error -nostdin -i " + file + " -f null - 2>&1";
    // Error output is sent into the pipe, so a decoding error, or a shell message that ffmpeg is
    // missing, makes the text non-empty and fails the test.
    FILE* f = popen(cmd.c_str(), "r");
    std::string errors;
    char line[256];
    while (f && fgets(line, sizeof line, f)) errors += line;
    if (f) pclose(f);
    EXPECT_EQ("", errors);
}

}  // namespace

namespace {

TEST(Transcoder, AtMostTheLimitRunAtOnceAndAPlaceIsFreedWithItsTranscode) {
    DlnaTranscodeSetting s{};
    ASSERT_EQ(0, DlnaParseTranscodeSetting("TranscodeEnabled=Yes;OutWidth=64;OutHeight=36;", &s, nullptr, 0));
    // Each transcoder holds its place for as long as it exists, even though nothing is read from
    // it. The tiny picture size keeps a full set of them cheap.
    std::vector<std::unique_ptr<dlna::Transcoder>> running;
    std::string why;
    for (int i = 0; i < dlna::kMaxTranscoders; i++) {
        running.push_back(dlna::Transcoder::open(clip(), s, 0, &why));
        ASSERT_TRUE(running.back()) << why;
    }
    EXPECT_FALSE(dlna::Transcoder::open(clip(), s, 0, &why));
    EXPECT_NE(why.find("too many"), std::string::npos) << why;
    // Destroying the last transcoder is what gives its place back; the next open succeeds only if
    // that has happened by the time the destructor returns.
    running.pop_back();
    EXPECT_TRUE(dlna::Transcoder::open(clip(), s, 0, &why)) << why;
}

}  // namespace
