// vlmmserver's AVTransport as a black box: with --avtransport a control point
// records a channel published by the console into recordedDir and stops it;
// without the option the service is not offered.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "cds_soap_client.h"
#include "dms_test.h"
#include "ts_check.h"
#include "ts_udp_sender.h"
#include "upnp_test_net.h"
#include "vlmm_process.h"

namespace {

namespace fs = std::filesystem;
using dmstest::TempDir;
using dmstest::VlmmProcess;

// kChannelPort links the channel list to the UDP sender, and kContentPort links the configuration
// to the URL being recorded, so each is defined once here.
constexpr int kUpnpPort = 52481, kContentPort = 54341, kChannelPort = 5520;
const char kAvt[] = "urn:schemas-upnp-org:service:AVTransport:1";
const char kCms[] = "urn:schemas-upnp-org:service:ConnectionManager:1";

// Prepares the folders and files for one server run and returns the path of the configuration. The
// "rec" folder is named but not created here. The channel list is not named in the configuration;
// a test publishes it through the console.
std::string write_conf(const TempDir& dir) {
    for (const char* d : {"media", "db"}) fs::create_directories(dir.file(d));
    dmstest::write_file(dir.file("ch.m3u"), "#EXTM3U\n#EXTINF:-1,News\nudp://@:" +
                                                std::to_string(kChannelPort) + "\n");
    std::string conf = dir.file("dms.conf");
    dmstest::write_file(conf, "netInterface=lo\nServicePort=" + std::to_string(kUpnpPort) +
                                  "\nContentXferPort=" + std::to_string(kContentPort) +
                                  "\nmediaDir=" + dir.file("media") + "\nmetaDbDir=" +
                                  dir.file("db") + "\nrecordedDir=" + dir.file("rec") + "\n");
    return conf;
}

soaptest::Reply avt(const std::string& action, const soaptest::Args& args) {
    return soaptest::call(kUpnpPort, "/avx_control", kAvt, action, args);
}

TEST(VlmmAvTransport, RecordAChannelWithTheOption) {
    DMS_REQUIRE_NETNS();
    TempDir dir;
    std::string conf = write_conf(dir);
    VlmmProcess server;
    ASSERT_TRUE(server.start({"-f", conf, "--ip", "127.0.0.1", "--avtransport"}));
    // 40000 is the first id for the list, so its single channel, News, gets that id and the URL
    // below must use it. rfind(..., 0) == 0 tests for a prefix.
    ASSERT_EQ(server.command("channels " + dir.file("ch.m3u") + " 40000").rfind("ok", 0), 0u);
    // Declared in the test's scope so that the sender outlives the recording and the channel has a
    // source until Stop.
    tstest::UdpSender src(kChannelPort, 2e6, dmstest::read_file(dmstest::fixture("h264_aac.ts")));
    auto prep = soaptest::call(kUpnpPort, "/cms_control", kCms, "PrepareForConnection",
                               {{"RemoteProtocolInfo", "http-get:*:video/mpeg:*"},
                                {"PeerConnectionManager", ""},
                                {"PeerConnectionID", "-1"},
                                {"Direction", "Output"}});
    ASSERT_EQ(prep.http, 200) << prep.raw.substr(0, 300);
    // This id is the InstanceID used in the SetAVTransportURI, Record and Stop calls that follow.
    EXPECT_EQ(prep.out["AVTransportID"], "0");
    std::string url = "http://127.0.0.1:" + std::to_string(kContentPort) + "/cds/ContentDir/?id=40000";
    ASSERT_EQ(avt("SetAVTransportURI",
                  {{"InstanceID", "0"}, {"CurrentURI", url}, {"CurrentURIMetaData", ""}})
                  .http,
              200);
    auto rec = avt("Record", {{"InstanceID", "0"}});
    ASSERT_EQ(rec.http, 200) << rec.raw.substr(0, 300);
    // Leaves time for stream data to reach the file; the check for more than 0 packets depends on
    // it.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    ASSERT_EQ(avt("Stop", {{"InstanceID", "0"}}).http, 200);
    // The folder is read after Stop has been answered. One Record and Stop pair must leave exactly
    // one file, and its name must begin with the channel title from the list followed by a space.
    std::vector<fs::path> files;
    for (auto& e : fs::directory_iterator(dir.file("rec"))) files.push_back(e.path());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].filename().string().rfind("News ", 0), 0u) << files[0];
    auto check = tstest::ts_check_file(files[0].string());
    EXPECT_GT(check.packets, 0u);
    EXPECT_TRUE(check.whole);
    EXPECT_EQ(server.stop(), 0);
}

TEST(VlmmAvTransport, NotOfferedWithoutTheOption) {
    DMS_REQUIRE_NETNS();
    TempDir dir;
    VlmmProcess server;
    ASSERT_TRUE(server.start({"-f", write_conf(dir), "--ip", "127.0.0.1"}));
    // Waits for a console answer before the description is fetched, so the request is not sent to
    // a server that is still starting.
    ASSERT_NE(server.command("status"), "");
    std::string desc = upnptest::http_get("127.0.0.1", kUpnpPort, "/description.xml");
    // The status check gives the next line its meaning: an empty or failed answer would not
    // contain "AVTransport" either.
    EXPECT_EQ(upnptest::status_of(desc), 200);
    EXPECT_EQ(desc.find("AVTransport"), std::string::npos);
    EXPECT_EQ(server.stop(), 0);
}

}  // namespace
