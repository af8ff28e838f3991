// Recording sessions of the streaming service on their own: twenty sessions
// recording one UDP input at once into twenty files while their status is
// read, every file whole and without a lost packet, and no descriptor left
// behind; sources a recording refuses.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "dlna_stream.h"
#include "dms_test.h"
#include "ts_check.h"

namespace {

using namespace std::chrono_literals;
// Records a looped-back UDP input into files and judges the result by what lands on disk. The
// fixture gives each test a temporary folder and a running service; source() writes the setting
// text and open_recording() opens a session from it. In the main test all sessions start before
// the first datagram goes out, because UDP holds nothing for a reader that has not bound its port
// yet. The silent-input test listens on this port plus 2, where nothing is sent.
constexpr int kPort = 5390;

// The count includes the dot entries and the descriptor opendir itself holds, three too many each
// time, which cancels out when two counts are compared.
int open_fds() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d)) n++;
        closedir(d);
    }
    return n;
}

// The text ends with a semicolon, so a caller can append further keys, as the EncEnabled case
// does.
std::string source(const std::string& file, int port = kPort) {
    return "/LiveChannel;Type=IP;Address=127.0.0.1;Port=" + std::to_string(port) +
           ";Protocol=UDP;StreamingEnabled=No;RecEnabled=Yes;FileName=" + file + ";";
}

DlnaSessionHandle open_recording(DlnaHandle h, const std::string& src) {
    SessionOpenSettings o{};
    o.streamSource = src.c_str();
    return DlnaSessionOpen(h, &o);
}

struct StreamRecord : ::testing::Test {
    dmstest::TempDir dir;
    DlnaHandle h = nullptr;
    void SetUp() override {
        // Its own network namespace where it can have one (root), so that the
        // fixed ports never meet another program's.
        std::string why;
        // This comes before DlnaInit because a socket stays in the network namespace it was
        // created in. The result is ignored: without the privilege the tests run in the shared
        // namespace.
        dmstest::enter_private_netns(&why);
        DlnaInitSettings init{};
        init.ipAddr = "127.0.0.1";
        h = DlnaInit(&init);
        ASSERT_NE(h, nullptr);
    }
    void TearDown() override {
        if (h) DlnaUnInit(h);
    }
};

TEST_F(StreamRecord, TwentyRecordingsOfOneInput) {
    int fds_before = open_fds();
    std::vector<DlnaSessionHandle> sessions;
    std::vector<std::string> files;
    for (int i = 0; i < 20; i++) {
        files.push_back(dir.file("rec" + std::to_string(i) + ".mpg"));
        DlnaSessionHandle s = open_recording(h, source(files.back()));
        ASSERT_NE(s, nullptr) << i;
        psi_info psi{};
        ASSERT_EQ(DlnaSessionAcquirePsiInfo(s, &psi), 0);
        ASSERT_EQ(DlnaSessionStart(s, &psi), 0);
        sessions.push_back(s);
    }
    std::atomic<bool> stop{false};
    std::thread status([&] {
        // The session list is complete before this thread starts and stays unchanged until the
        // join, so it is read without a lock.
        while (!stop)
            for (auto s : sessions) {
                SessionStatus st{};
                DlnaGetSessionStatus(s, &st);
                EXPECT_EQ(st.recordStatus, 0);
            }
    });
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kPort);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    uint8_t buf[7 * 188];
    // One counter runs through all datagrams, so a lost one leaves a gap of 7 in the 4-bit
    // continuity counter. Sixteen lost in a row make 112 packets, a multiple of 16, which only the
    // packet count would reveal.
    unsigned cc = 0;
    const int datagrams = 1500;
    for (int d = 0; d < datagrams; d++) {
        for (int p = 0; p < 7; p++) tstest::ts_packet(buf + p * 188, 0x44, cc++, 0x5A);
        sendto(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        // Pauses after each 50 datagrams, 65800 bytes, so that the receivers can empty their
        // socket buffers; UDP drops what does not fit.
        if (d % 50 == 49) std::this_thread::sleep_for(5ms);
    }
    close(fd);
    std::this_thread::sleep_for(300ms);
    stop = true;
    status.join();
    for (auto s : sessions) {
        EXPECT_EQ(DlnaSessionStop(s), 0);
        EXPECT_EQ(DlnaSessionClose(s), 0);
    }
    for (const auto& f : files) {
        tstest::TsReport r = tstest::ts_check_file(f);
        EXPECT_TRUE(r.whole) << f;
        EXPECT_EQ(r.packets, datagrams * 7u) << f;
        EXPECT_EQ(r.cc_errors + r.sync_errors, 0u) << f;
    }
    DlnaUnInit(h);  // its idle workers keep a descriptor each until then
    // Keeps TearDown from ending the service a second time.
    h = nullptr;
    std::this_thread::sleep_for(200ms);  // the input ends after its last reader
    EXPECT_LE(open_fds(), fds_before);
}

TEST_F(StreamRecord, SourcesARecordingRefuses) {
    std::string existing = dir.file("taken.mpg");
    ASSERT_TRUE(dmstest::write_file(existing, "x"));
    const std::string refused[] = {
        source(existing),                                  // never over an existing file
        source("relative.mpg"),
        "/LiveChannel;Type=IP;Address=127.0.0.1;Port=5391;Protocol=UDP;RecEnabled=Yes;",
        source(dir.file("no/such/dir/x.mpg")),
        "/File=" + existing + ";RecEnabled=Yes;FileName=" + dir.file("y.mpg") + ";",
        source(dir.file("enc.mpg")) + "EncEnabled=Yes;",
    };
    for (const auto& src : refused) {
        SCOPED_TRACE(src);
        EXPECT_EQ(open_recording(h, src), nullptr);
    }
    EXPECT_EQ(dmstest::read_file(existing), "x");
    EXPECT_FALSE(std::filesystem::exists(dir.file("enc.mpg")));
}

TEST_F(StreamRecord, SilentInputEndsTheRecording) {
    std::string file = dir.file("quiet.mpg");
    DlnaSessionHandle s = open_recording(h, source(file, kPort + 2));
    ASSERT_NE(s, nullptr);
    psi_info psi{};
    ASSERT_EQ(DlnaSessionStart(s, &psi), 0);
    SessionStatus st{};
    auto end = std::chrono::steady_clock::now() + 6s;
    while (std::chrono::steady_clock::now() < end) {
        DlnaGetSessionStatus(s, &st);
        if (st.recordStatus) break;
        std::this_thread::sleep_for(50ms);
    }
    // On a timeout the status is still 0 and this fails.
    EXPECT_EQ(st.recordStatus, DLNA_RECORD_END_SOURCE);
    EXPECT_EQ(DlnaSessionClose(s), 0);
    // This file_size overload throws for a missing file, so the file must exist and be empty.
    EXPECT_EQ(std::filesystem::file_size(file), 0u);
}

}  // namespace
