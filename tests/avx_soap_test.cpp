// AVTransport over real SOAP against a started server in a private network
// namespace: start values of a prepared instance, the InstanceID and argument
// tables, playback states, texts kept whole, refused recordings, the lowest
// free instance ids and the LastChange namespace.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>
#include <string>

#include "cds_soap_client.h"
#include "dms_test.h"
#include "upnp_test_net.h"
#include "vdlna_dms.h"

namespace {

using soaptest::Args;
using namespace upnptest;

// Checks the AVTransport actions one SOAP call at a time against a server on loopback. Each test
// calls start() itself, choosing whether the service is switched on, and then prepare() to create
// a connection together with its transport instance. The avt() and cms() helpers return whole
// replies, from which the tests compare the HTTP status, the UPnP error and the output arguments.
// An instance exists from PrepareForConnection until ConnectionComplete, and outside that span
// actions on its id are answered with 501.
constexpr int kUpnpPort = 2491;
constexpr int kContentPort = 8321;
const char kAvt[] = "urn:schemas-upnp-org:service:AVTransport:1";
const char kCms[] = "urn:schemas-upnp-org:service:ConnectionManager:1";

soaptest::Reply avt(const std::string& action, const Args& args) {
    return soaptest::call(kUpnpPort, "/avx_control", kAvt, action, args);
}
soaptest::Reply cms(const std::string& action, const Args& args) {
    return soaptest::call(kUpnpPort, "/cms_control", kCms, action, args);
}
// Returns the whole reply because callers need different parts of it: the AVTransportID to address
// the instance and the ConnectionID to complete the connection.
soaptest::Reply prepare() {
    return cms("PrepareForConnection", {{"RemoteProtocolInfo", "http-get:*:video/mpeg:*"},
                                        {"PeerConnectionManager", "peer"},
                                        {"PeerConnectionID", "-1"},
                                        {"Direction", "Output"}});
}
// The id is text and not a number, so that malformed values such as "abc" or "4294967296" can be
// sent as they are.
Args inst(const std::string& id) { return {{"InstanceID", id}}; }

struct AvxSoap : ::testing::Test {
    dmstest::TempDir dir;
    DmsOpenSettings s{};
    VUPnPDevice* dev = nullptr;

