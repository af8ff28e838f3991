// The media receiver registrar over real SOAP: offered with SupportXbox, every
// question answered yes, absent without the setting.
#include <gtest/gtest.h>

#include <string>

#include "cds_soap_client.h"
#include "dms_test.h"
#include "upnp_test_net.h"
#include "vdlna_dms.h"

namespace {

using namespace upnptest;

constexpr int kUpnpPort = 2493;
constexpr int kContentPort = 8323;
const char kMrr[] = "urn:microsoft.com:service:X_MS_MediaReceiverRegistrar:1";

soaptest::Reply mrr(const std::string& action, const soaptest::Args& args) {
    return soaptest::call(kUpnpPort, "/mrr_control", kMrr, action, args);
}

// The setting differs per test, so each test calls start() itself instead of having SetUp bring
// the server up. TearDown stops the server only when dev was set, so a test that ends before or
// during start() still tears down without stopping a null device.
struct MrrSoap : ::testing::Test {
    dmstest::TempDir dir;
    DmsOpenSettings s{};
    VUPnPDevice* dev = nullptr;

    void start(bool xbox) {
        std::string conf = dir.file("dms.conf");
        dmstest::write_file(conf, "mediaDir=" + dir.file("media") + "\nmetaDbDir=" + dir.path() +
                                      "\nServicePort=" + std::to_string(kUpnpPort) +
                                      "\nContentXferPort=" + std::to_string(kContentPort) +
                                      "\nnetInterface=lo\nSupportXbox=" + (xbox ? "1" : "0") +
                                      "\n");
        ASSERT_EQ(parseDmsConfOptions(conf.c_str(), &s), 0);
        dev = Dms_Start(&s, "127.0.0.1");
        ASSERT_NE(dev, nullptr);
    }
    void SetUp() override { DMS_REQUIRE_NETNS(); }
    void TearDown() override {
        if (dev) Dms_Stop(dev, &s);
    }
};

TEST_F(MrrSoap, EveryQuestionAnsweredYes) {
    start(true);
    std::string desc = http_get("127.0.0.1", kUpnpPort, "/description.xml");
    EXPECT_NE(desc.find(kMrr), std::string::npos);
    std::string scpd = http_get("127.0.0.1", kUpnpPort, "/mrr");
    EXPECT_NE(scpd.find("IsValidated"), std::string::npos) << scpd.substr(0, 300);
    // Two actions times three device ids make six calls. The empty id shows that a blank DeviceID
    // still gets a yes, and "<&>" holds markup characters that have to survive the trip through
    // XML.
    for (const char* action : {"IsAuthorized", "IsValidated"})
        for (const char* device : {"", "uuid:xbox-360", "<&>"}) {
            SCOPED_TRACE(std::string(action) + " " + device);
            auto r = mrr(action, {{"DeviceID", device}});
            ASSERT_EQ(r.http, 200) << r.raw.substr(0, 300);
            EXPECT_EQ(r.out["Result"], "1");
        }
    auto reg = mrr("RegisterDevice", {{"RegistrationReqMsg", "AAEC"}});
    ASSERT_EQ(reg.http, 200) << reg.raw.substr(0, 300);
    EXPECT_EQ(reg.out["RegistrationRespMsg"], "");
}

TEST_F(MrrSoap, AbsentWithoutXboxSupport) {
    start(false);
    std::string desc = http_get("127.0.0.1", kUpnpPort, "/description.xml");
    // The status is checked first because an error reply would not hold the service name either,
    // and the search below would then pass for the wrong reason.
    ASSERT_EQ(status_of(desc), 200);
    EXPECT_EQ(desc.find("X_MS_MediaReceiverRegistrar"), std::string::npos);
    // The exact error is left open; only a successful answer would mean the control URL is still
    // served.
    EXPECT_NE(mrr("IsAuthorized", {{"DeviceID", "x"}}).http, 200);
}

}  // namespace
