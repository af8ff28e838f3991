// Live channels end to end, in a private network namespace: a started server
// publishes a channel list whose IP channels are fed by the test (unicast
// RTP to the server's address) and by ffmpeg (a multicast group), and whose
// satellite channel plays a TS file as its virtual source. Streaming (read by
// ffprobe, two and fifty clients, the input stopping, junk input, a tuner
// without a source), priming and preemption, SAT>IP with PID filtering and
// hostile SAT>IP requests, and the stop with eight live streams running.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <memory>

#include "conn_ctx.h"
#include "dirdbase.h"
#include "dirdbase_channel.h"
#include "dms_test.h"
#include "http_client.h"
#include "live_test_support.h"
#include "vdlna_dms.h"

namespace {

using livetest::Sender;
using livetest::Stream;

// kUpnpPort goes to the server's ServicePort. Streams and fetches in the tests all use kPort, the
// content port.
constexpr int kUpnpPort = 2496;
constexpr int kPort = 8326;
// One port for each IP channel keeps the junk, and the silence on the quiet one, away from the
// other channels' input.
constexpr int kUniPort = 5100, kMultiPort = 5102, kJunkPort = 5104, kQuietPort = 5106;
// Publishing starts at this id and the constants below count up in list order. An entry inserted
// in the middle of the list shifts the ids of those after it.
constexpr uint32_t kFirst = 60000;
// Channel ids in list order.
constexpr uint32_t kUni = kFirst, kMulti = kFirst + 1, kJunk = kFirst + 2, kQuiet = kFirst + 3, kSat = kFirst + 4,
                   kNoSource = kFirst + 5;

std::string channel_path(uint32_t id) { return "/cds/ContentDir/?id=" + std::to_string(id); }

uint32_t ip_of(const char* text)
{
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return ntohl(a.s_addr);
}

// One server, one channel list and the long-running senders serve the whole suite through static
// members. A test that changes server state must undo it, and the test that stops the server has
// to come last, since SetUp fails once dev_ is null.
class LiveChannel : public ::testing::Test {
protected:
    // An early return here reports nothing itself. It leaves skip_ filled, or dev_ null, and SetUp
    // turns that into a skip or a failure for each test.
    static void SetUpTestSuite()
    {
        std::string why;
        // This comes before any socket is opened, so that the fixed ports and the multicast group
        // stay inside the namespace.
        if (!dmstest::enter_private_netns(&why)) {
            skip_ = why;
            return;
        }
        dir_ = new dmstest::TempDir;
        std::string list = dir_->file("channels.m3u");
        std::string ts = dmstest::fixture("h264_aac.ts");
        // Group and name form the path "/Satellite/Sat" that the prefix test uses. Sat plays the
        // file given as source; Dark has no source, which makes it the channel whose open fails.
        dmstest::write_file(
            list, "#EXTM3U\n"
                  "#EXTINF:-1 group-title=\"News\" tvg-chno=\"1\",Unicast\nrtp://@:" + std::to_string(kUniPort) + "\n"
                  "#EXTINF:-1 group-title=\"News\" tvg-chno=\"2\",Multicast\nudp://@239.7.7.7:" + std::to_string(kMultiPort) + "\n"
                  "#EXTINF:-1 group-title=\"News\" tvg-chno=\"3\",Junk\nudp://@:" + std::to_string(kJunkPort) + "\n"
                  "#EXTINF:-1 group-title=\"News\" tvg-chno=\"4\",Quiet\nudp://@:" + std::to_string(kQuietPort) + "\n"
                  "#EXTINF:-1 group-title=\"Satellite\" tvg-chno=\"5\" type=\"SAT\" freq=\"11494\" pol=\"h\" "
                  "sat-mode=\"DVB-S2\" symbol-rate=\"22000\" video-pid=\"256\" audio-pid=\"257\" source=\"" + ts + "\",Sat\n"
                  "#EXTINF:-1 group-title=\"Satellite\" tvg-chno=\"6\" type=\"SAT\" freq=\"12000\" pol=\"v\" "
                  "sat-mode=\"DVB-S2\",Dark\n");
        std::string conf = dir_->file("dms.conf");
        std::string media = dir_->file("media");
        mkdir(media.c_str(), 0700);
        // The media directory was just created and is empty, so the scan at start has nothing to
        // read. The database goes into the temporary directory too.
        dmstest::write_file(conf, "mediaDir=" + media + "\nmetaDbDir=" + dir_->path() + "\nServicePort=" + std::to_string(kUpnpPort) +
                                      "\nContentXferPort=" + std::to_string(kPort) + "\nnetInterface=lo\naddStreamHeader=y\n");
        settings_ = new DmsOpenSettings{};
        if (parseDmsConfOptions(conf.c_str(), settings_) != 0) return;
        dev_ = Dms_Start(settings_, "127.0.0.1");
        if (!dev_) return;
        // The start-up scan is given up to five seconds to finish before the channels are
        // published.
        dmstest::wait_scan_ready(5000);
        published_ = create_broadcast_database(get_pdirdbase_context(), nullptr, kFirst, list.c_str());
        // These two senders run until the suite ends. The quiet channel gets none here, because
        // its test has to start and stop the input itself.
        uni_ = new Sender(ts, "127.0.0.1", kUniPort, Sender::Mode::Rtp);
        junk_ = new Sender(ts, "127.0.0.1", kJunkPort, Sender::Mode::Junk);
        // -re sends at the file's own pace and -stream_loop -1 repeats it without end. A packet
        // size of 1316 is seven whole 188-byte TS packets, and a ttl of 1 keeps the group on the
        // local link.
        multi_ = new livetest::Child("ffmpeg -hide_banner -loglevel error -nostdin -re -stream_loop -1 -i " + ts +
                                     " -c copy -f mpegts 'udp://239.7.7.7:" + std::to_string(kMultiPort) +
                                     "?ttl=1&pkt_size=1316' >/dev/null 2>&1");
    }
    static void TearDownTestSuite()
    {
        delete multi_;
        delete uni_;
        delete junk_;
        // dev_ is already null when the last test has stopped the server, and the check prevents a
        // second stop. settings_ is passed to the stop and so is deleted after it.
        if (dev_) Dms_Stop(dev_, settings_);
        dev_ = nullptr;
        delete settings_;
        delete dir_;
    }
    void SetUp() override
    {
        // The skip is tested first: without a namespace dev_ is null as well, and the assertion
        // below would report a failure instead.
        if (!skip_.empty()) GTEST_SKIP() << skip_;
        ASSERT_NE(dev_, nullptr);
        ASSERT_EQ(published_, 1);
    }
    static std::string ffprobe(uint32_t id)
    {
        // A live stream has no end, so timeout kills ffprobe after 20 seconds at the latest. The
        // analysis limit is in microseconds, here one second. The output is one codec name for
        // each stream.
        return livetest::run("timeout 20 ffprobe -v error -analyzeduration 1000000 -show_entries stream=codec_name -of csv=p=0 "
                             "'http://127.0.0.1:" + std::to_string(kPort) + channel_path(id) + "'");
    }
    static inline std::string skip_;
    static inline dmstest::TempDir* dir_ = nullptr;
    static inline DmsOpenSettings* settings_ = nullptr;
    static inline VUPnPDevice* dev_ = nullptr;
    static inline int published_ = 0;
    static inline Sender* uni_ = nullptr;
    static inline Sender* junk_ = nullptr;
    static inline livetest::Child* multi_ = nullptr;
};

TEST_F(LiveChannel, FfprobeReadsTheSourceStreamsOfUnicastRtpMulticastAndVirtualSources) {
    for (uint32_t id : {kUni, kMulti, kSat}) {
        std::string streams = ffprobe(id);
        EXPECT_NE(streams.find("h264"), std::string::npos) << id << ": " << streams;
        EXPECT_NE(streams.find("aac"), std::string::npos) << id << ": " << streams;
    }
}

TEST_F(LiveChannel, TwoClientsOnOneChannelEachGetTheWholeStream) {
    // The second client connects from another loopback address, so the two differ in more than
    // their port.
    Stream a("127.0.0.1", kPort, channel_path(kUni)), b("127.0.0.2", kPort, channel_path(kUni));
    ASSERT_EQ(a.status(), 200);
    ASSERT_EQ(b.status(), 200);
    EXPECT_NE(a.headers().find("Content-Type: video/mpeg"), std::string::npos) << a.headers();
    // The length of a live stream is unknown, so the header must be absent.
    EXPECT_EQ(a.headers().find("Content-Length"), std::string::npos);
    ASSERT_TRUE(a.read_body(200 * 1024, 5000));
    ASSERT_TRUE(b.read_body(200 * 1024, 5000));
    // Counts what does not parse as a TS packet. 200 KiB is about 1089 packets, so an RTP header
    // left in the data would show up here.
    size_t bad = 0;
    std::set<int> pids = livetest::pids_of(a.body, &bad);
    EXPECT_EQ(bad, 0u);  // RTP headers stripped: whole packets only
    EXPECT_TRUE(pids.count(256) && pids.count(257)) << pids.size();
    livetest::pids_of(b.body, &bad);
    EXPECT_EQ(bad, 0u);
}

TEST_F(LiveChannel, AnInputThatStopsOrSendsJunkEndsTheStream) {
    {
        // The sender starts before the client connects, so the stream first runs normally and then
        // loses its input.
        Sender quiet(dmstest::fixture("h264_aac.ts"), "127.0.0.1", kQuietPort, Sender::Mode::Ts);
        Stream s("127.0.0.1", kPort, channel_path(kQuiet));
        ASSERT_EQ(s.status(), 200);
        ASSERT_TRUE(s.read_body(50 * 1024, 5000));
        quiet.stop();
        auto t0 = livetest::Clock::now();
        EXPECT_TRUE(s.ends_within(8000));
        // The wait above allows eight seconds so that a late end is still seen as an end; this
        // check then holds it to less than six.
        EXPECT_LT(livetest::Clock::now() - t0, std::chrono::seconds(6));
    }
    Stream junk("127.0.0.1", kPort, channel_path(kJunk));
    // Even the junk channel answers 200, as the headers go out before any input has proved usable.
    // The failure shows only as an end without a body.
    ASSERT_EQ(junk.status(), 200);
    EXPECT_TRUE(junk.ends_within(8000));
    EXPECT_TRUE(junk.body.empty());  // nothing of the junk is relayed
    // A tuner channel without a virtual source: the session open fails after its retries.
    auto t0 = livetest::Clock::now();
    httptest::Response r = httptest::fetch(kPort, httptest::get(channel_path(kNoSource)));
    EXPECT_EQ(r.status, 500);
    // The lower bound shows that the open was really retried. An immediate refusal would also give
    // 500, but much sooner.
    EXPECT_GE(livetest::Clock::now() - t0, std::chrono::milliseconds(1900));
}

TEST_F(LiveChannel, AStreamPrefixGoesOutBeforeTheChannelsPackets) {
    virdir_context* ctx = get_pdirdbase_context();
    // The zero at index 6 makes sure that the prefix is carried by its length; handled as a C
    // string it would end after "PREFIX".
    const uint8_t prefix[12] = {'P', 'R', 'E', 'F', 'I', 'X', 0, 1, 2, 3, 4, 5};
    VDlna_Dms_updateMediaPerm(ctx, "/Satellite/Sat", 0, 0, 0);
    VDlna_Dms_updateMediaPrefix(ctx, "/Satellite/Sat", prefix, sizeof prefix);
    Stream s("127.0.0.1", kPort, channel_path(kSat));
    ASSERT_EQ(s.status(), 200);
    EXPECT_NE(s.headers().find("VLM-App-Header-Inserted: length=12"), std::string::npos) << s.headers();
    // 12 + 8 * 188 = 1516 bytes: the prefix and eight packets. Byte 12 must then be 0x47, the TS
    // sync byte, which shows that nothing lies between the two.
    ASSERT_TRUE(s.read_body(12 + 188 * 8, 5000));
    EXPECT_EQ(s.body.substr(0, 12), std::string(reinterpret_cast<const char*>(prefix), 12));
    EXPECT_EQ(static_cast<uint8_t>(s.body[12]), 0x47);
    // The server is shared, so the prefix is removed again. Later tests on this channel would
    // otherwise find 12 extra bytes in front of their packets.
    VDlna_Dms_updateMediaPrefix(ctx, "/Satellite/Sat", nullptr, 0);
}

TEST_F(LiveChannel, PrimingMarksOnlyTheClientsOwnStreamAndPreemption) {
    Stream primed("127.0.0.1", kPort, channel_path(kSat), "VLM-Channel-Type: PrimingChannel\r\n");
    ASSERT_EQ(primed.status(), 200);
    // Body bytes have arrived before the context is looked up, so the stream is known to be
    // running.
    ASSERT_TRUE(primed.read_body(10 * 1024, 5000));
    const uint32_t me = ip_of("127.0.0.1");
    const int port = primed.local_port();
    // The context is found by the client's address and port. cc is read only while primed is open
    // and is not touched after the preemption below.
    conn_ctx* cc = get_conn_ctx(me, static_cast<uint32_t>(port));
    ASSERT_NE(cc, nullptr);
    EXPECT_EQ(cc->primed, 1);
    // Sends the request on a connection of its own, which closes on return; ClientPort names the
    // stream it is about. An empty client_port leaves the header out, so the "" in the list of bad
    // ports tests a missing header.
    auto ask = [&](const char* from, const std::string& type, const std::string& client_port) {
        Stream q(from, kPort, channel_path(kSat),
                 "VLM-Channel-Type: " + type + "\r\n" + (client_port.empty() ? "" : "ClientPort: " + client_port + "\r\n"));
        return q.status();
    };
    EXPECT_EQ(ask("127.0.0.1", "DecodeChannel", std::to_string(port)), 200);
    EXPECT_EQ(cc->primed, 0);
    EXPECT_EQ(ask("127.0.0.1", "RePrimingChannel", std::to_string(port)), 200);
    EXPECT_EQ(cc->primed, 1);
    EXPECT_EQ(ask("127.0.0.2", "DecodeChannel", std::to_string(port)), 400);  // another client's stream
    EXPECT_EQ(cc->primed, 1);
    for (const char* bad : {"0", "70000", "abc", "-5", "12x", ""})
        EXPECT_EQ(ask("127.0.0.1", "DecodeChannel", bad), 400) << bad;
    EXPECT_EQ(ask("127.0.0.1", "SomethingElse", ""), 400);  // no ClientPort: names no stream
    // The host preempts the primed stream for another client; its own address is spared.
    EXPECT_EQ(ClosePrimeSession(me), 0);
    EXPECT_EQ(ClosePrimeSession(ip_of("127.0.0.9")), 1);
    EXPECT_TRUE(primed.ends_within(3000));
}

TEST_F(LiveChannel, SatIpStreamsOnlyTheRequestedPids) {
    // "11494.00" has to match the 11494 of the channel list. The extra tuning fields are accepted,
    // though the list entry does not give them all.
    Stream s("127.0.0.1", kPort, "/?src=1&freq=11494.00&pol=h&ro=0.35&msys=dvbs2&mtype=8psk&plts=on&sr=22000&fec=23&pids=0,256");
    ASSERT_EQ(s.status(), 200);
    ASSERT_TRUE(s.read_body(20 * 1024, 5000));
    // The sets must be equal, so one packet of the audio PID 257 fails the test. PID 0 is the
    // programme association table.
    EXPECT_EQ(livetest::pids_of(s.body), (std::set<int>{0, 256}));
    Stream all("127.0.0.1", kPort, "/?freq=11494&pol=h&msys=dvbs2&pids=all");
    ASSERT_EQ(all.status(), 200);
    ASSERT_TRUE(all.read_body(40 * 1024, 5000));
    std::set<int> every = livetest::pids_of(all.body);
    EXPECT_TRUE(every.count(0) && every.count(256) && every.count(257) && every.count(4096)) << every.size();
    // This request is well formed and gets 500 because no channel matches. Malformed ones get 400
    // in the next test.
    httptest::Response none = httptest::fetch(kPort, httptest::get("/?freq=10700&pol=v&msys=dvbs2&pids=0"));
    EXPECT_EQ(none.status, 500);  // no channel with that tuning
}

TEST_F(LiveChannel, HostileSatIpRequestsAreRefusedWithoutFileBytes) {
    // Makes 10000 entries and nearly 48000 characters. The remainder keeps values below 9000, so
    // the list holds PIDs above the limit of 8191 and, from i = 9000 on, repeats as well.
    std::string many = "0";
    for (int i = 1; i < 10000; i++) many += "," + std::to_string(i % 9000);
    // Several rows sit just past a limit or break a single rule: PID 8192 is one above the 13-bit
    // range, src=256 is one above a byte, and doubled keys or PIDs are refused even when both
    // values agree.
    const std::string cases[] = {
        "/File=/etc/passwd;ByteRangeBegin=0;&msys=dvbs2",
        "/File=/etc/passwd;x=1?freq=11494&pol=h&msys=dvbs2",
        "/?freq=11494&pol=h&msys=dvbs2;File=/etc/passwd",
        "/?freq=11494&pol=h&msys=dvbs2&pids=0;EncEnabled=No",
        "/?freq=11494&pol=h&msys=dvbs2&x_file=/etc/passwd",
        "/?&msys=",
        "/?freq=&pol=&msys=",
        "/?freq=11494&msys=dvbs2",
        "/?freq=11494&freq=11494&pol=h&msys=dvbs2",
        "/?freq=11494&pol=h&msys=dvbs2&msys=dvbs",
        "/?freq=-1&pol=h&msys=dvbs2",
        "/?freq=11494&pol=x&msys=dvbs2",
        "/?freq=11494&pol=h&msys=dvbs2&sr=0",
        "/?freq=11494&pol=h&msys=dvbs2&src=256",
        "/?freq=11494&pol=h&msys=dvbs2&pids=8192",
        "/?freq=11494&pol=h&msys=dvbs2&pids=0,0",
        "/?freq=11494&pol=h&msys=dvbs2&pids=" + many,
        "/?freq=11494&pol=h&msys=dvbs2&addpids=18",
        "/../../etc/passwd?freq=11494&pol=h&msys=dvbs2",
    };
    for (const std::string& c : cases) {
        httptest::Response r = httptest::fetch(kPort, httptest::get(c));
        // Only the row with the long PID list is over 20000 characters. Status 0 is accepted for
        // it along with 400 and 414, in case no answer can be read.
        if (c.size() > 20000) {  // a request line that long may be refused before it is read
            EXPECT_TRUE(r.status == 400 || r.status == 0 || r.status == 414) << r.status;
            continue;
        }
        EXPECT_EQ(r.status, 400) << c;
        EXPECT_TRUE(r.body.empty()) << c;
        EXPECT_EQ(r.body.find("root:"), std::string::npos);
    }
}

TEST_F(LiveChannel, FiftyClientsOnOneChannel) {
    std::vector<std::unique_ptr<Stream>> clients;
    for (int i = 0; i < 50; i++)
        clients.push_back(std::make_unique<Stream>("127.0.0." + std::to_string(1 + i % 5), kPort, channel_path(kSat)));
    int ok = 0;
    for (auto& c : clients)
        if (c->status() == 200 && c->read_body(8 * 1024, 8000)) ok++;
    EXPECT_EQ(ok, 50);
    // Destroying the streams closes the connections. The server notices this with some delay, so
    // the loop below polls for up to 100 * 50 ms = 5 seconds.
    clients.clear();
    for (int i = 0; i < 100 && VDlna_Dms_isStreaming(); i++) usleep(50 * 1000);
    EXPECT_EQ(VDlna_Dms_isStreaming(), 0u);  // every connection thread ended with its client
}

TEST_F(LiveChannel, StopWithEightLiveStreamsEndsWithinFiveSeconds) {
    std::vector<std::unique_ptr<Stream>> streams;
    // Odd numbers take the satellite channel and even ones the unicast channel, four streams each,
    // so the stop has to end both kinds of input.
    for (uint32_t i = 0; i < 8; i++)
        streams.push_back(std::make_unique<Stream>("127.0.0.1", kPort, channel_path(i % 2 ? kSat : kUni)));
    for (auto& s : streams) {
        ASSERT_EQ(s->status(), 200);
        // Waiting for data from each stream makes sure that all eight are being sent when the
        // clock starts.
        ASSERT_TRUE(s->read_body(4 * 1024, 5000));
    }
    auto t0 = livetest::Clock::now();
    Dms_Stop(dev_, settings_);
    // Tells TearDownTestSuite that the server is already stopped.
    dev_ = nullptr;
    EXPECT_LT(livetest::Clock::now() - t0, std::chrono::seconds(5));
    // The clients must see their connections end too, not just the stop call return.
    for (auto& s : streams) EXPECT_TRUE(s->ends_within(1000));
}

}  // namespace