    // The parameter hides the avt() helper inside this body. The one clip gives the rescan in the
    // refused-recording test a real file item to find.
    void start(bool avt) {
        std::filesystem::create_directories(dir.file("media"));
        std::filesystem::copy_file(dmstest::fixture("h264_aac.ts"), dir.file("media/clip.ts"));
        std::string conf = dir.file("dms.conf");
        dmstest::write_file(conf, "mediaDir=" + dir.file("media") + "\nmetaDbDir=" + dir.path() +
                                      "\nrecordedDir=" + dir.file("rec") +
                                      "\nServicePort=" + std::to_string(kUpnpPort) +
                                      "\nContentXferPort=" + std::to_string(kContentPort) +
                                      "\nnetInterface=lo\n");
        ASSERT_EQ(parseDmsConfOptions(conf.c_str(), &s), 0);
        // Set after parsing and before Dms_Start, because the started server offers the service
        // according to this value.
        s.supportAVTransport = avt ? 1 : 0;
        dev = Dms_Start(&s, "127.0.0.1");
        ASSERT_NE(dev, nullptr);
    }
    void SetUp() override { DMS_REQUIRE_NETNS(); }
    void TearDown() override {
        if (dev) Dms_Stop(dev, &s);
    }
};

TEST_F(AvxSoap, StartValuesOfAPreparedInstance) {
    start(true);
    auto p = prepare();
    ASSERT_EQ(p.http, 200) << p.raw.substr(0, 300);
    // The first connection gets instance 0, the id used literally in the rest of the test.
    EXPECT_EQ(p.out["AVTransportID"], "0");
    auto ti = avt("GetTransportInfo", inst("0"));
    ASSERT_EQ(ti.http, 200) << ti.raw.substr(0, 300);
    EXPECT_EQ(ti.out["CurrentTransportState"], "STOPPED");
    EXPECT_EQ(ti.out["CurrentTransportStatus"], "OK");
    EXPECT_EQ(ti.out["CurrentSpeed"], "1");
    auto mi = avt("GetMediaInfo", inst("0"));
    EXPECT_EQ(mi.out["NrTracks"], "0");
    EXPECT_EQ(mi.out["MediaDuration"], "00:00:00");
    EXPECT_EQ(mi.out["CurrentURI"], "");
    EXPECT_EQ(mi.out["PlayMedium"], "HDD");
    EXPECT_EQ(mi.out["RecordMedium"], "HDD");
    EXPECT_EQ(mi.out["WriteStatus"], "WRITABLE");
    auto pi = avt("GetPositionInfo", inst("0"));
    EXPECT_EQ(pi.out["Track"], "0");
    EXPECT_EQ(pi.out["TrackDuration"], "00:00:00");
    EXPECT_EQ(pi.out["RelCount"], "0");
    EXPECT_EQ(pi.out["AbsCount"], "0");
    auto dc = avt("GetDeviceCapabilities", inst("0"));
    EXPECT_EQ(dc.out["PlayMedia"], "HDD,NETWORK,NONE");
    EXPECT_EQ(dc.out["RecMedia"], "HDD,UNKNOWN");
    EXPECT_EQ(dc.out["RecQualityModes"], "0:BASIC,NOT_IMPLEMENTED");
    auto ts = avt("GetTransportSettings", inst("0"));
    EXPECT_EQ(ts.out["PlayMode"], "NORMAL");
    EXPECT_EQ(ts.out["RecQualityMode"], "0");
    auto ta = avt("GetCurrentTransportActions", inst("0"));
    // An empty Actions value is the expected answer, so the status is checked as well to tell it
    // from a refused call.
    EXPECT_EQ(ta.http, 200);
    EXPECT_EQ(ta.out["Actions"], "");
}

TEST_F(AvxSoap, InstanceIdsAndArgumentsTable) {
    start(true);
    ASSERT_EQ(prepare().http, 200);
    const char* actions[] = {"GetCurrentTransportActions", "GetDeviceCapabilities", "GetMediaInfo",
                             "GetPositionInfo", "GetTransportInfo", "GetTransportSettings",
                             "Play", "Stop", "Record", "SetAVTransportURI", "SetPlayMode"};
    // Separates two kinds of bad id. Text that is missing or is no unsigned 32-bit number gives
    // 402, while a proper number without an instance gives 501. The border lies between
    // 4294967295, which still fits and gives 501, and 4294967296, which does not and gives 402.
    struct Id {
        const char* text;  // nullptr: InstanceID missing
        int error;
    } ids[] = {{nullptr, 402}, {"-1", 402}, {"4294967296", 402}, {"abc", 402}, {"", 402},
               {"7", 501}, {"4294967295", 501}};
    // Eleven actions times seven ids make 77 calls, each of which must fail on the id alone.
    for (const char* a : actions)
        for (const Id& id : ids) {
            SCOPED_TRACE(std::string(a) + " " + (id.text ? id.text : "(missing)"));
            Args args;
            // With a null text the list stays empty, so InstanceID is absent altogether, which is
            // a different case from the empty string.
            if (id.text) args = inst(id.text);
            // The other arguments are sent every time with usable values, so that InstanceID is
            // the only thing wrong with the request.
            args.push_back({"Speed", "1"});
            args.push_back({"CurrentURI", "x"});
            args.push_back({"CurrentURIMetaData", ""});
            args.push_back({"NewPlayMode", "NORMAL"});
            auto r = avt(a, args);
            EXPECT_EQ(r.http, 500);
            EXPECT_EQ(r.error, id.error) << r.raw.substr(0, 300);
        }
    // Pause, Seek, Next and Previous answer 710 even for an existing instance, and Seek does so
    // whatever its unit. Pause with the id "x" gives 402 instead, so the id is judged before the
    // action is turned down.
    struct Case {
        const char* action;
        Args args;
        int error;
    } cases[] = {
        {"Pause", inst("0"), 710},
        {"Seek", {{"InstanceID", "0"}, {"Unit", "REL_TIME"}, {"Target", "00:00:10"}}, 710},
        {"Seek", {{"InstanceID", "0"}, {"Unit", "bogus"}, {"Target", ""}}, 710},
        {"Next", inst("0"), 710},
        {"Previous", inst("0"), 710},
        {"Pause", inst("x"), 402},
        {"Play", inst("0"), 402},                           // no Speed
        {"SetAVTransportURI", inst("0"), 402},              // no CurrentURI
        {"SetPlayMode", inst("0"), 402},                    // no NewPlayMode
        {"Record", inst("0"), 501},                         // no URI set
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.action);
        auto r = avt(c.action, c.args);
        EXPECT_EQ(r.http, 500);
        EXPECT_EQ(r.error, c.error) << r.raw.substr(0, 300);
    }
}

