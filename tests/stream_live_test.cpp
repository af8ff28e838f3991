// The live inputs of the streaming service on their own, in a private network
// namespace: the RTP and TS payload rule, readers sharing one UDP input (and
// one multicast input) concurrently, a reader that falls a ring behind, an
// input that stops, a second input on a port in use, the looped TS file at its
// own bit rate, and the last reader stopping the input.
#include <gtest/gtest.h>

#include <thread>

#include "../platform/src/stream_live.h"
#include "dms_test.h"
#include "live_test_support.h"

namespace {

using dlna::live::InputSpec;
using dlna::live::Subscription;
using livetest::Sender;

class StreamLive : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why;
        if (!dmstest::enter_private_netns(&why)) GTEST_SKIP() << why;
    }
    static InputSpec udp(int port, const std::string& group = "")
    {
        InputSpec s;
        s.bindAddr = group.empty() ? "127.0.0.1" : "";
        s.port = static_cast<uint16_t>(port);
        s.group = group;
        s.ifname = group.empty() ? "" : "lo";
        return s;
    }
    // Reads until at least n bytes came or timeoutMs passed.
    static std::string read_for(Subscription& sub, size_t n, int timeoutMs)
    {
        std::string out;
        std::vector<uint8_t> buf(64 * 1024);
        auto end = livetest::Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (out.size() < n && livetest::Clock::now() < end) {
            size_t got = sub.read_packets(buf.data(), buf.size());
            if (got) out.append(reinterpret_cast<char*>(buf.data()), got);
            else sub.wait(-1, 50);
        }
        return out;
    }
};

TEST_F(StreamLive, TsPayloadOfPlainAndRtpDatagrams) {
    std::vector<uint8_t> d(12 + 7 * 188, 0);
    for (int i = 0; i < 7; i++) d[12 + i * 188] = 0x47;
    d[0] = 0x80;
    size_t off = 0, len = 0;
    ASSERT_TRUE(dlna::live::ts_payload(d.data(), d.size(), &off, &len));
    EXPECT_EQ(off, 12u);
    EXPECT_EQ(len, 7u * 188);
    ASSERT_TRUE(dlna::live::ts_payload(d.data() + 12, 7 * 188, &off, &len));
    EXPECT_EQ(off, 0u);
    d[0] = 0x81;  // one CSRC: the payload starts 4 bytes later, where no sync byte is
    EXPECT_FALSE(dlna::live::ts_payload(d.data(), d.size(), &off, &len));
    std::vector<uint8_t> junk(1316, 0x11);
    EXPECT_FALSE(dlna::live::ts_payload(junk.data(), junk.size(), &off, &len));
    EXPECT_FALSE(dlna::live::ts_payload(d.data() + 12, 100, &off, &len));  // less than a packet
}

TEST_F(StreamLive, ReadersShareOneInputConcurrently) {
    const std::string ts = dmstest::fixture("h264_aac.ts");
    Sender uni(ts, "127.0.0.1", 5400, Sender::Mode::Rtp, 8000000);
    Sender multi(ts, "239.8.8.8", 5402, Sender::Mode::Ts, 8000000);
    std::vector<std::thread> readers;
    std::atomic<int> good{0};
    for (int i = 0; i < 8; i++)
        readers.emplace_back([&, i] {
            std::string why;
            auto sub = dlna::live::subscribe(i % 2 ? udp(5402, "239.8.8.8") : udp(5400), &why);
            if (!sub) return;
            std::string got = read_for(*sub, 256 * 1024, 5000);
            size_t bad = 0;
            std::set<int> pids = livetest::pids_of(got, &bad);
            if (got.size() >= 256 * 1024 && bad == 0 && pids.count(256)) good++;
        });
    for (auto& t : readers) t.join();
    EXPECT_EQ(good.load(), 8);
    for (int i = 0; i < 100 && dlna::live::running_inputs(); i++) usleep(10000);
    EXPECT_EQ(dlna::live::running_inputs(), 0u);  // the last reader stopped each input
}

TEST_F(StreamLive, ASlowReaderSkipsAheadAndASilentInputIsNoticed) {
    Sender fast(dmstest::fixture("h264_aac.ts"), "127.0.0.1", 5404, Sender::Mode::Ts, 40000000);
    std::string why;
    auto slow = dlna::live::subscribe(udp(5404), &why);
    ASSERT_TRUE(slow) << why;
    auto other = dlna::live::subscribe(udp(5404), &why);
    ASSERT_TRUE(other);
    EXPECT_FALSE(dlna::live::subscribe(udp(5404, "239.8.8.9"), &why));  // the port is taken
    usleep(1500 * 1000);  // 7.5 MB come while the slow reader reads nothing
    std::vector<uint8_t> buf(64 * 1024);
    size_t n = slow->read_packets(buf.data(), buf.size());
    EXPECT_GT(n, 0u);
    EXPECT_GT(slow->dropped_bytes(), 0u);
    EXPECT_EQ(buf[0], 0x47);
    fast.stop();
    usleep(300 * 1000);
    while (other->read_packets(buf.data(), buf.size())) {}
    EXPECT_GE(other->silent_ms(), 250);
    EXPECT_FALSE(other->wait(-1, 200));  // nothing comes: the wait times out
}

TEST_F(StreamLive, ALoopedFilePlaysAtItsOwnBitRate) {
    const std::string ts = dmstest::fixture("h264_aac.ts");
    uint64_t rate = dlna::live::ts_file_bitrate(ts);
    ASSERT_GT(rate, 100000u);
    ASSERT_LT(rate, 1000000u);  // a 2 s clip of about 49 KB
    InputSpec spec;
    spec.kind = InputSpec::Kind::File;
    spec.file = ts;
    std::string why;
    auto sub = dlna::live::subscribe(spec, &why);
    ASSERT_TRUE(sub) << why;
    auto t0 = livetest::Clock::now();
    std::string got = read_for(*sub, 100 * 1024, 10000);  // two loops and more
    double secs = std::chrono::duration<double>(livetest::Clock::now() - t0).count();
    ASSERT_GE(got.size(), 100u * 1024);
    double measured = got.size() * 8.0 / secs;
    EXPECT_GT(measured, rate * 0.7);
    EXPECT_LT(measured, rate * 1.3);
    InputSpec missing = spec;
    missing.file = "/nonexistent/loop.ts";
    EXPECT_FALSE(dlna::live::subscribe(missing, &why));
    EXPECT_NE(why.find("cannot play"), std::string::npos);
}

}  // namespace
