// Live channels over HLS, in a private network namespace: a started server
// publishes a channel fed by ffmpeg (MPEG-TS over UDP in real time), a
// satellite channel looping a TS file as its virtual source, a channel whose
// sender is silent and a tuner without a source. ffmpeg plays a channel's
// variant playlist as an HLS client; a raw client checks the segments, the
// sliding playlist, a variant change, a plain stream of the same channel
// beside it and a change of channel; dead channels answer 500 in bounded time;
// after each client nothing of its session is left.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <set>
#include <thread>

#include "conn_ctx.h"
#include "dirdbase.h"
#include "dirdbase_channel.h"
#include "dirdbase_hls.h"
#include "dms_test.h"
#include "hls_accounting.h"
#include "live_test_support.h"
#include "vdlna_dms.h"

namespace {

namespace fs = std::filesystem;
using hlstest::count_entries;
using hlstest::fd_list;
using hlstest::wait_contexts;
using livetest::Stream;

constexpr int kUpnpPort = 2497;
constexpr int kPort = 8327;
constexpr int kLivePort = 5300, kQuietPort = 5302;
constexpr uint32_t kFirst = 61000;
constexpr uint32_t kLive = kFirst, kQuiet = kFirst + 1, kSat = kFirst + 2, kDark = kFirst + 3;
constexpr int kRate = 400000, kRate2 = 200000;
constexpr size_t kSegmentBytes = kRate / 8 * 4 / 188 * 188;
constexpr size_t kSegmentBytes2 = kRate2 / 8 * 4 / 188 * 188;

std::string base_url() { return "http://127.0.0.1:" + std::to_string(kPort); }
std::string channel_path(uint32_t id) { return "/cds/ContentDir/?id=" + std::to_string(id); }
std::string variant(uint32_t id, int rate) { return "variant_id" + std::to_string(id) + "_br" + std::to_string(rate) + "_w320_h240"; }
std::string segment(uint32_t id, uint32_t n, int rate = kRate)
{
    return "/cds/ContentDir/" + std::to_string(id) + "_hls_" + variant(id, rate) + "_Seg" + std::to_string(n) + ".ts";
}

double seconds_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

class HlsLive : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        std::string why;
        if (!dmstest::enter_private_netns(&why)) {
            skip_ = why;
            return;
        }
        dir_ = new dmstest::TempDir;
        std::string ts = dmstest::fixture("h264_aac.ts");
        std::string list = dir_->file("channels.m3u");
        dmstest::write_file(
            list, "#EXTM3U\n"
                  "#EXTINF:-1 group-title=\"News\" tvg-chno=\"1\",Live\nudp://@:" + std::to_string(kLivePort) + "\n"
                  "#EXTINF:-1 group-title=\"News\" tvg-chno=\"2\",Quiet\nudp://@:" + std::to_string(kQuietPort) + "\n"
                  "#EXTINF:-1 group-title=\"Satellite\" tvg-chno=\"3\" type=\"SAT\" freq=\"11494\" pol=\"h\" "
                  "sat-mode=\"DVB-S2\" symbol-rate=\"22000\" source=\"" + ts + "\",Sat\n"
                  "#EXTINF:-1 group-title=\"Satellite\" tvg-chno=\"4\" type=\"SAT\" freq=\"12000\" pol=\"v\" "
                  "sat-mode=\"DVB-S2\",Dark\n");
        std::string media = dir_->file("media"), html = dir_->file("html");
        mkdir(media.c_str(), 0700);
        mkdir(html.c_str(), 0700);
        std::string conf = dir_->file("dms.conf");
        dmstest::write_file(conf, "mediaDir=" + media + "\nmetaDbDir=" + dir_->path() + "\nhtmlRootDir=" + html +
                                      "\nServicePort=" + std::to_string(kUpnpPort) + "\nContentXferPort=" +
                                      std::to_string(kPort) + "\nnetInterface=lo\nxcode=y\n");
        settings_ = new DmsOpenSettings{};
        if (parseDmsConfOptions(conf.c_str(), settings_) != 0) return;
        dev_ = Dms_Start(settings_, "127.0.0.1");
        if (!dev_) return;
        dmstest::wait_scan_ready(5000);
        published_ = create_broadcast_database(get_pdirdbase_context(), nullptr, kFirst, list.c_str());
        feed_ = new livetest::Child("ffmpeg -hide_banner -loglevel error -nostdin -re -stream_loop -1 -i " + ts +
                                    " -c copy -f mpegts 'udp://127.0.0.1:" + std::to_string(kLivePort) +
                                    "?pkt_size=1316' >/dev/null 2>&1");
    }
    static void TearDownTestSuite()
    {
        delete feed_;
        if (dev_) Dms_Stop(dev_, settings_);
        dev_ = nullptr;
        delete settings_;
        delete dir_;
    }
    void SetUp() override
    {
        if (!skip_.empty()) GTEST_SKIP() << skip_;
        ASSERT_NE(dev_, nullptr);
        ASSERT_EQ(published_, 1);
        ASSERT_TRUE(wait_contexts(0, 12000)) << "a session of an earlier test is still running";
    }
    static inline std::string skip_;
    static inline dmstest::TempDir* dir_ = nullptr;
    static inline DmsOpenSettings* settings_ = nullptr;
    static inline VUPnPDevice* dev_ = nullptr;
    static inline int published_ = 0;
    static inline livetest::Child* feed_ = nullptr;
};

