// Opening and closing the directory database on a real database file: the
// fixed container tree in both storage modes and with Xbox ids, base URLs,
// the extension filter, the media-information directory, and the release of
// what the close owns.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tree_fixture.h"

using treetest::OpenTree;

namespace {

// Follows the sibling links, so the result keeps list order and a comparison checks order as well
// as membership.
std::vector<uint32_t> child_ids(const cds_object* c)
{
    std::vector<uint32_t> ids;
    for (const cds_object* k = c->first_child; k; k = k->next_sibling) ids.push_back(k->id);
    return ids;
}

// Copies the global extension table without its unused tail. Empty rows between filled ones are
// kept, so "mp3::avi" gives three rows, the middle one empty.
std::vector<std::string> extension_rows()
{
    std::vector<std::string> rows;
    for (int i = 0; i < DIRDB_EXT_ROWS; ++i) rows.push_back(fileExtension[i]);
    while (!rows.empty() && rows.back().empty()) rows.pop_back();
    return rows;
}

}  // namespace

// The parameter is the storage mode passed to OpenTree: 0 keeps items in memory lists, 1 sets
// sql_cds_tree.
class TreeOpen : public ::testing::TestWithParam<int> {};

TEST_P(TreeOpen, FixedTree)
{
    OpenTree tree(GetParam());
    ASSERT_NE(tree.ctx(), nullptr);
    EXPECT_EQ(sql_cds_tree, GetParam());
    EXPECT_NE(tree.ctx()->metaDB_sql_handle, nullptr);
    cds_object* root = tree.root();
    ASSERT_NE(root, nullptr);
    EXPECT_STREQ(root->title, "Root");
    EXPECT_STREQ(root->restricted, "1");
    // The order is that of creation, not of ids: Video, Music, Photos.
    EXPECT_EQ(child_ids(root), (std::vector<uint32_t>{2, 1, 3}));
    EXPECT_EQ(child_ids(tree.container(1)), (std::vector<uint32_t>{4, 5, 6, 7}));
    struct Case {
        uint32_t id;
        const char* title;
        const char* searchable;
    } cases[] = {{2, "Video", ""},     {1, "Music", "1"},  {3, "Photos", ""},
                 {4, "All Music", "1"}, {5, "Genre", "1"}, {6, "Artist", "1"},
                 {7, "Album", "1"}};
    for (const auto& c : cases) {
        cds_object* cont = tree.container(c.id);
        ASSERT_NE(cont, nullptr) << c.id;
        EXPECT_STREQ(cont->title, c.title);
        EXPECT_STREQ(cont->restricted, "0");
        EXPECT_STREQ(cont->searchable, c.searchable) << c.id;
        EXPECT_STREQ(cont->mime_class, "object.container");
    }
    // Containers 64 and 66 are not part of the fixed tree; they appear only once
    // dirdb_ensure_top_container asks for them.
    EXPECT_EQ(tree.container(64), nullptr);
    EXPECT_EQ(tree.container(66), nullptr);
    // Peeking does not use the id up. Numbering of a new database starts at 10000, above the ids
    // of the fixed containers.
    EXPECT_EQ(dirdb_peek_next_object_id(tree.ctx()), 10000u);
    EXPECT_EQ(GetChildCount(tree.container(1)), 4u);
    EXPECT_EQ(GetParentID(root), -1);
    EXPECT_EQ(GetParentID(tree.container(2)), 0);
    EXPECT_EQ(GetParentID(tree.container(7)), 1);
    EXPECT_EQ(get_pdirdbase_context(), tree.ctx());
    EXPECT_EQ(database_get_system_update_id(tree.ctx()), 0u);
    database_increment_system_update_id(tree.ctx());
    EXPECT_EQ(database_get_system_update_id(tree.ctx()), 1u);
}

