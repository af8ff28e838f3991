// Pieces of server creation that need no network: model-number digit
// encoding, the server's IP text and its fallbacks, the UDN and its "uuid="
// line, and the streaming service's settings (time-shift path limit).
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "dms_device.h"
#include "dms_test.h"

namespace {

TEST(Device, DigitEncoding) {
    struct Case {
        const char* in;
        const char* want;
    } cases[] = {
        {"DMS-001", "68778345001"}, {"ab-7", "6566457"}, {"AB", "6566"}, {"123", "123"},
        {"\x05", "05"},             {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(dmsdev::digit_encode(c.in), c.want) << c.in;
    EXPECT_EQ(dmsdev::digit_encode("\xC3\xA9").size(), 4u);  // never more than twice the input
}

TEST(Device, IpTextAndFallbacks) {
    struct Case {
        const char* netInterface;
        const char* ipAddr;
        const char* want;
    } cases[] = {
        {"", "10.0.0.9", "255.255.255.255"},       // no interface: the broadcast text
        {"eth0", "10.0.0.9", "10.0.0.9"},           // configured address
        {"lo", "", "127.0.0.1"},                    // asked of the platform
        {"nosuchif0", "", "255.255.255.255"},       // lookup fails: no crash, broadcast text
    };
    for (const auto& c : cases) {
        DmsOpenSettings s{};
        snprintf(s.netInterface, sizeof s.netInterface, "%s", c.netInterface);
        snprintf(s.ipAddr, sizeof s.ipAddr, "%s", c.ipAddr);
        char out[64];
        dmsdev::choose_ip(&s, out);
        EXPECT_STREQ(out, c.want) << c.netInterface;
    }
}

TEST(Device, UdnConfiguredOrCreatedAndPersistedOnItsOwnLine) {
    dmstest::TempDir dir;
    std::string conf = dir.file("dms.conf");
    dmstest::write_file(conf, "mediaDir=/x");  // no newline at the end
    dmsSetUuidConfPath(conf.c_str());
    DmsOpenSettings s{};
    char udn[64];
    ASSERT_EQ(dmsdev::device_udn(&s, udn, sizeof udn), 0);
    EXPECT_EQ(strncmp(udn, "uuid:", 5), 0);
    EXPECT_EQ(strlen(udn), 41u);
    EXPECT_EQ(dmstest::read_file(conf), std::string("mediaDir=/x\nuuid=") + udn + "\n");

    std::string before = dmstest::read_file(conf);
    std::string long_uuid = "uuid:" + std::string(100, 'a');
    snprintf(s.uuid, sizeof s.uuid, "%s", long_uuid.c_str());
    ASSERT_EQ(dmsdev::device_udn(&s, udn, sizeof udn), 0);
    EXPECT_EQ(std::string(udn), long_uuid.substr(0, 63));
    EXPECT_EQ(dmstest::read_file(conf), before);  // a configured UDN writes nothing
    dmsSetUuidConfPath(nullptr);
}

TEST(Device, StreamingSettings) {
    DmsOpenSettings s{};
    gDmsContext.contentPort = 54321;
    snprintf(gDmsContext.ipAddr, sizeof gDmsContext.ipAddr, "10.1.1.1");
    snprintf(s.netInterface, sizeof s.netInterface, "eth0");
    s.pvrDecKeyHandle = 77;
    std::string p31 = "/" + std::string(30, 't');
    snprintf(s.timeshiftDirPath, sizeof s.timeshiftDirPath, "%s", p31.c_str());
    DlnaInitSettings init;
    dmsdev::streaming_settings(&s, &init);
    EXPECT_EQ(init.streamingPort, 54322u);
    EXPECT_EQ(init.ipAddr, gDmsContext.ipAddr);
    EXPECT_STREQ(init.netInterface, "eth0");
    EXPECT_EQ(std::string(init.timeshiftDirPath), p31);
    EXPECT_EQ(init.maxSessions, 600u);
    EXPECT_EQ(init.bufferSize, 20971520u);
    EXPECT_EQ(init.endOfStreamCallback, &dlnaGlobalEndOfStreamingCallback);
    EXPECT_EQ(init.pvrDecKeyHandle, 77u);

    // One character more does not fit: time-shift is off, not pointed elsewhere.
    snprintf(s.timeshiftDirPath, sizeof s.timeshiftDirPath, "%s/", p31.c_str());
    testing::internal::CaptureStdout();
    dmsdev::streaming_settings(&s, &init);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_STREQ(init.timeshiftDirPath, "");
    EXPECT_NE(out.find("time-shift is disabled"), std::string::npos);
}

}  // namespace