TEST_F(AvxSoap, PlayStopAndTextsKeptWhole) {
    start(true);
    ASSERT_EQ(prepare().http, 200);
    EXPECT_EQ(avt("Stop", inst("0")).http, 200);  // already stopped
    EXPECT_EQ(avt("Play", {{"InstanceID", "0"}, {"Speed", "1"}}).http, 200);
    EXPECT_EQ(avt("GetTransportInfo", inst("0")).out["CurrentTransportState"], "PLAYING");
    // Play is refused while already playing, whereas a repeated Stop succeeds, as the two calls
    // below show.
    EXPECT_EQ(avt("Play", {{"InstanceID", "0"}, {"Speed", "1"}}).error, 501);
    EXPECT_EQ(avt("Stop", inst("0")).http, 200);
    EXPECT_EQ(avt("Stop", inst("0")).http, 200);
    EXPECT_EQ(avt("GetTransportInfo", inst("0")).out["CurrentTransportState"], "STOPPED");
    ASSERT_EQ(avt("SetPlayMode", {{"InstanceID", "0"}, {"NewPlayMode", "SHUFFLE"}}).http, 200);
    EXPECT_EQ(avt("GetTransportSettings", inst("0")).out["PlayMode"], "SHUFFLE");

    // Metadata is usually long and not always well-formed: kept whole up to 64 KiB.
    std::string uri = "http://127.0.0.1:1/" + std::string(300, 'u') + "\xc3\xa9";
    // An entity, a three-byte character and an unclosed tag: the text must come back byte for
    // byte, so the server may neither parse and rewrite it nor lose a level of escaping.
    std::string meta = "<DIDL-Lite><item id=\"1\">&amp;<dc:title>" + std::string(1000, 'x') +
                       "\xe2\x82\xac</dc:title></item><unclosed>";
    // Pads to exactly 65536 bytes. size() counts bytes, so the text so far is 1070 long, with the
    // euro sign counted as three, and 64466 letters are added.
    meta += std::string(65536 - meta.size(), 'm');
    auto set = avt("SetAVTransportURI",
                   {{"InstanceID", "0"}, {"CurrentURI", uri}, {"CurrentURIMetaData", meta}});
    ASSERT_EQ(set.http, 200) << set.raw.substr(0, 300);
    auto mi = avt("GetMediaInfo", inst("0"));
    EXPECT_EQ(mi.out["CurrentURI"], uri);
    EXPECT_EQ(mi.out["CurrentURIMetaData"], meta);
    // One byte more, 65537 in all, is refused and not cut to fit.
    EXPECT_EQ(avt("SetAVTransportURI",
                  {{"InstanceID", "0"}, {"CurrentURI", uri}, {"CurrentURIMetaData", meta + "m"}})
                  .error,
              402);
    // The refused call must leave the earlier metadata in place.
    EXPECT_EQ(avt("GetMediaInfo", inst("0")).out["CurrentURIMetaData"], meta);
}

TEST_F(AvxSoap, RecordRefusedForWhatIsNoChannel) {
    start(true);
    // Puts clip.ts into the tree before the URLs are tried. Without the scan, the URL meant as a
    // file item would be just another missing item.
    ASSERT_EQ(VDlna_Dms_ReScan(&s, s.mediaDir, 1), 0);
    ASSERT_TRUE(dmstest::wait_scan_ready());
    ASSERT_EQ(prepare().http, 200);
    const std::string base = "http://127.0.0.1:" + std::to_string(kContentPort);
    // Each URL is wrong in one respect: the host, the path, the kind of object or its existence.
    // The second has the right port and path but a foreign host, so matching those two is not
    // enough.
    const std::string urls[] = {
        "http://192.0.2.1/elsewhere.ts",               // not one of ours
        "http://192.0.2.1:" + std::to_string(kContentPort) + "/cds/ContentDir/10000_clip.ts",
        base + "/other/10000_clip.ts",
        base + "/cds/ContentDir/10000_clip.ts",        // a file item, not a channel
        base + "/cds/ContentDir/99999_gone",            // no such item
        base + "/cds/ContentDir/2_Video",               // a container
        "",
    };
    // Setting the URI succeeds for all of them, even the empty one; only Record judges whether it
    // names a channel.
    for (const auto& u : urls) {
        SCOPED_TRACE(u);
        ASSERT_EQ(avt("SetAVTransportURI",
                      {{"InstanceID", "0"}, {"CurrentURI", u}, {"CurrentURIMetaData", ""}})
                      .http,
                  200);
        auto r = avt("Record", inst("0"));
        EXPECT_EQ(r.error, 501) << r.raw.substr(0, 300);
        EXPECT_EQ(avt("GetTransportInfo", inst("0")).out["CurrentTransportState"], "STOPPED");
    }
    // A refusal must not leave an empty file behind. is_empty throws for a missing directory, so
    // this also needs the server to have created it.
    EXPECT_TRUE(std::filesystem::is_empty(dir.file("rec")));
}