// What a host does to offer the channel over HLS, then ffmpeg as the HLS
// client of its playlist URL for a bounded time: consecutive segments of one
// session, output that decodes cleanly and lasts what was asked; after the
// client stops, its session, descriptors and encoder threads are gone.
TEST_F(HlsLive, FfmpegPlaysAChannelOverHls)
{
    const std::string channel = base_url() + channel_path(kLive);
    char url[256];
    ASSERT_EQ(hls_add_variant(channel.c_str(), kRate, 320, 240, url, sizeof url), 0);
    EXPECT_EQ(std::string(url), base_url() + "/Live_" + variant(kLive, kRate) + ".m3u8");
    char found[256];
    EXPECT_EQ(VDlna_Dms_GetHlsResCount(channel.c_str()), 1);
    ASSERT_EQ(VDlna_Dms_GetHlsResFromOrigUrl(channel.c_str(), 0, found, sizeof found), 1);
    EXPECT_STREQ(found, url);
    EXPECT_EQ(hls_add_variant((base_url() + channel_path(99999)).c_str(), kRate, 320, 240, url, sizeof url),
              HLS_ADD_NO_ITEM);

    {  // a plain stream of the channel first: the streaming service's worker pool is warm
        Stream warm("127.0.0.1", kPort, channel_path(kLive));
        ASSERT_EQ(warm.status(), 200);
        ASSERT_TRUE(warm.read_body(16 * 1024, 5000));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const size_t fds = count_entries("/proc/self/fd"), threads = count_entries("/proc/self/task");
    const std::string fdsBefore = fd_list();
    hlstest::PeakContexts peak;
    const std::string out = dir_->file("live.ts"), log = dir_->file("client.log");
    const std::string playlist = base_url() + "/Live_" + variant(kLive, kRate) + ".m3u8";
    int rc = system(("timeout 40 ffmpeg -nostdin -v verbose -y -i " + playlist + " -t 10 -c copy " + out + " 2>" + log).c_str());
    const size_t most = peak.stop();
    std::string text = dmstest::read_file(log);
    ASSERT_EQ(rc, 0) << text;
    EXPECT_EQ(most, 1u) << "one running session for the client throughout";
    std::set<int> segs;
    std::regex opened("_Seg([0-9]+)\\.ts' for reading");
    for (std::sregex_iterator m(text.begin(), text.end(), opened), end; m != end; ++m) segs.insert(std::stoi((*m)[1]));
    ASSERT_GE(segs.size(), 3u) << text;
    EXPECT_EQ(*segs.begin(), 0);
    EXPECT_EQ(*segs.rbegin(), static_cast<int>(segs.size()) - 1) << "consecutive segments";
    EXPECT_EQ(text.find("ENDLIST"), std::string::npos);

    std::string d = livetest::run("ffprobe -v error -show_entries format=duration -of csv=p=0 " + out);
    EXPECT_NEAR(atof(d.c_str()), 10.0, 1.5);
    std::string streams = livetest::run("ffprobe -v error -show_entries stream=codec_name,width,height -of csv=p=0 " + out);
    EXPECT_NE(streams.find("h264,320,240"), std::string::npos) << streams;
    EXPECT_NE(streams.find("aac"), std::string::npos) << streams;
    std::string decode = dir_->file("decode.log");
    EXPECT_EQ(system(("ffmpeg -nostdin -v error -i " + out + " -f null - 2>" + decode).c_str()), 0);
    EXPECT_EQ(dmstest::read_file(decode), "");

    EXPECT_TRUE(wait_contexts(0, 12000)) << "the session ends once the client stops";
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_LE(count_entries("/proc/self/fd"), fds) << fdsBefore << "----\n" << fd_list();
    EXPECT_LE(count_entries("/proc/self/task"), threads + 1);  // an idle worker may stay; an encoder leaves several
}

// One client by hand: a plain stream of the channel runs beside its HLS
// session (one input for both); the segments are the variant's bytes, the
// playlist slides with the client and never ends, a new bit rate applies
// from the next segment on, and a change of channel opens the other one.
TEST_F(HlsLive, SegmentsPlaylistVariantChangeAndChannelChange)
{
    Stream plain("127.0.0.2", kPort, channel_path(kLive));
    ASSERT_EQ(plain.status(), 200);
    ASSERT_TRUE(plain.read_body(32 * 1024, 5000));

    auto t0 = std::chrono::steady_clock::now();
    Stream first("127.0.0.2", kPort, segment(kLive, 0));
    ASSERT_EQ(first.status(20000), 200);
    EXPECT_NE(first.headers().find("Content-Type: video/MP2T"), std::string::npos) << first.headers();
    EXPECT_NE(first.headers().find("Content-Length: " + std::to_string(kSegmentBytes)), std::string::npos);
    ASSERT_TRUE(first.read_body(1, 10000));
    printf("time to the first segment byte of a channel: %.2f s\n", seconds_since(t0));
    ASSERT_TRUE(first.ends_within(15000));
    EXPECT_EQ(first.body.size(), kSegmentBytes);
    size_t bad = 0;
    std::set<int> pids = livetest::pids_of(first.body, &bad);
    EXPECT_EQ(bad, 0u);
    EXPECT_TRUE(pids.count(0) && pids.size() >= 3) << pids.size();
    EXPECT_EQ(hlstest::contexts(), 1u);

    // The playlist numbers from the client's context and slides without an end.
    const std::string name = "/Live_" + variant(kLive, kRate) + ".m3u8";
    char url[256];
    ASSERT_EQ(hls_add_variant((base_url() + channel_path(kLive)).c_str(), kRate, 320, 240, url, sizeof url), 0);
    Stream list("127.0.0.2", kPort, name);
    ASSERT_EQ(list.status(), 200);
    ASSERT_TRUE(list.ends_within(3000) || list.body.size() > 0);
    EXPECT_NE(list.body.find("SEQUENCE:1"), std::string::npos) << list.body;
    for (int n : {1, 2, 3}) EXPECT_NE(list.body.find(segment(kLive, n)), std::string::npos) << list.body;
    EXPECT_EQ(list.body.find("ENDLIST"), std::string::npos);

    // Segment 1 at another rate: handed to the running session, the new size.
    Stream second("127.0.0.2", kPort, segment(kLive, 1, kRate2));
    ASSERT_EQ(second.status(10000), 200);
    ASSERT_TRUE(second.ends_within(15000));
    EXPECT_EQ(second.body.size(), kSegmentBytes2);
    EXPECT_EQ(hlstest::contexts(), 1u);
    EXPECT_TRUE(plain.read_body(plain.body.size() + 64 * 1024, 5000)) << "the plain stream goes on beside it";
    plain.close_now();

    // Another channel: the old session ends, the looping virtual source plays.
    Stream sat("127.0.0.2", kPort, segment(kSat, 0));
    ASSERT_EQ(sat.status(20000), 200);
    ASSERT_TRUE(sat.ends_within(15000));
    EXPECT_EQ(sat.body.size(), kSegmentBytes);
    dmstest::write_file(dir_->file("sat.ts"), sat.body);
    std::string streams = livetest::run("ffprobe -v error -show_entries stream=codec_name,width,height -of csv=p=0 " +
                                        dir_->file("sat.ts"));
    EXPECT_NE(streams.find("h264,320,240"), std::string::npos) << streams;
    EXPECT_EQ(hlstest::contexts(), 1u);
    // A client that leaves in the middle of a segment and asks for nothing
    // more: its session ends two segment durations later.
    Stream gone("127.0.0.2", kPort, segment(kSat, 1));
    ASSERT_EQ(gone.status(10000), 200);
    gone.close_now();
    auto idle0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(wait_contexts(0, 12000));
    EXPECT_GT(seconds_since(idle0), 6.0);
}

// Channels whose input gives nothing: a clear 500 in bounded time, nothing
// left behind; a HEAD answers the segment's headers without a session.
TEST_F(HlsLive, DeadChannelsAnswerAtOnce)
{
    struct { uint32_t id; double within; } cases[] = {
        {kDark, 4.0},   // a tuner without a source: refused at each try, tried again for 2 s
        {kQuiet, 8.0},  // a silent input: refused once it has been silent for 3 s, not tried again
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        auto t0 = std::chrono::steady_clock::now();
        Stream s("127.0.0.3", kPort, segment(c.id, 0));
        EXPECT_EQ(s.status(20000), 500);
        EXPECT_LT(seconds_since(t0), c.within);
        EXPECT_TRUE(wait_contexts(0, 1000));
    }
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to = livetest::address("127.0.0.1", kPort);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    std::string req = "HEAD " + segment(kLive, 4) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    char buf[2048];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    close(fd);
    ASSERT_GT(n, 0);
    std::string answer(buf, static_cast<size_t>(n));
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
    EXPECT_NE(answer.find("Content-Length: " + std::to_string(kSegmentBytes)), std::string::npos) << answer;
    EXPECT_EQ(hlstest::contexts(), 0u);
}

}  // namespace