TEST_P(TreeOpen, RecordedAndChannelContainersOnDemand)
{
    OpenTree tree(GetParam());
    cds_object* rec = dirdb_ensure_top_container(tree.ctx(), 64);
    ASSERT_NE(rec, nullptr);
    EXPECT_STREQ(rec->title, "Recorded");
    // A second request answers the same container instead of adding another; the child list at the
    // end, with a single 64, confirms it.
    EXPECT_EQ(dirdb_ensure_top_container(tree.ctx(), 64), rec);
    cds_object* tv = dirdb_ensure_top_container(tree.ctx(), 66);
    ASSERT_NE(tv, nullptr);
    EXPECT_STREQ(tv->title, "TV Channels");
    EXPECT_EQ(tv->parent, tree.root());
    // 65 is not one of the containers made on demand, so nothing is created.
    EXPECT_EQ(dirdb_ensure_top_container(tree.ctx(), 65), nullptr);
    // New containers go to the end of the root's list, in the order they were requested.
    EXPECT_EQ(child_ids(tree.root()), (std::vector<uint32_t>{2, 1, 3, 64, 66}));
}

INSTANTIATE_TEST_SUITE_P(BothModes, TreeOpen, ::testing::Values(0, 1));

TEST(TreeInit, XboxIds)
{
    OpenTree tree(1, /*xbox=*/1);
    // With the Xbox flag 15 stands in for 2 and 16 for 3, while Music keeps id 1. The class lookup
    // below has to follow the same switch.
    EXPECT_EQ(child_ids(tree.root()), (std::vector<uint32_t>{15, 1, 16}));
    EXPECT_STREQ(tree.container(15)->title, "Video");
    EXPECT_STREQ(tree.container(16)->title, "Photos");
    EXPECT_EQ(get_topContainer_from_itemClass(tree.root(), "object.item.videoItem")->id, 15u);
}

TEST(TreeInit, BaseUrls)
{
    OpenTree tree(1);
    virdir_context* ctx = tree.ctx();
    EXPECT_STREQ(ctx->FileHttpBaseURL, "http://127.0.0.1:4321/cds/ContentDir");
    EXPECT_STREQ(ctx->BroadcastHttpBaseURL, "http://127.0.0.1:4321/cds/ContentDir");
    EXPECT_STREQ(ctx->host, "127.0.0.1");
    EXPECT_EQ(ctx->port, 4321);
    EXPECT_EQ(ctx->dtcp_port, 4322);
    EXPECT_STREQ(VDlna_Dms_GetBroadcastBaseUrl(), ctx->BroadcastHttpBaseURL);
}

TEST(TreeInit, ExtensionFilter)
{
    std::string many;
    // Builds 200 two-character names, e0 to e9 over and over, joined by colons: more than the
    // table takes.
    for (int i = 0; i < 200; ++i) many += (i ? ":e" : "e") + std::to_string(i % 10);
    // A name that is too long ends the list: "matroska" is dropped together with the "avi" after
    // it, while "mpeg4" still fits. An empty name takes up a row of its own.
    struct Case {
        const char* setting;
        std::vector<std::string> rows;
    } cases[] = {
        {"mp3:avi:mkv", {"mp3", "avi", "mkv"}},
        {"mp3:mpeg4:avi", {"mp3", "mpeg4", "avi"}},
        {"mp3:matroska:avi", {"mp3"}},
        {"mp3::avi", {"mp3", "", "avi"}},
        {":mp3", {"", "mp3"}},
        {nullptr, {}},
    };
    for (const auto& c : cases) {
        std::string before = c.setting ? c.setting : "";
        // Each tree is closed before the next opens, but the table is global; the last case, with
        // no setting, shows that opening clears the rows of the case before.
        OpenTree tree(1, 0, 0, c.setting);
        EXPECT_EQ(extension_rows(), c.rows) << before;
        if (c.setting) {
            EXPECT_EQ(std::string(tree.settings().fileExtension), before);  // not split in place
        }
    }
    OpenTree tree(1, 0, 0, many.c_str());
    int filled = 0;
    while (filled < DIRDB_EXT_ROWS && fileExtension[filled][0]) ++filled;
    // Filling stops at 127 names, so row 127 stays empty and ends the list for a reader that stops
    // at the first empty row.
    EXPECT_EQ(filled, 127);
    EXPECT_EQ(fileExtension[127][0], '\0');
}

