// HLS sessions of the streaming service on socket pairs: segments of exactly
// the bytes per segment, each on the connection handed over for it (from
// another thread), "segment n done" before its connection closes, a new bit
// rate from the next segment on, a jump, the end after the last segment, and
// a stop or close that leaves no connection open; a live channel's session
// on a UDP input sent by the test, in a private network namespace.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dlna_stream.h"
#include "dms_test.h"
#include "live_test_support.h"

namespace {

std::mutex g_mu;
std::vector<int32_t> g_codes;

DlnaHandle service() {
    static DlnaHandle h = [] {
        DlnaInitSettings s{};
        s.maxSessions = 16;
        s.endOfStreamCallback = [](void*, int32_t code) {
            std::lock_guard<std::mutex> lock(g_mu);
            g_codes.push_back(code);
        };
        return DlnaInit(&s);
    }();
    return h;
}

// Bytes the peer sends until it closes.
size_t drain(int fd) {
    size_t total = 0;
    char buf[65536];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 20000) <= 0) return total;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return total;
        total += static_cast<size_t>(n);
    }
}

struct Pair {
    int server = -1, client = -1;
    Pair() {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0) {
            server = sv[0];
            client = sv[1];
        }
    }
};

int hand_over(DlnaSessionHandle s, int sock, uint32_t segment, uint32_t bitRate) {
    SessionUpdateSettings u{};
    u.newConnection = 1;
    u.clientSocket = sock;
    u.segmentNumber = segment;
    u.bitRateChanged = bitRate ? 1 : 0;
    u.newBitRate = bitRate;
    u.bytesPerSegment = bitRate ? bitRate / 8 * 4 - bitRate / 8 * 4 % 188 : 0;
    return DlnaSessionSetSettings(s, &u);
}

std::string source(double start) {
    return "/File=" + dmstest::fixture("h264_aac_20s.mp4") + ";TimeOffset=" + std::to_string(start) +
           ";TranscodeEnabled=Yes;OutVideoCodec=H264;OutWidth=160;OutHeight=120;TransportBitrate=64000;\r\n";
}

// An HLS session on sock from start seconds, started when run is set.
DlnaSessionHandle open_hls(int sock, double start, bool run = true) {
    std::string src = source(start);
    SessionOpenSettings o{};
    o.clientSocket = sock;
    o.streamSource = src.c_str();
    o.hlsSegment = 1;
    DlnaSessionHandle s = DlnaSessionOpen(service(), &o);
    psi_info psi{};
    if (s && run && DlnaSessionStart(s, &psi) != 0) {
        DlnaSessionClose(s);
        return nullptr;
    }
    return s;
}

TEST(StreamHls, SegmentsOnHandedConnections) {
    {
        std::lock_guard<std::mutex> lock(g_mu);
        g_codes.clear();
    }
    Pair first;
    DlnaSessionHandle s = open_hls(first.server, 0);
    ASSERT_NE(s, nullptr);
    // The next connections are handed over from other threads while a segment is sent.
    std::vector<Pair> next(4);
    std::thread giver([&] {
        EXPECT_EQ(hand_over(s, next[0].server, 1, 128000), 0);
        EXPECT_EQ(hand_over(s, next[1].server, 2, 0), 0);
        EXPECT_EQ(hand_over(s, next[2].server, 4, 0), 0);  // a jump to the last segment
    });
    std::vector<size_t> sizes{drain(first.client)};
    giver.join();
    for (int i = 0; i < 3; i++) sizes.push_back(drain(next[i].client));
    EXPECT_EQ(sizes[0], 31960u);
    EXPECT_EQ(sizes[1], 63920u);
    EXPECT_EQ(sizes[2], 63920u);
    EXPECT_GE(sizes[3], 63920u);  // the last takes what is left
    // The session ended after the last segment: a further connection is refused.
    for (int i = 0; i < 200; i++) {
        SessionStatus st{};
        if (DlnaGetSessionStatus(s, &st) == 0 && !st.active) break;
        usleep(10000);
    }
    EXPECT_NE(hand_over(s, next[3].server, 5, 0), 0);
    DlnaSessionStop(s);
    DlnaSessionClose(s);
    close(next[3].server);
    for (auto& p : next) close(p.client);
    close(first.client);
    std::lock_guard<std::mutex> lock(g_mu);
    std::vector<int32_t> want{DLNA_EOS_SEGMENT_DONE(0), DLNA_EOS_SEGMENT_DONE(1), DLNA_EOS_SEGMENT_DONE(2),
                              DLNA_EOS_SEGMENT_DONE(4), DLNA_EOS_END};
    EXPECT_EQ(g_codes, want);
}

