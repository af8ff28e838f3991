// ConnectionManager over real SOAP against a started server in a private
// network namespace: every action with argument tables, peer texts echoed
// escaped once, and evented variables sent only when they change.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "cds_soap_client.h"
#include "dms_test.h"
#include "service_records.h"
#include "upnp_test_net.h"
#include "vdlna_dms.h"

namespace {

using soaptest::Args;
using namespace upnptest;

// The server listens on fixed ports, which works because each run has its own network namespace.
constexpr int kUpnpPort = 2483;
constexpr int kContentPort = 8313;
const char kCms[] = "urn:schemas-upnp-org:service:ConnectionManager:1";

// Sends one ConnectionManager action to the control URL and answers the parsed reply, with output
// arguments by name and the UPnP error code.
soaptest::Reply cms(const std::string& action, const Args& args) {
    return soaptest::call(kUpnpPort, "/cms_control", kCms, action, args);
}

// All values are strings, so a test can send ones that the action must refuse. Direction is last,
// which the trace in ArgumentTable relies on.
Args prepare_args(const std::string& info, const std::string& peer, const std::string& peer_id,
                  const std::string& dir) {
    return {{"RemoteProtocolInfo", info},
            {"PeerConnectionManager", peer},
            {"PeerConnectionID", peer_id},
            {"Direction", dir}};
}

// Starts a whole server from a configuration file for each test. The settings are filled by the
// parser and the same object is then passed to start and stop, so it has to live as long as the
// device.
struct CmsSoap : ::testing::Test {
    dmstest::TempDir dir;
    DmsOpenSettings s{};
    VUPnPDevice* dev = nullptr;

