// The ConnectionManager core: the SourceProtocolInfo copy and its default,
// the six connection slots and CurrentConnectionIDs, the error answers, and
// prepare/complete from many threads at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "CMS.h"
#include "service_records.h"

namespace {

// The connection table and the SourceProtocolInfo text are global to the process, so TearDown
// resets both and no test sees what another left behind.
class CmsCore : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(cms_init(), 0); }
    void TearDown() override {
        cms_cleanup();
        // Passing null brings back the default text.
        CmsUpdateSrcProtocolInfo(nullptr);
    }
    // Sends one PrepareForConnection and answers its error code. id is written on success alone,
    // so a caller's starting value survives a refusal. The peer's connection id is fixed at 7,
    // which ConnectionInfo checks later.
    static int prepare(const char* info, const char* dir, uint32_t* id = nullptr,
                       const char* peer = "uuid:peer/CM") {
        CMS_PREPARE_REQUEST req = {info, peer, 7, dir};
        int rc = cms_prepare_for_connection(&req);
        if (rc == 0 && id) *id = req.ConnectionID;
        if (rc == 0) {
            EXPECT_EQ(req.RcsID, -1);
            EXPECT_EQ(req.AVTransportID, -1);  // AVTransport not offered
        }
        return rc;
    }
    // Reads CurrentConnectionIDs the way eventing sees it: empty without connections, where the
    // action itself answers "0". The string is copied before the variables are freed.
    static std::string ids() {
        CMS_STATE_VARS v = {};
        EXPECT_EQ(cms_update_state_variables(&v), 1);
        std::string s = v.CurrentConnectionIDs;
        cms_free_state_variables(&v);
        return s;
    }
    static std::string source() {
        CMS_PROTOCOL_INFO p = {};
        EXPECT_EQ(cms_get_protocol_info(&p), 1);
        EXPECT_STREQ(p.Sink, "");
        EXPECT_EQ(p.update, 1);
        std::string s = p.Source;
        cms_free_protocol_info(&p);
        return s;
    }
};

// Checks that the module keeps its own copy of the text it is given, and that the default is used
// before an update and again after a null one.
TEST_F(CmsCore, SourceProtocolInfoIsACopyWithADefault) {
    std::string def = source();
    EXPECT_EQ(def.size(), 3165u);
    // The text has 82 commas, 12 of them within a profile name, which leaves 70 that separate
    // entries.
    EXPECT_EQ(std::count(def.begin(), def.end(), ',') - 12 /* inside DLNA.ORG_PS */, 70);
    // rfind at position 0 tests whether the text starts with the given entry.
    EXPECT_EQ(def.rfind(dms_default_connection_protocol_info, 0), 0u);
    EXPECT_NE(def.find("http-get:*:video/x-matroska:*"), std::string::npos);

    std::string scanned = "http-get:*:audio/mpeg:DLNA.ORG_PN=MP3";
    std::vector<char> growing(scanned.begin(), scanned.end());
    growing.push_back('\0');
    // The buffer is overwritten right after this call; had the module kept the pointer, the next
    // read would show the x's or freed memory.
    CmsUpdateSrcProtocolInfo(growing.data());
    growing.assign(100, 'x');  // the scan's buffer moves on
    growing.push_back('\0');
    EXPECT_EQ(source(), scanned);
    CMS_STATE_VARS v = {};
    cms_update_state_variables(&v);
    EXPECT_EQ(std::string(v.Source), scanned);
    EXPECT_STREQ(v.Sink, "");
    cms_free_state_variables(&v);
    CmsUpdateSrcProtocolInfo(nullptr);
    EXPECT_EQ(source(), def);
}

// Fills, frees and refills the table of six slots, numbered 0 to 5. With connections open, the
// list starts with an extra 0 followed by the ids in use.
TEST_F(CmsCore, SlotsAndConnectionIds) {
    // The longest list, "0,0,1,2,3,4,5", needs 14 bytes with its terminator.
    char text[16];
    cms_get_current_connection_IDs(text);
    EXPECT_STREQ(text, "0");
    EXPECT_EQ(ids(), "");
    // 9 is not a valid slot, so a result of 0 shows that the id was really written.
    uint32_t a = 9, b = 9;
    ASSERT_EQ(prepare("http-get:*:*:*", "Output", &a), 0);
    EXPECT_EQ(a, 0u);
    EXPECT_EQ(ids(), "0,0");
    ASSERT_EQ(prepare("x*", "Output", &b), 0);
    EXPECT_EQ(b, 1u);
    EXPECT_EQ(ids(), "0,0,1");
    cms_get_current_connection_IDs(text);
    EXPECT_STREQ(text, "0,0,1");
    uint8_t changed = 0;
    EXPECT_EQ(cms_connection_complete(0, &changed), 0);
    EXPECT_EQ(changed, 1);
    EXPECT_EQ(ids(), "0,1");
    // Slot 1 is still in use, so five more connections take 0, 2, 3, 4 and 5 and the table is
    // full.
    for (int i = 0; i < 5; i++) EXPECT_EQ(prepare("http-get:*:*:*", "Output"), 0);
    EXPECT_EQ(ids(), "0,0,1,2,3,4,5");
    EXPECT_EQ(prepare("http-get:*:*:*", "Output"), 501);
    // 6 is just past the last slot.
    EXPECT_EQ(cms_connection_complete(6, nullptr), 600);
    for (uint32_t i = 0; i < 6; i++) EXPECT_EQ(cms_connection_complete(i, nullptr), 0);
    // Completing a connection twice fails, because the first call already freed the slot.
    EXPECT_EQ(cms_connection_complete(0, nullptr), 600);
    EXPECT_EQ(ids(), "");
}