TEST(TreeInit, MetaInfoDirectory)
{
    dmstest::TempDir scratch;
    std::string dir = scratch.file("meta");
    // Created when missing, accepted when present; exported either way.
    for (int round = 0; round < 2; ++round) {
        // Settings are filled in by hand because OpenTree has no parameter for metaInfoDir.
        DmsOpenSettings s{};
        snprintf(s.metaDbDir, sizeof s.metaDbDir, "%s", scratch.path().c_str());
        snprintf(s.metaInfoDir, sizeof s.metaInfoDir, "%s", dir.c_str());
        s.sql_cds_tree = 1;
        virdir_context* ctx = init_database("http://127.0.0.1:4321/cds", &s);
        ASSERT_NE(ctx, nullptr);
        struct stat st{};
        EXPECT_EQ(stat(dir.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_STREQ(getenv("metaInfoDir"), dir.c_str());
        EXPECT_NE(ctx->DirRoot, nullptr);
        finish_database(ctx);
    }
    // A directory that cannot be made leaves the context without a tree.
    DmsOpenSettings s{};
    snprintf(s.metaDbDir, sizeof s.metaDbDir, "%s", scratch.path().c_str());
    // The parent "nofolder" does not exist, so creating the directory fails.
    std::string bad = scratch.file("nofolder/meta");
    snprintf(s.metaInfoDir, sizeof s.metaInfoDir, "%s", bad.c_str());
    s.sql_cds_tree = 0;
    virdir_context* ctx = init_database("http://127.0.0.1:4321/cds", &s);
    // The failure shows in the null DirRoot, not in the return value, so callers must check both.
    // Such a context still has to be closed with finish_database.
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->DirRoot, nullptr);
    EXPECT_STREQ(getenv("metaInfoDir"), bad.c_str());
    EXPECT_EQ(get_container(ctx->DirRoot, 1), nullptr);
    finish_database(ctx);
}

TEST(TreeInit, CloseReleasesAndAllowsRestart)
{
    dmstest::TempDir scratch;
    char html[] = "/webs/html_root";
    // Both rounds use the same folder, so the second opens the database that the first one closed.
    for (int round = 0; round < 2; ++round) {
        DmsOpenSettings s{};
        snprintf(s.metaDbDir, sizeof s.metaDbDir, "%s", scratch.path().c_str());
        snprintf(s.transcodedDir, sizeof s.transcodedDir, "/mnt/xcode");
        s.htmlRootDir = html;
        s.sql_cds_tree = 1;
        virdir_context* ctx = init_database("http://127.0.0.1:4321/cds", &s);
        ASSERT_NE(ctx, nullptr);
        ASSERT_NE(html_root_dir, nullptr);
        EXPECT_STREQ(html_root_dir, html);
        EXPECT_NE(html_root_dir, html);  // its own copy
        EXPECT_STREQ(transcoded_path, "/mnt/xcode");
        EXPECT_NE(ctx->settings, &s);  // the database keeps a copy of its own
        // Put on the heap because the close releases this global along with its own strings and
        // sets it to null.
        albumart_path = strdup(scratch.file("art").c_str());
        finish_database(ctx);
        EXPECT_EQ(albumart_path, nullptr);
        EXPECT_EQ(html_root_dir, nullptr);
        EXPECT_EQ(transcoded_path, nullptr);
        EXPECT_EQ(get_pdirdbase_context(), nullptr);
        EXPECT_EQ(VDlna_Dms_GetBroadcastBaseUrl(), nullptr);
        EXPECT_EQ(VDlna_Dms_GetScanState(), 0);
    }
    EXPECT_STREQ(html, "/webs/html_root");
}