    void SetUp() override {
        // The namespace check comes first, before any port is opened.
        DMS_REQUIRE_NETNS();
        std::string conf = dir.file("dms.conf");
        dmstest::write_file(conf, "mediaDir=" + dir.file("media") + "\nmetaDbDir=" + dir.path() +
                                      "\nServicePort=" + std::to_string(kUpnpPort) +
                                      "\nContentXferPort=" + std::to_string(kContentPort) +
                                      "\nnetInterface=lo\n");
        ASSERT_EQ(parseDmsConfOptions(conf.c_str(), &s), 0);
        dev = Dms_Start(&s, "127.0.0.1");
        ASSERT_NE(dev, nullptr);
    }
    void TearDown() override {
        // TearDown also runs when SetUp failed halfway, and dev is then still null.
        if (dev) Dms_Stop(dev, &s);
    }
};

// Follows one connection from the empty table through prepare, query and complete, with each value
// read back over the wire.
TEST_F(CmsSoap, ProtocolInfoAndConnectionTable) {
    auto info = cms("GetProtocolInfo", {});
    ASSERT_EQ(info.http, 200) << info.raw.substr(0, 300);
    EXPECT_EQ(info.out["Source"], dms_default_source_protocol_info);
    EXPECT_EQ(info.out["Sink"], "");
    // Without connections the action answers "0" and not an empty string.
    EXPECT_EQ(cms("GetCurrentConnectionIDs", {}).out["ConnectionIDs"], "0");

    // No connection exists yet, so id 0 answers the default values.
    auto def = cms("GetCurrentConnectionInfo", {{"ConnectionID", "0"}});
    ASSERT_EQ(def.http, 200);
    EXPECT_EQ(def.out["Status"], "Unknown");
    EXPECT_EQ(def.out["Direction"], "Output");
    EXPECT_EQ(def.out["RcsID"], "-1");
    EXPECT_EQ(def.out["PeerConnectionID"], "-1");
    EXPECT_EQ(def.out["ProtocolInfo"], dms_default_connection_protocol_info);

    // The peer text holds &, <, > and quotes. It must come back unchanged; escaping it twice would
    // leave entities such as &amp; in the decoded value.
    const std::string peer = "uuid:a&b<c>\"d\"/urn:upnp-org:serviceId:ConnectionManager";
    auto prep = cms("PrepareForConnection", prepare_args("http-get:*:video/mpeg:*", peer, "-1", "Output"));
    ASSERT_EQ(prep.http, 200) << prep.raw.substr(0, 400);
    EXPECT_EQ(prep.out["ConnectionID"], "0");
    EXPECT_EQ(prep.out["RcsID"], "-1");
    // The first 0 is the fixed start of the list and the second is the new connection in slot 0.
    EXPECT_EQ(cms("GetCurrentConnectionIDs", {}).out["ConnectionIDs"], "0,0");
    auto echo = cms("GetCurrentConnectionInfo", {{"ConnectionID", "0"}});
    EXPECT_EQ(echo.out["PeerConnectionManager"], peer);
    EXPECT_EQ(echo.out["ProtocolInfo"], "http-get:*:video/mpeg:*");
    EXPECT_EQ(echo.out["PeerConnectionID"], "-1");
    EXPECT_EQ(cms("ConnectionComplete", {{"ConnectionID", "0"}}).http, 200);
    EXPECT_EQ(cms("GetCurrentConnectionIDs", {}).out["ConnectionIDs"], "0");
}

// Each refused call must arrive as HTTP 500 with the right UPnP code. A number that names no
// connection, such as -1 or 9, gives 600, while text that is not a number or a missing argument
// gives 402.
TEST_F(CmsSoap, ArgumentTable) {
    struct Case {
        const char* action;
        Args args;
        int error;
    } cases[] = {
        {"GetCurrentConnectionInfo", {{"ConnectionID", "-1"}}, 600},
        {"GetCurrentConnectionInfo", {{"ConnectionID", "abc"}}, 402},
        {"GetCurrentConnectionInfo", {}, 402},
        {"PrepareForConnection", prepare_args("http-get:*:*:*", "p", "0", "Input"), 702},
        {"PrepareForConnection", prepare_args("http-get:*:*:*", "p", "0", "Sideways"), 402},
        {"PrepareForConnection", prepare_args("foo:bar", "p", "0", "Output"), 701},
        {"PrepareForConnection", {{"RemoteProtocolInfo", "x*"}}, 402},
        {"ConnectionComplete", {{"ConnectionID", "9"}}, 600},
        {"ConnectionComplete", {{"ConnectionID", "-1"}}, 600},
        {"ConnectionComplete", {{"ConnectionID", "x"}}, 402},
    };
    for (auto& c : cases) {
        // Names the action and its last argument in failure output. The empty list is handled
        // apart because back() needs an element.
        SCOPED_TRACE(std::string(c.action) + (c.args.empty() ? "" : " " + c.args.back().second));
        auto r = cms(c.action, c.args);
        EXPECT_EQ(r.http, 500);
        EXPECT_EQ(r.error, c.error) << r.raw.substr(0, 300);
    }
    // Six successes show that the refused calls above used up no slot; the seventh then finds the
    // table full.
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(cms("PrepareForConnection", prepare_args("x*", "p", "1", "Output")).http, 200);
    EXPECT_EQ(cms("PrepareForConnection", prepare_args("x*", "p", "1", "Output")).error, 501);
    // With connections open, id 6 lies past the last slot, 5, and is an error instead of a default
    // answer.
    EXPECT_EQ(cms("GetCurrentConnectionInfo", {{"ConnectionID", "6"}}).error, 600);
}

// Subscribes to the service, then checks that reading values sends no event and that a new
// connection sends one with just the changed variable.
TEST_F(CmsSoap, EventsOnlyWhenValuesChange) {
    EventSink sink;
    // The subscription is sent as a raw request whose callback points at the sink's own port, so
    // the server delivers its events there.
    std::string r = http("127.0.0.1", kUpnpPort,
                         "SUBSCRIBE /cms_event HTTP/1.1\r\nHost: 127.0.0.1:" +
                             std::to_string(kUpnpPort) + "\r\nCALLBACK: <http://127.0.0.1:" +
                             std::to_string(sink.port()) +
                             "/>\r\nNT: upnp:event\r\nTIMEOUT: Second-300\r\nConnection: close\r\n\r\n");
    ASSERT_EQ(status_of(r), 200) << r;
    size_t initial = sink.wait_count(0, 3000);
    ASSERT_GE(initial, 1u);
    // Gives late initial events time to arrive, so that the count taken next is a steady baseline.
    // Without the pause, one of them could pass for an event caused by the reads below.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    initial = sink.wait_count(initial, 10);
    for (int i = 0; i < 3; i++) ASSERT_EQ(cms("GetProtocolInfo", {}).http, 200);
    ASSERT_EQ(cms("GetCurrentConnectionIDs", {}).http, 200);
    // Waits a full second for an event that should not come; if one does, its body is printed.
    EXPECT_EQ(sink.wait_count(initial, 1000), initial) << sink.body(initial);
    ASSERT_EQ(cms("PrepareForConnection", prepare_args("x*", "p", "1", "Output")).http, 200);
    size_t after = sink.wait_count(initial, 3000);
    ASSERT_GT(after, initial);
    // The newest event carries the list with the new connection in slot 0.
    EXPECT_NE(sink.body(after - 1).find("0,0"), std::string::npos) << sink.body(after - 1);
    // SourceProtocolInfo did not change, so it must be absent from this event.
    EXPECT_EQ(sink.body(after - 1).find("SourceProtocolInfo"), std::string::npos);
}

}  // namespace