// The direction is compared with case: "Input" is a known direction that is not offered (702),
// while "output" is no valid value at all (402). A null field or request also gives 402.
TEST_F(CmsCore, PrepareErrors) {
    EXPECT_EQ(prepare("http-get:*:*:*", "Input"), 702);
    EXPECT_EQ(prepare("http-get:*:*:*", "output"), 402);
    EXPECT_EQ(prepare("foo:bar", "Output"), 701);
    EXPECT_EQ(prepare("rtsp-rtp-udp:*", "Output"), 0);
    CMS_PREPARE_REQUEST missing = {nullptr, "p", 0, "Output"};
    EXPECT_EQ(cms_prepare_for_connection(&missing), 402);
    EXPECT_EQ(cms_prepare_for_connection(nullptr), 402);
}

// An id without a connection is treated in two ways. While the table is empty, id 3 answers
// default values; once a connection exists, free slots and ids out of range give 600. Negative ids
// give 600 in both states.
TEST_F(CmsCore, ConnectionInfo) {
    CMS_CONNECTION_INFO info;
    ASSERT_EQ(cms_get_current_connection_info(3, &info), 0);  // no connection: the default
    EXPECT_STREQ(info.Status, "Unknown");
    EXPECT_STREQ(info.Direction, "Output");
    EXPECT_STREQ(info.PeerConnectionManager, "");
    EXPECT_STREQ(info.ProtocolInfo, dms_default_connection_protocol_info);
    EXPECT_EQ(info.PeerConnectionID, -1);
    EXPECT_EQ(info.RcsID, -1);
    EXPECT_EQ(cms_get_current_connection_info(-1, &info), 600);
    EXPECT_EQ(cms_get_current_connection_info(INT32_MIN, &info), 600);

    std::string long_peer(400, 'p');
    std::string long_info = "http-get:" + std::string(4000, 'i');
    ASSERT_EQ(prepare(long_info.c_str(), "Output", nullptr, long_peer.c_str()), 0);
    ASSERT_EQ(cms_get_current_connection_info(0, &info), 0);
    // Over-long texts are cut, not refused: 400 characters of peer become 255, and 4009 of
    // protocol info become 3071.
    EXPECT_EQ(std::string(info.PeerConnectionManager), long_peer.substr(0, 255));
    EXPECT_EQ(std::string(info.ProtocolInfo), long_info.substr(0, 3071));
    EXPECT_EQ(info.PeerConnectionID, 7);
    EXPECT_EQ(info.ConnectionID, 0u);
    EXPECT_EQ(cms_get_current_connection_info(1, &info), 600);
    EXPECT_EQ(cms_get_current_connection_info(6, &info), 600);
    EXPECT_EQ(cms_get_current_connection_info(-3, &info), 600);
}

// Eight threads compete for six slots, so 501 is a normal answer here and the loop goes on. What
// must hold is that an id handed out is a valid slot and can be completed by the thread that got
// it.
TEST_F(CmsCore, ManyThreadsKeepTheTableConsistent) {
    std::vector<std::thread> threads;
    std::atomic<int> overflow{0};
    for (int t = 0; t < 8; t++)
        threads.emplace_back([&] {
            for (int i = 0; i < 300; i++) {
                uint32_t id = 0;
                int rc = prepare("http-get:*:*:*", "Output", &id);
                if (rc == 501) {
                    overflow++;
                    continue;
                }
                // A failed ASSERT leaves this thread's function, not the whole test, so the other
                // threads run on.
                ASSERT_EQ(rc, 0);
                ASSERT_LT(id, 6u);
                CMS_CONNECTION_INFO info;
                // The answer is not checked; the call is there to read the table while other
                // threads change it.
                cms_get_current_connection_info((int32_t)id, &info);
                ASSERT_EQ(cms_connection_complete(id, nullptr), 0);
            }
        });
    for (auto& t : threads) t.join();
    // Every successful prepare was completed, so a leftover id would mean an update was lost.
    EXPECT_EQ(ids(), "");
    char text[16];
    cms_get_current_connection_IDs(text);
    EXPECT_STREQ(text, "0");
}

}  // namespace
