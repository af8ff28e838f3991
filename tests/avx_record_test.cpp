// Recording files and their items: the file name made from a channel title
// (safe for a path and a stream source, cut on a character boundary), and a
// recording under container 64 while it grows and after it ended, in both
// storage modes.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>

#include "CDS.h"
#include "avx.h"
#include "dirdbase_record.h"
#include "scan_support.h"
#include "tree_fixture.h"

namespace {

struct tm at(int year, int month, int day, int h, int m, int s)
{
    struct tm t {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = h;
    t.tm_min = m;
    t.tm_sec = s;
    return t;
}

std::string name_for(const char* dir, const char* title)
{
    struct tm t = at(2026, 2, 3, 7, 5, 9);
    char out[256];
    if (avx_record_file_name(out, sizeof out, dir, title, &t) < 0) return "<refused>";
    return out;
}

TEST(RecordFileName, PatternAndSafeTitles) {
    const std::string stamp = " 07h:05m:09s 02-03-2026.mpg";
    struct Case {
        const char* title;
        std::string part;
    } cases[] = {
        {"News at Nine and later tonight on channel five", "News at Nine and later tonight "},
        {"a/b\\c;EncEnabled=No", "a_b_c_EncEnabled=No"},
        {"../../etc/passwd", "___.._etc_passwd"},
        {"...hidden", "___hidden"},
        {"tab\there\nline\x7f", "tab_here_line_"},
        {"", ""},
        // 16 two-byte characters are 32 bytes: the 16th does not fit whole.
        {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"
         "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9",
         "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"
         "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"},
        {"bad\xff\xfe utf8 \xe2\x82", "bad__ utf8 __"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        EXPECT_EQ(name_for("/rec", c.title), "/rec/" + c.part + stamp);
    }
    std::string dir(240, 'd');
    EXPECT_EQ(name_for(("/" + dir).c_str(), "x"), "<refused>");
}

class RecordedItems : public ::testing::TestWithParam<int> {};

cds_object* object(virdir_context* ctx, uint32_t id) { return dbget_object(ctx, id); }

TEST_P(RecordedItems, GrowingThenFinished) {
    scantest::probe_service();
    treetest::OpenTree tree(GetParam());
    EXPECT_EQ(tree.container(RECORDED_CONTAINER_ID), nullptr);
    std::string file = tree.dir() + "/News 10h:00m:00s 01-02-2024.mpg";
    std::string ts = dmstest::read_file(dmstest::fixture("h264_aac.ts"));
    ASSERT_TRUE(dmstest::write_file(file, ts.substr(0, 188 * 20)));

    ASSERT_EQ(database_start_record_item(tree.ctx(), file.c_str()), 1);
    cds_object* recorded = tree.container(RECORDED_CONTAINER_ID);
    ASSERT_NE(recorded, nullptr);
    EXPECT_STREQ(recorded->title, "Recorded");
    EXPECT_EQ(recorded->parent, tree.root());
    EXPECT_EQ(recorded->container.item_count, 1u);
    uint32_t id = dirdb_peek_next_object_id(tree.ctx()) - 1;
    cds_object* item = object(tree.ctx(), id);
    ASSERT_NE(item, nullptr);
    EXPECT_STREQ(item->title, "News 10h:00m:00s 01-02-2024.mpg");
    EXPECT_STREQ(item->mime_class, "object.item.videoItem");
    EXPECT_EQ(item->file_info.itemSize, 4096000000ull);
    dirdb_release_lookup(item);

    ASSERT_TRUE(dmstest::write_file(file, ts));
    ASSERT_EQ(database_finish_record_item(tree.ctx(), file.c_str()), 1);
    EXPECT_EQ(recorded->container.item_count, 1u);
    item = object(tree.ctx(), id);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->file_info.itemSize, ts.size());
    EXPECT_STRNE(item->file_info.itemDurationString, "");
    EXPECT_NE(strstr(item->file_info.protocol, "MPEG_TS_HD_NA_ISO"), nullptr)
        << item->file_info.protocol;
    dirdb_release_lookup(item);

    // The Part's own registration: a finished file with its size; a missing file is refused.
    EXPECT_EQ(database_add_record_item(tree.ctx(), (tree.dir() + "/gone.mpg").c_str()), 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, RecordedItems, ::testing::Values(0, 1));

}  // namespace

namespace {

// An instance looked up stays valid while its connection completes meanwhile,
// and ids are looked up first-come when one is repeated.
TEST(AvxInstances, ReferenceOutlivesDeletion) {
    ASSERT_EQ(dms_avx_service_start("/tmp", nullptr), 0);
    ASSERT_EQ(dms_avx_add_instance(3, 1), 0);
    avx_var* held = get_var_list(&avx_ctx, 3);
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(dms_avx_delete_instance(3), 0);
    EXPECT_EQ(get_var_list(&avx_ctx, 3), nullptr);
    {
        avx_var_lock hold(held);
        EXPECT_EQ(held->ConnectionID, 1u);  // still readable (ASan would say otherwise)
        EXPECT_EQ(stop_transport(held), 0);
    }
    put_var_list(&avx_ctx, held);
    EXPECT_EQ(dms_avx_delete_instance(3), 501);
    EXPECT_EQ(avx_ctx.count, 0u);
    ASSERT_EQ(dms_avx_service_stop(), 0);
}

// A record directory that does not fit is refused, never cut.
TEST(AvxInstances, LongRecordDirectoryRefusesRecording) {
    std::string dir = "/" + std::string(200, 'r');
    ASSERT_EQ(dms_avx_service_start(dir.c_str(), nullptr), 0);
    EXPECT_EQ(avx_ctx.record_dir_ok, 0);
    EXPECT_STREQ(avx_ctx.record_dir, "");
    ASSERT_EQ(dms_avx_add_instance(0, 0), 0);
    avx_var* v = get_var_list(&avx_ctx, 0);
    ASSERT_NE(v, nullptr);
    {
        avx_var_lock hold(v);
        v->AVTransportURI = "http://127.0.0.1:1/cds/ContentDir/?id=10000";
        EXPECT_EQ(send_record_request(v), 0);
        EXPECT_EQ(v->session, nullptr);
    }
    put_var_list(&avx_ctx, v);
    ASSERT_EQ(dms_avx_service_stop(), 0);
    EXPECT_EQ(avx_ctx.count, 0u);
}

}  // namespace