// Connections waiting for a session that is stopped are closed by it.
TEST(StreamHls, StopClosesWaitingConnections) {
    Pair first, waiting;
    DlnaSessionHandle s = open_hls(first.server, 8);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(drain(first.client), 31960u);  // segment 2, from 8 s
    // The session is waiting for its next connection; a stop ends the wait.
    DlnaSessionStop(s);
    EXPECT_NE(hand_over(s, waiting.server, 3, 0), 0);
    DlnaSessionClose(s);
    close(waiting.server);
    EXPECT_EQ(drain(waiting.client), 0u);
    // A session that was never started does not own its connection.
    Pair unused;
    DlnaSessionHandle t = open_hls(unused.server, 0, false);
    ASSERT_NE(t, nullptr);
    Pair later;
    EXPECT_EQ(hand_over(t, later.server, 3, 0), 0);  // taken, and closed with the session
    DlnaSessionClose(t);
    EXPECT_EQ(drain(later.client), 0u);
    char c = 0;
    EXPECT_EQ(send(unused.server, &c, 1, MSG_NOSIGNAL), 1);
    for (int fd : {unused.server, unused.client, later.client, waiting.client, first.client}) close(fd);
}

// A channel's HLS session: its live input (a sender looping a TS file, so
// its clock jumps back every loop) transcoded into segments of the variant's
// bytes, counted from the segment asked for; a jump and a new rate on the
// next segment; when the input falls silent the segment is filled out and
// the session ends by itself.
TEST(StreamHls, LiveChannelSegments) {
    std::string why;
    if (!dmstest::enter_private_netns(&why)) GTEST_SKIP() << why;
    {
        std::lock_guard<std::mutex> lock(g_mu);
        g_codes.clear();
    }
    auto sender = std::make_unique<livetest::Sender>(dmstest::fixture("h264_aac.ts"), "127.0.0.1", 5330,
                                                     livetest::Sender::Mode::Ts, 200000);
    std::string src = "/LiveChannel;Type=IP;Address=127.0.0.1;Port=5330;Protocol=UDP;TimeOffset=8;TranscodeEnabled=Yes;"
                      "OutVideoCodec=H264;OutWidth=160;OutHeight=120;TransportBitrate=64000;\r\n";
    Pair first;
    SessionOpenSettings o{};
    o.clientSocket = first.server;
    o.streamSource = src.c_str();
    o.hlsSegment = 1;
    o.liveChannel = 1;
    DlnaSessionHandle s = DlnaSessionOpen(service(), &o);
    ASSERT_NE(s, nullptr);
    psi_info psi{};
    ASSERT_EQ(DlnaSessionStart(s, &psi), 0);
    std::vector<Pair> next(3);
    EXPECT_EQ(drain(first.client), 31960u);
    // A jump goes on with the live input; a segment of 2 Mbit/s takes its 4 s
    // of input, and the input stops meanwhile.
    const size_t kBig = 2000000 / 8 * 4 / 188 * 188;
    ASSERT_EQ(hand_over(s, next[1].server, 4, 2000000), 0);
    char buf[4096];
    ssize_t got = recv(next[1].client, buf, sizeof buf, 0);
    ASSERT_GT(got, 0);
    EXPECT_EQ(buf[0], 0x47);
    sender.reset();  // silence: the segment is filled out, the session ends
    EXPECT_EQ(static_cast<size_t>(got) + drain(next[1].client), kBig) << "filled out to its size";
    for (int i = 0; i < 500; i++) {
        SessionStatus st{};
        if (DlnaGetSessionStatus(s, &st) == 0 && !st.active) break;
        usleep(10000);
    }
    EXPECT_NE(hand_over(s, next[2].server, 5, 0), 0);
    DlnaSessionStop(s);
    DlnaSessionClose(s);
    close(next[2].server);
    for (auto& p : next) close(p.client);
    close(first.client);
    std::lock_guard<std::mutex> lock(g_mu);
    std::vector<int32_t> want{DLNA_EOS_SEGMENT_DONE(2), DLNA_EOS_SEGMENT_DONE(4), DLNA_EOS_END};
    EXPECT_EQ(g_codes, want);
}

}  // namespace
