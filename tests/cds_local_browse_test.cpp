// The host's local browse over a real directory database: ObjectID rules,
// children in batches of at most 200 parsed into the host's item list, the
// release of earlier items, BrowseMetaData, and "not ready" before the start.
#include <gtest/gtest.h>

#include <set>

#include "CMS.h"
#include "cds_tree_fixture.h"
#include "service_records.h"
#include "vdlna_didl.h"

namespace {

// Checks the local browse calls with no database open, then client authorisation and the reset at
// stop, then browsing over trees that the fixture builds in two modes. The database is reached
// through process-wide state, so this first check holds only while no tree is open. In the
// parameterized tests one item list is filled by successive calls and cleared at the end, while
// the text calls use a result buffer that each test creates and destroys itself.
TEST(CdsLocalBrowse, NotReadyBeforeTheStart) {
    DidlItemList list = {};
    uint32_t n = 0, t = 0, u = 0;
    EXPECT_EQ(VDlna_Dms_BrowseChildren("0", 0, 0, &n, &t, &u, &list), VDLNA_DMS_NOT_READY);
    EXPECT_EQ(VDlna_Dms_BrowseMetaData("0", &list), VDLNA_DMS_NOT_READY);
    EXPECT_EQ(list.count, 0u);
}

TEST(CdsFrame, ClientAuthorisationAndStopReset) {
    cdstest::CdsTree tree(false);
    ASSERT_TRUE(tree.ok());
    DmsOpenSettings s{};
    s.client_auth = 1;
    cds_service_start_if(nullptr, &s);  // the switch on, no callback from the host
    EXPECT_EQ(tree.ctx(), get_pdirdbase());  // the open database is kept
    // With the switch on and no callback, the client is refused. The question is repeated to show
    // that the first refusal does not change the next answer.
    EXPECT_EQ(cds_client_authorised(0x7F000001u, "test"), 0);
    EXPECT_EQ(cds_client_authorised(0x7F000001u, "test"), 0);
    // Static storage lets the lambda below write to it without a capture; a lambda with captures
    // could not become a plain function pointer.
    static uint32_t seen_ip;
    s.client_auth_callback = [](uint32_t ip) {
        seen_ip = ip;
        // The two results have opposite senses: the callback returns 0 to admit a client, and
        // cds_client_authorised then returns 1.
        return ip == 0x7F000001u ? 0 : 1;
    };
    cds_service_start_if(nullptr, &s);
    EXPECT_EQ(cds_client_authorised(0x7F000001u, "test"), 1);
    EXPECT_EQ(seen_ip, 0x7F000001u);
    EXPECT_EQ(cds_client_authorised(0x0A000001u, "test"), 0);
    // The callback stays in the settings, but with the switch off it no longer decides: the
    // address it has just refused is now admitted.
    s.client_auth = 0;
    cds_service_start_if(nullptr, &s);
    EXPECT_EQ(cds_client_authorised(0x0A000001u, "test"), 1);

    // Replaces the source list first, so that finding the default after cds_finish proves a reset.
    CmsUpdateSrcProtocolInfo("http-get:*:audio/mpeg:*");
    cds_finish();
    CMS_PROTOCOL_INFO info = {};
    cms_get_protocol_info(&info);
    EXPECT_STREQ(info.Source, dms_default_source_protocol_info);  // back to the default at stop
    cms_free_protocol_info(&info);
}

// The parameter is handed to the tree and picks its mode: false is the run named List, true the
// one named Database. Every test here must hold in both.
class CdsLocal : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        tree_ = std::make_unique<cdstest::CdsTree>(GetParam());
        ASSERT_TRUE(tree_->ok());
        // Without this state the browse calls could answer "not ready" and the tests would fail
        // for the wrong reason.
        ASSERT_EQ(VDlna_Dms_GetScanState(), SCAN_STATE_READY);
    }
    void TearDown() override {
        VDlna_Didl_ClearItems(&list_);
        tree_.reset();
    }
    std::unique_ptr<cdstest::CdsTree> tree_;
    // Must start zeroed, because a browse call releases the items that the list already holds.
    DidlItemList list_ = {};
};

TEST_P(CdsLocal, BrowseTextAndObjectIds) {
    CDS_RESULT* r = VDlna_Dms_Create_Browse_Buffer();
    ASSERT_NE(r, nullptr);
    // The counts start at 99, so the 3 expected below must have been written by the call. A
    // requested count of 0 asks for all children.
    uint32_t n = 99, t = 99, u = 99;
    EXPECT_EQ(VDlna_Dms_Browse("0", "BrowseDirectChildren", "*", "", 0, 0, &n, &t, &u, r), 0);
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(t, 3u);
    auto didl = cdscheck::parse_result(r->Result->data);
    EXPECT_TRUE(didl.ok) << didl.error;
    EXPECT_EQ(VDlna_Dms_Browse("abc", "BrowseMetadata", "*", "", 0, 0, &n, &t, &u, r), 701);
    // 4294967297 is 2^32 + 1 and would wrap to the existing id 1 in 32 bits; it must be refused
    // instead. A null id is a different error, 402 rather than 701.
    EXPECT_EQ(VDlna_Dms_Browse("4294967297", "BrowseMetadata", "*", "", 0, 0, &n, &t, &u, r), 701);
    EXPECT_EQ(VDlna_Dms_Browse(nullptr, "BrowseMetadata", "*", "", 0, 0, &n, &t, &u, r), 402);
    VDlna_Dms_Destroy_Browse_Buffer(r);
    // A new buffer, so that the id searched for below cannot come from the earlier listing of the
    // root.
    r = VDlna_Dms_Create_Browse_Buffer();
    EXPECT_EQ(VDlna_Dms_Browse("1abc", "BrowseMetadata", "*", "", 0, 0, &n, &t, &u, r), 701);
    // Spaces around the number are accepted, while letters after it, as in "1abc", are not.
    EXPECT_EQ(VDlna_Dms_Browse(" 1 ", "BrowseMetadata", "*", "", 0, 0, &n, &t, &u, r), 0);
    EXPECT_NE(std::string(r->Result->data).find("id=&quot;1&quot;"), std::string::npos);
    VDlna_Dms_Destroy_Browse_Buffer(r);
    VDlna_Dms_Destroy_Browse_Buffer(nullptr);
}

