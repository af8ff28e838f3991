// vlmmserver's event messages reach a control point on the local network also
// when its environment names an HTTP proxy (one that answers nothing here).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "dms_test.h"
#include "upnp_test_net.h"
#include "vlmm_process.h"

namespace {

using dmstest::TempDir;
using dmstest::VlmmProcess;

// The port is used in the configuration, in the subscription's connection and in its Host header.
constexpr int kUpnpPort = 52488;

// Writes a one-file library into dir and returns the configuration's path; dir must stay alive
// while the server runs.
std::string make_config(const TempDir& dir)
{
    namespace fs = std::filesystem;
    for (const char* d : {"media", "db", "info", "html"}) fs::create_directories(dir.file(d));
    fs::copy_file(dmstest::fixture("mp3_id3v23.mp3"), dir.file("media/tone.mp3"));
    std::string conf = dir.file("dms.conf");
    dmstest::write_file(conf, "friendlyName=Events Test\nnetInterface=lo\nServicePort=" +
                                  std::to_string(kUpnpPort) + "\nContentXferPort=54331\nmediaDir=" +
                                  dir.file("media") + "\nmetaDbDir=" + dir.file("db") +
                                  "\nmetaInfoDir=" + dir.file("info") + "\nhtmlRootDir=" +
                                  dir.file("html") + "\nfileExtension=mp3\nsql_cds_tree=y\n");
    return conf;
}

// Sets the proxy variables for the length of a scope. A child process copies the environment when
// it starts, so the server keeps the setting after the scope has ended.
struct ProxyEnvironment {
    ProxyEnvironment()
    {
        // Both spellings are set because HTTP libraries differ in which one they read. The final 1
        // replaces a value that is already there.
        for (const char* name : kNames) setenv(name, "http://127.0.0.1:9/", 1);  // discard port: nobody
    }
    ~ProxyEnvironment()
    {
        for (const char* name : kNames) unsetenv(name);
    }
    static constexpr const char* kNames[] = {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"};
};

TEST(VlmmEvents, EventsReachTheControlPointPastAProxySetting)
{
    DMS_REQUIRE_NETNS();
    TempDir dir;
    VlmmProcess server;
    {
        ProxyEnvironment proxy;  // seen by the server process only
        // The start has to stay inside this block, otherwise the server would see no proxy and the
        // test would prove nothing.
        ASSERT_TRUE(server.start({"-f", make_config(dir)}));
    }
    ASSERT_NE(server.wait_for("scan of " + dir.file("media") + " done"), "");
    // The sink comes before the subscription, since its port goes into the CALLBACK header and the
    // first event may follow at once.
    upnptest::EventSink sink;
    std::string r = upnptest::http(
        "127.0.0.1", kUpnpPort,
        "SUBSCRIBE /cds_event HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(kUpnpPort) +
            "\r\nCALLBACK: <http://127.0.0.1:" + std::to_string(sink.port()) +
            "/ev>\r\nNT: upnp:event\r\nTIMEOUT: Second-300\r\nConnection: close\r\n\r\n");
    ASSERT_EQ(200, upnptest::status_of(r)) << r;
    // This has to be an ASSERT: without an event there is no body 0 for the next line to read.
    ASSERT_EQ(1u, sink.wait_count(0, 5000));  // the initial event, with the current values
    EXPECT_NE(std::string::npos, sink.body(0).find("SystemUpdateID")) << sink.body(0);
    EXPECT_EQ(server.stop(), 0);
}

}  // namespace