TEST_F(AvxSoap, InstanceIdsAreTheLowestFree) {
    start(true);
    for (int i = 0; i < 3; i++) EXPECT_EQ(prepare().out["AVTransportID"], std::to_string(i));
    // Gives instance 2 a state other than the initial STOPPED, so that a reset or mix-up caused by
    // the calls below would be visible.
    ASSERT_EQ(avt("Play", {{"InstanceID", "2"}, {"Speed", "1"}}).http, 200);
    ASSERT_EQ(cms("ConnectionComplete", {{"ConnectionID", "0"}}).http, 200);
    EXPECT_EQ(avt("GetTransportInfo", inst("0")).error, 501);
    // Reading a connection's info changes nothing.
    EXPECT_EQ(cms("GetCurrentConnectionInfo", {{"ConnectionID", "1"}}).http, 200);
    // Connection 0 is already completed, yet the query is answered. It must not bring the
    // connection back, which the next prepare() shows by getting 0 again.
    EXPECT_EQ(cms("GetCurrentConnectionInfo", {{"ConnectionID", "0"}}).http, 200);
    EXPECT_EQ(prepare().out["AVTransportID"], "0");
    // Ids 0, 1 and 2 are taken at this point, so the lowest free one is 3.
    EXPECT_EQ(prepare().out["AVTransportID"], "3");
    // Instance 2 was not touched by the others coming and going.
    EXPECT_EQ(avt("GetTransportInfo", inst("2")).out["CurrentTransportState"], "PLAYING");
    EXPECT_EQ(avt("GetTransportInfo", inst("0")).out["CurrentTransportState"], "STOPPED");
}

// Actions on instances whose connections complete meanwhile: every answer is
// a success or 501, never a crash (the sanitizer runs catch a freed instance).
TEST_F(AvxSoap, ActionsRacingConnectionComplete) {
    start(true);
    std::atomic<bool> stop{false};
    std::atomic<int> odd{0};
    std::vector<std::thread> clients;
    // Each thread repeats one action of its own. The index is captured by value because the loop
    // variable changes while the threads run; the rest is captured by reference and lives until
    // they are joined.
    for (int t = 0; t < 4; t++)
        clients.emplace_back([&, t] {
            const char* actions[] = {"GetTransportInfo", "GetMediaInfo", "Stop", "GetPositionInfo"};
            while (!stop) {
                auto r = avt(actions[t], inst("0"));
                // A 501 is expected whenever a request falls between a ConnectionComplete and the
                // next prepare().
                if (r.http != 200 && r.error != 501) odd++;
            }
        });
    for (int i = 0; i < 40; i++) {
        auto p = prepare();
        // The clients address instance 0 only, so each round must get that id again or the race
        // would no longer be exercised.
        ASSERT_EQ(p.out["AVTransportID"], "0");
        ASSERT_EQ(cms("ConnectionComplete", {{"ConnectionID", p.out["ConnectionID"]}}).http, 200);
    }
    // Has to precede the joins, since the clients loop until they see it.
    stop = true;
    for (auto& c : clients) c.join();
    EXPECT_EQ(odd, 0);
}

TEST_F(AvxSoap, LastChangeNamespaceInTheFirstEvent) {
    start(true);
    // Created before the request because its port goes into the CALLBACK header.
    EventSink sink;
    std::string r = http("127.0.0.1", kUpnpPort,
                         "SUBSCRIBE /avx_event HTTP/1.1\r\nHost: 127.0.0.1:" +
                             std::to_string(kUpnpPort) + "\r\nCALLBACK: <http://127.0.0.1:" +
                             std::to_string(sink.port()) +
                             "/>\r\nNT: upnp:event\r\nTIMEOUT: Second-300\r\nConnection: close\r\n\r\n");
    ASSERT_EQ(status_of(r), 200) << r;
    // The first event comes over a separate connection and may arrive after the SUBSCRIBE reply,
    // hence the wait of up to three seconds. The assertion also makes sure that body(0) exists.
    ASSERT_GE(sink.wait_count(0, 3000), 1u);
    std::string body = sink.body(0);
    EXPECT_NE(body.find("LastChange"), std::string::npos) << body;
    EXPECT_NE(body.find("urn:schemas-upnp-org:metadata-1-0/AVT/"), std::string::npos) << body;
    EXPECT_NE(body.find("TransportState"), std::string::npos) << body;
}

TEST_F(AvxSoap, ServiceOnlyWithTheSwitch) {
    start(false);
    std::string desc = http_get("127.0.0.1", kUpnpPort, "/description.xml");
    ASSERT_EQ(status_of(desc), 200);
    EXPECT_EQ(desc.find("AVTransport"), std::string::npos);
    // Leaving the service out of the description is not enough; its control URL must not work
    // either.
    EXPECT_NE(avt("GetTransportInfo", inst("0")).http, 200);
    auto p = prepare();
    // The ConnectionManager still answers with the switch off, and -1 tells the client that the
    // connection has no transport instance.
    EXPECT_EQ(p.out["AVTransportID"], "-1");
}

}  // namespace