TEST_P(CdsLocal, ChildrenInBatches) {
    uint32_t c = tree_->add_container(VIDEO_CONTAINER_ID, "Big");
    ASSERT_NE(c, 0u);
    for (int i = 0; i < 500; i++)
        ASSERT_NE(tree_->add_item(c, "v&" + std::to_string(i), "object.item.videoItem",
                                  tree_->dir().file("v" + std::to_string(i))),
                  0u);
    const std::string id = std::to_string(c);
    uint32_t n = 0, t = 0, u = 0;
    // 300 items need more than one batch, for instance 200 and then 100, yet the counts must read
    // as one answer: 300 returned of 500 in total.
    ASSERT_EQ(VDlna_Dms_BrowseChildren(id.c_str(), 0, 300, &n, &t, &u, &list_), 0);
    EXPECT_EQ(n, 300u);
    EXPECT_EQ(list_.count, 300u);
    EXPECT_EQ(t, 500u);
    // A set drops duplicates, so 300 distinct ids show that a later batch continues where the one
    // before ended. The "v&" prefix shows that titles reach the list with their escaping undone.
    std::set<std::string> ids;
    for (uint32_t i = 0; i < list_.count; i++) {
        ASSERT_NE(list_.items[i].id, nullptr);
        ids.insert(list_.items[i].id);
        ASSERT_NE(list_.items[i].title, nullptr);
        EXPECT_EQ(std::string(list_.items[i].title).rfind("v&", 0), 0u);
    }
    EXPECT_EQ(ids.size(), 300u);

    // A second call releases the first call's items (the sanitizer build checks it).
    ASSERT_EQ(VDlna_Dms_BrowseChildren(id.c_str(), 0, 0, &n, &t, &u, &list_), 0);
    EXPECT_EQ(list_.count, 500u);
    // Only 50 of the 500 children remain from index 450. A start past the end, as in the next
    // call, is a success with no items.
    ASSERT_EQ(VDlna_Dms_BrowseChildren(id.c_str(), 450, 100, &n, &t, &u, &list_), 0);
    EXPECT_EQ(list_.count, 50u);
    ASSERT_EQ(VDlna_Dms_BrowseChildren(id.c_str(), 600, 10, &n, &t, &u, &list_), 0);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(list_.count, 0u);
    EXPECT_EQ(VDlna_Dms_BrowseChildren("123456789", 0, 10, &n, &t, &u, &list_), 701);
    EXPECT_EQ(list_.count, 0u);
    // A failed call must also leave no stale pointer, since the list is passed to further calls
    // and cleared in TearDown.
    EXPECT_EQ(list_.items, nullptr);
}

TEST_P(CdsLocal, MetaDataOfOneObject) {
    uint32_t item = tree_->add_item(PHOTO_CONTAINER_ID, "Photo <1>", "object.item.imageItem.photo",
                                    tree_->dir().file("p.jpg"));
    // The temporary string lives until the end of the full expression, so its c_str() stays valid
    // during the call.
    ASSERT_EQ(VDlna_Dms_BrowseMetaData(std::to_string(item).c_str(), &list_), 0);
    ASSERT_EQ(list_.count, 1u);
    EXPECT_STREQ(list_.items[0].title, "Photo <1>");
    EXPECT_STREQ(list_.items[0].upnpClass, "object.item.imageItem.photo");
    EXPECT_STREQ(list_.items[0].parentId, "3");
    EXPECT_NE(list_.items[0].resUrl, nullptr);
    EXPECT_FALSE(list_.items[0].isContainer);
    ASSERT_EQ(VDlna_Dms_BrowseMetaData("1", &list_), 0);
    ASSERT_EQ(list_.count, 1u);
    EXPECT_TRUE(list_.items[0].isContainer);
    EXPECT_EQ(list_.items[0].childCount, 4u);
    // The list still holds container 1 here; the failure must empty it rather than leave the old
    // object.
    EXPECT_EQ(VDlna_Dms_BrowseMetaData("99999", &list_), 701);
    EXPECT_EQ(list_.count, 0u);
    EXPECT_EQ(list_.items, nullptr);
}

TEST_P(CdsLocal, FailedGrowthAnswers603) {
    CDS_RESULT* r = VDlna_Dms_Create_Browse_Buffer();
    ASSERT_NE(r, nullptr);
    // The root is a valid object, so 603 can come only from this flag, which Browse must not clear
    // when it starts.
    r->Result->error = 1;  // as after a failed growth: the text is incomplete
    uint32_t n = 0, t = 0, u = 0;
    EXPECT_EQ(VDlna_Dms_Browse("0", "BrowseDirectChildren", "*", "", 0, 0, &n, &t, &u, r), 603);
    VDlna_Dms_Destroy_Browse_Buffer(r);
}

// The generated names replace the default index suffixes, so a failure shows its mode.
INSTANTIATE_TEST_SUITE_P(Modes, CdsLocal, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Database" : "List"; });

}  // namespace
