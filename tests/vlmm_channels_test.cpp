// vlmmserver's live channels as a black box: the dms.conf key
// liveChannelInfoPath publishes the channel list after the first scan, the
// console command "channels FILE FIRST_ID" publishes another list at run time
// (a channel of it then streams its looped source), and "tuner-rescan"
// removes them all.
#include <gtest/gtest.h>

#include <filesystem>

#include "dms_test.h"
#include "http_client.h"
#include "vlmm_process.h"

namespace {

using dmstest::TempDir;
using dmstest::VlmmProcess;

constexpr int kPort = 54331;

std::string sat_entry(const std::string& title, int chno, const std::string& source) {
    return "#EXTINF:-1 group-title=\"Sat\" tvg-chno=\"" + std::to_string(chno) +
           "\" type=\"SAT\" freq=\"11494\" pol=\"h\" sat-mode=\"DVB-S2\" video-pid=\"256\" audio-pid=\"257\" source=\"" +
           source + "\"," + title + "\n";
}

TEST(VlmmChannels, PublishedAtStartAndByTheConsoleAndRemovedByTunerRescan) {
    DMS_REQUIRE_NETNS();
    TempDir dir;
    namespace fs = std::filesystem;
    for (const char* d : {"media", "db"}) fs::create_directories(dir.file(d));
    const std::string ts = dmstest::fixture("h264_aac.ts");
    dmstest::write_file(dir.file("start.m3u"), "#EXTM3U\n#EXTINF:-1,News\nudp://@:5500\n#EXTINF:-1,Sport\nudp://@:5502\n");
    dmstest::write_file(dir.file("more.m3u"), "#EXTM3U\n" + sat_entry("Sat One", 3, ts) + "#EXTINF:-1,Bad\nudp://@:70000\n");
    std::string conf = dir.file("dms.conf");
    dmstest::write_file(conf, "netInterface=lo\nServicePort=52471\nContentXferPort=" + std::to_string(kPort) +
                                  "\nmediaDir=" + dir.file("media") + "\nmetaDbDir=" + dir.file("db") +
                                  "\nliveChannelInfoPath=" + dir.file("start.m3u") + "\n");
    VlmmProcess server;
    ASSERT_TRUE(server.start({"-f", conf, "--ip", "127.0.0.1"}));
    ASSERT_NE(server.wait_for("2 channels published from " + dir.file("start.m3u")), "");
    EXPECT_EQ(server.command("channels " + dir.file("more.m3u") + " 40000"),
              "ok 3 channels published from " + dir.file("more.m3u"));
    httptest::Response r = httptest::fetch(kPort, httptest::get("/cds/ContentDir/?id=40000", "Connection: close\r\n"));
    EXPECT_EQ(r.status, 200);
    bool refused = false;
    for (const std::string& l : server.lines()) refused = refused || l.find("line 3: port") != std::string::npos;
    EXPECT_TRUE(refused);  // the malformed entry of more.m3u was named by its line
    EXPECT_EQ(server.command("tuner-rescan"), "ok channels removed, 0 left");
    EXPECT_EQ(httptest::fetch(kPort, httptest::get("/cds/ContentDir/?id=40000")).status, 404);
    EXPECT_EQ(server.command("channels"), "error: usage: channels FILE [FIRST_ID]");
    EXPECT_EQ(server.command("channels " + dir.file("none.m3u")).rfind("error: channel list", 0), 0u);
    EXPECT_EQ(server.stop(), 0);
}

}  // namespace
