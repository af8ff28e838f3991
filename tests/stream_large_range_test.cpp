// Ranges larger than a socket takes at once: the caller's thread sends what
// goes at once, a worker the rest; the client gets every byte in order, also
// when it starts reading late, and the session ends with one callback.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>

#include "dlna_stream.h"
#include "dms_test.h"
#include "support/loopback_pair.h"

namespace {

using namespace std::chrono_literals;

std::atomic<int> g_callbacks{0};

void on_eos(void*, int32_t code)
{
    EXPECT_EQ(DLNA_EOS_END, code);
    g_callbacks++;
}

struct Service {
    DlnaHandle h;
    Service()
    {
        DlnaInitSettings s{};
        s.maxSessions = 16;
        s.endOfStreamCallback = on_eos;
        h = DlnaInit(&s);
    }
    ~Service() { DlnaUnInit(h); }
};

std::string stream(DlnaHandle h, const std::string& path, uint64_t b, uint64_t e, int readAfterMs)
{
    dmstest::LoopbackPair c;
    EXPECT_GE(c.server, 0);
    std::string got;
    std::thread reader([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(readAfterMs));
        char buf[1 << 16];
        ssize_t n;
        while ((n = read(c.client, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    });
    std::string src = "/File=" + path + ";PvrDecEnabled=No;ByteRangeBegin=" + std::to_string(b) +
                      ";ByteRangeEnd=" + std::to_string(e) + ";EncEnabled=No;PlaySpeed=0;\r\n";
    SessionOpenSettings o{};
    o.clientSocket = c.server;
    o.streamSource = src.c_str();
    DlnaSessionHandle s = DlnaSessionOpen(h, &o);
    EXPECT_TRUE(s);
    if (s) {
        psi_info psi{};
        EXPECT_EQ(0, DlnaSessionAcquirePsiInfo(s, &psi));
        int before = g_callbacks.load();
        EXPECT_EQ(0, DlnaSessionStart(s, &psi));
        SessionStatus st{};
        for (int i = 0; i < 1000 && DlnaGetSessionStatus(s, &st) == 0 && st.active; ++i)
            std::this_thread::sleep_for(10ms);
        EXPECT_EQ(0, st.active);
        EXPECT_EQ(before + 1, g_callbacks.load());
        EXPECT_EQ(0, DlnaSessionClose(s));
    }
    shutdown(c.server, SHUT_WR);
    reader.join();
    return got;
}

TEST(StreamLargeRange, EveryByteArrivesInOrderAlsoToALateReader)
{
    dmstest::TempDir dir;
    std::string data(12 << 20, '\0');
    std::mt19937 rng(7);
    for (char& ch : data) ch = static_cast<char>(rng());
    std::string path = dir.file("big.bin");
    ASSERT_TRUE(dmstest::write_file(path, data));
    Service svc;
    ASSERT_TRUE(svc.h);
    struct {
        uint64_t b, e;
        int readAfterMs;
    } cases[] = {
        {0, data.size() - 1, 0},              // the whole file
        {0, data.size() - 1, 200},            // the socket fills before the client reads
        {3 << 20, (11 << 20) + 12345, 100},   // a range of 8 MB from the middle
        {data.size() - (2 << 20), data.size() - 1, 50},  // just over the size sent whole at once
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.b) + "-" + std::to_string(c.e));
        std::string got = stream(svc.h, path, c.b, c.e, c.readAfterMs);
        ASSERT_EQ(c.e - c.b + 1, got.size());
        EXPECT_TRUE(got == data.substr(c.b, c.e - c.b + 1));
    }
}

}  // namespace
