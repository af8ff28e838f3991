// Object lookups by id, URL, path and title in both storage modes, on a
// directory database opened on a real file: titles with markup characters,
// names with LIKE wildcards, equal names in two folders, over-long paths,
// icon URLs, and the folder walk with mapped folders.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "CDS.h"
#include "CDS_criteria.h"
#include "tree_fixture.h"

using treetest::Found;
using treetest::OpenTree;

// Every TEST_P below runs twice, since the instantiation hands in 0 and then 1. The value goes on
// to OpenTree as the storage mode: 0 keeps the objects in a list in memory, 1 reads them from the
// database.
class TreeLookup : public ::testing::TestWithParam<int> {
protected:
    // GoogleTest constructs a new fixture object for each run, so a test starts with a tree of its
    // own and can assert absolute counts such as 0 or 1.
    OpenTree tree{GetParam()};
};

// All seven items are stored before the first lookup, so that each lookup has to pick the right
// one among its neighbours. The three keys must then agree on the same id.
TEST_P(TreeLookup, ByIdUrlPathAndTitle)
{
    struct Case {
        const char* title;
        const char* path;
    } cases[] = {
        {"Holiday.mp4", "/media/a/Holiday.mp4"},
        {"Tom & Jerry <\"best\"> 'ever'.ts", "/media/a/Tom & Jerry <\"best\"> 'ever'.ts"},
        {"50%_off.mp4", "/media/a/50%_off.mp4"},
        {"a_b.mp4", "/media/a/a_b.mp4"},
        {"x.mp4", "/media/a/x.mp4"},
        {"x.mp4", "/media/b/x.mp4"},  // same title, other folder
        {"Retitled by its tag", "/media/a/track01.mp4"},
    };
    // ids[i] belongs to cases[i]. The ASSERT before the push keeps the two in step, because a
    // refused item, reported as id 0, ends the test.
    std::vector<uint32_t> ids;
    for (const auto& c : cases) {
        uint32_t id = tree.add_item(2, c.title, c.path);
        ASSERT_NE(id, 0u) << c.path;
        ids.push_back(id);
    }
    // The counter kept in the container and the count from GetChildCount are compared separately;
    // both must be 7 here.
    EXPECT_EQ(tree.container(2)->container.item_count, ids.size());
    EXPECT_EQ(GetChildCount(tree.container(2)), ids.size());
    for (size_t i = 0; i < ids.size(); ++i) {
        const auto& c = cases[i];
        // by_id has to live to the end of the pass, because the URL lookup below reads its url
        // field.
        Found by_id(search_item_byId(tree.root(), ids[i]));
        ASSERT_TRUE(by_id) << c.path;
        EXPECT_STREQ(by_id->title, c.title);
        EXPECT_STREQ(by_id->file_info.fullpath, c.path);
        EXPECT_EQ(GetParentID(by_id.obj), 2);

        // The path is what tells the two x.mp4 rows apart: /media/a/x.mp4 must give ids[4] and
        // /media/b/x.mp4 ids[5], although their titles are equal.
        Found by_path(getItemByFullpath(tree.ctx(), c.path));
        ASSERT_TRUE(by_path) << c.path;
        EXPECT_EQ(by_path->id, ids[i]) << c.path;

        Found by_url(get_ObjectFromUrl(tree.ctx(), by_id->file_info.url));
        ASSERT_TRUE(by_url) << by_id->file_info.url;
        EXPECT_EQ(by_url->id, ids[i]);
    }
    // The title is passed raw, with its ampersand, angle brackets and quotes. It occurs once in
    // the table, so ids[1] is the one right answer, whereas x.mp4 would have two.
    Found by_title(get_iconItem_byTitle(tree.root(), cases[1].title));
    ASSERT_TRUE(by_title);
    EXPECT_EQ(by_title->id, ids[1]);
    // Wildcards in a path match only themselves.
    EXPECT_FALSE(Found(getItemByFullpath(tree.ctx(), "/media/a/50__off.mp4")));
    // Read as a LIKE pattern, a%b.mp4 would match the stored a_b.mp4, just as 50__off.mp4 above
    // would match 50%_off.mp4. A hit would mean that the path was used as a pattern.
    EXPECT_FALSE(Found(getItemByFullpath(tree.ctx(), "/media/a/a%b.mp4")));
    // This is the stored path without its last character, so a comparison by prefix would wrongly
    // succeed.
    EXPECT_FALSE(Found(getItemByFullpath(tree.ctx(), "/media/a/x.mp")));
    EXPECT_FALSE(Found(search_item_byId(tree.root(), 99999)));
}

// Checks both sides of the limit: a path of 4095 characters is stored and found, one of 4096 is
// refused.
TEST_P(TreeLookup, LongPaths)
{
    // One slash and 4094 letters make 4095 characters, or 4096 bytes with the terminating null.
    std::string longest = "/" + std::string(4094, 'p');  // the system's path limit
    ASSERT_NE(tree.add_item(2, "long", longest), 0u);
    Found found(getItemByFullpath(tree.ctx(), longest.c_str()));
    ASSERT_TRUE(found);
    EXPECT_STREQ(found->file_info.fullpath, longest.c_str());
    // A path longer than the field is never stored cut, so never found cut.
    EXPECT_EQ(tree.add_item(2, "too long", longest + "q"), 0u);
    // This path also has 4095 characters but another letter, so the lookup misses because of the
    // content and not because of the length.
    std::string path1023 = "/" + std::string(4094, 'q');
    EXPECT_FALSE(Found(getItemByFullpath(tree.ctx(), path1023.c_str())));
    EXPECT_FALSE(Found(getItemByFullpath(tree.ctx(), (path1023 + "r").c_str())));
    // The container lookup keeps the same limit. It needs no stored item: 4095 characters still
    // lead to a container, and one more gives nullptr.
    EXPECT_NE(getParentContainerByFullpathFromItemClass(tree.ctx(), path1023.c_str(),
                                                        "object.item.videoItem"),
              nullptr);
    EXPECT_EQ(getParentContainerByFullpathFromItemClass(tree.ctx(), (path1023 + "r").c_str(),
                                                        "object.item.videoItem"),
              nullptr);
}

TEST_P(TreeLookup, UrlsWithoutIdsAndContainers)
{
    // The file name in this item's URL has no leading number, and the underscore in it is followed
    // by digits that are not an id. The lookup therefore cannot rest on an id taken from the URL.
    uint32_t icon = tree.add_item(3, "icon_120x120.png", "/media/icons/icon_120x120.png",
                                  "object.item.imageItem.photo");
    ASSERT_NE(icon, 0u);
    Found found(get_ObjectFromUrl(tree.ctx(), "http://127.0.0.1:4321/cds/ContentDir/icon_120x120.png"));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->id, icon);
    // Same form of URL, but no such icon was stored: an unknown name must not fall back to some
    // other item.
    EXPECT_FALSE(Found(get_ObjectFromUrl(tree.ctx(), "http://127.0.0.1:4321/cds/ContentDir/icon_48.png")));
    EXPECT_FALSE(Found(get_ObjectFromUrl(tree.ctx(), "http://127.0.0.1:4321/etc/passwd")));
    // The 2 in front is the id of an existing container. The lookup yields nothing for it, so a
    // caller does not receive a container where it expects an item.
    EXPECT_FALSE(Found(get_ObjectFromUrl(tree.ctx(), "http://127.0.0.1:4321/cds/ContentDir/2_Video")));
    EXPECT_FALSE(Found(get_ObjectFromUrl(tree.ctx(), nullptr)));
    EXPECT_EQ(GetObjectByUrlAndClass(tree.ctx(), nullptr, "object.item.videoItem"), nullptr);
}

// The class is a second condition beside the URL: the same URL hits with the item's own class and
// misses with another one.
TEST_P(TreeLookup, ByUrlAndClass)
{
    uint32_t id = tree.add_item(3, "p.jpg", "/media/p.jpg", "object.item.imageItem.photo");
    // The item is held for the whole test because its url is the argument of both later calls.
    Found item(search_item_byId(tree.root(), id));
    ASSERT_TRUE(item);
    Found same(GetObjectByUrlAndClass(tree.ctx(), item->file_info.url, "object.item.imageItem.photo"));
    ASSERT_TRUE(same);
    EXPECT_EQ(same->id, id);
    EXPECT_EQ(GetObjectByUrlAndClass(tree.ctx(), item->file_info.url, "object.item.bogus"), nullptr);
}

// The index counts from 0 in the order of insertion, so a is at 0 and b at 1. Index 2 is one past
// the end and gives nothing.
TEST_P(TreeLookup, IndexAcrossContainers)
{
    uint32_t a = tree.add_item(2, "a", "/m/a.ts");
    uint32_t b = tree.add_item(2, "b", "/m/b.ts");
    ASSERT_TRUE(a && b);
    Found first(search_itemUnderContainer(tree.container(2), 0));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->id, a);
    Found second(search_itemUnderContainer(tree.container(2), 1));
    ASSERT_TRUE(second);
    EXPECT_EQ(second->id, b);
    EXPECT_FALSE(Found(search_itemUnderContainer(tree.container(2), 2)));
}

// Two copies are taken while the item exists. After the removal they must still be readable, while
// the count and the lookups no longer know the item.
TEST_P(TreeLookup, RemovedItemsAreGoneAndCountsStayAtZero)
{
    uint32_t id = tree.add_item(2, "gone.ts", "/m/gone.ts");
    ASSERT_NE(id, 0u);
    EXPECT_EQ(tree.container(2)->container.item_count, 1u);
    // The dirdb_copy functions hand out a record that belongs to the caller in both modes. It is
    // released with cds_object_free_copy, also after the item itself is gone.
    cds_object* kept = dirdb_copy_object_by_id(tree.ctx(), id);
    ASSERT_NE(kept, nullptr);
    cds_object* by_url = dirdb_copy_item_by_url(tree.ctx(), kept->file_info.url);
    ASSERT_NE(by_url, nullptr);
    // The URL names container 2, and this function copies items, so the result is nullptr although
    // the object exists.
    EXPECT_EQ(dirdb_copy_item_by_url(tree.ctx(), "http://127.0.0.1:4321/cds/ContentDir/2_Video"),
              nullptr);
    remove_item(tree.ctx(), id);
    EXPECT_STREQ(kept->file_info.fullpath, "/m/gone.ts");  // copies outlive the item
    EXPECT_EQ(by_url->id, id);
    cds_object_free_copy(kept);
    cds_object_free_copy(by_url);
    EXPECT_EQ(tree.container(2)->container.item_count, 0u);
    EXPECT_FALSE(Found(search_item_byId(tree.root(), id)));
    EXPECT_FALSE(Found(getItemByFullpath(tree.ctx(), "/m/gone.ts")));
    remove_item(tree.ctx(), id);  // twice: the count stays at 0
    EXPECT_EQ(tree.container(2)->container.item_count, 0u);
}

// The flag has to count at both ends. The counter goes 1 for the film, 1 after the copy is
// inserted, 1 after the copy is removed and 0 after the film is removed. Ignoring the flag on
// removal would reach 0 while the film is still stored.
TEST_P(TreeLookup, UncountedItemsAreNeverSubtracted)
{
    snprintf(tree.ctx()->settings->transcodedDir, sizeof tree.ctx()->settings->transcodedDir,
             "/media/xcode");
    uint32_t film = tree.add_item(2, "film.ts", "/media/film.ts");
    ASSERT_NE(film, 0u);
    // A transcoded copy, marked as the scan marks it: stored, not counted.
    cds_object* copy = cds_object_create();
    copy->id = dirdb_take_object_ids(tree.ctx(), 1);
    copy->flags = CDS_OBJECT_UNCOUNTED;
    cds_object_set_title(copy, "film.ts");
    cds_object_set_fullpath(copy, "/media/xcode/film.ts");
    // The id is saved now because the record may be destroyed a few lines further down.
    uint32_t copy_id = copy->id;
    ASSERT_EQ(insert_item(tree.container(2), copy), 0);
    // Ownership after the insertion depends on the mode. With the database the record still
    // belongs to the test and is destroyed; in list mode it is part of the tree, so it goes to the
    // context's free list instead.
    if (sql_cds_tree)
        cds_object_destroy(copy);
    else
        add_to_free_list(tree.ctx(), copy);
    EXPECT_EQ(tree.container(2)->container.item_count, 1u);
    remove_item(tree.ctx(), copy_id);
    EXPECT_EQ(tree.container(2)->container.item_count, 1u);  // the film is still counted
    remove_item(tree.ctx(), film);
    EXPECT_EQ(tree.container(2)->container.item_count, 0u);
}

// Three items lie directly in container 2 and two in its child 71, so a search from container 2
// that reaches both finds five.
TEST_P(TreeLookup, SearchWalksItemsOfEveryContainer)
{
    ASSERT_EQ(create_and_insert_container(tree.ctx(), tree.container(2), 71, "sub", "0"), 1);
    for (int i = 0; i < 3; ++i)
        ASSERT_NE(tree.add_item(2, "top" + std::to_string(i) + ".ts", "/m/top" + std::to_string(i) + ".ts"), 0u);
    for (int i = 0; i < 2; ++i)
        ASSERT_NE(tree.add_item(71, "sub" + std::to_string(i) + ".ts", "/m/s/sub" + std::to_string(i) + ".ts"), 0u);
    // The criterion is met by all five items, so the size of the result depends on the requested
    // count alone.
    const char* criteria = "upnp:class derivedfrom \"object.item\"";
    relExp* rels = create_relExp_list(criteria);
    searchExp* nodes = create_searchExp_list(criteria, rels);
    // A count of 0 means no limit and gives all 5. Counts 2 and 4 are filled exactly, and 10 ends
    // at the 5 items there are.
    struct Case {
        int32_t count;
        uint32_t results;
    } cases[] = {{0, 5}, {2, 2}, {4, 4}, {10, 5}};
    for (const auto& c : cases) {
        buffer* didl = buffer_new();
        uint32_t results = 0, total = 0;
        search_item_UnderContainer(nodes, "*", tree.container(2), didl, 1, 0, c.count, &results,
                                   &total);
        EXPECT_EQ(results, c.results) << c.count;
        // The total may be larger than the number returned when the count cuts the result, so just
        // the lower bound is required.
        EXPECT_GE(total, results);
        // The data pointer may be null, and building a std::string from a null pointer is
        // undefined.
        std::string text = didl->data ? didl->data : "";
        // The container's own three items come before those of its child, which makes sub0.ts the
        // fourth. It must appear with counts 0, 4 and 10 and be absent with 2.
        EXPECT_EQ(text.find("sub0.ts") != std::string::npos, c.count == 0 || c.count > 3) << c.count;
        buffer_free(didl);
    }
    // The nodes were built from the relation list, so they are freed before it.
    free_searchExp_list(nodes);
    free_relExp_list(rels);
}

INSTANTIATE_TEST_SUITE_P(BothModes, TreeLookup, ::testing::Values(0, 1));

// In database mode each lookup makes a record of its own, so the same id gives two addresses. In
// list mode the same two calls return one pointer.
TEST(TreeLookupDb, TwoLookupsAreTwoRecords)
{
    OpenTree tree(1);
    uint32_t id = tree.add_item(2, "film.ts", "/m/film.ts");
    Found a(search_item_byId(tree.root(), id));
    Found b(search_item_byId(tree.root(), id));
    ASSERT_TRUE(a && b);
    EXPECT_NE(a.obj, b.obj);
    // An item stored without a container is kept but counted nowhere.
    cds_object* loose = cds_object_create();
    loose->id = dirdb_take_object_ids(tree.ctx(), 1);
    cds_object_set_title(loose, "art.jpg");
    cds_object_set_fullpath(loose, "/art/art.jpg");
    EXPECT_EQ(insert_item(nullptr, loose), 0);
    // The failed call leaves the record with the test, which still reads its id and destroys it
    // once.
    EXPECT_EQ(insert_item(nullptr, loose), -1);  // the id is stored already
    uint32_t loose_id = loose->id;
    cds_object_destroy(loose);
    remove_item(tree.ctx(), loose_id);
    // The film alone is counted: neither storing nor removing the loose item touched this
    // container.
    EXPECT_EQ(tree.container(2)->container.item_count, 1u);
}

// Uses raw pointers so that the release can be called by hand and the record read afterwards.
TEST(TreeLookupList, LookedUpItemStaysValid)
{
    OpenTree tree(0);
    uint32_t id = tree.add_item(2, "film.ts", "/m/film.ts");
    cds_object* a = search_item_byId(tree.root(), id);
    cds_object* b = search_item_byId(tree.root(), id);
    EXPECT_EQ(a, b);  // the tree's own record
    db_freeItemPtr(a);  // releases nothing in list mode
    EXPECT_STREQ(a->title, "film.ts");
}

// The last part of a path is taken as the file name and dropped; the parts before it are followed
// by title, starting at the container for the class.
TEST(TreeLookupFolders, MappedFolders)
{
    OpenTree tree(0, 0, /*map_folders=*/1);
    cds_object* video = tree.container(2);
    // Parents come first: container 72 is created under the record that the lookup of 71 returns.
    ASSERT_EQ(create_and_insert_container(tree.ctx(), video, 71, "Movies", "0"), 1);
    ASSERT_EQ(create_and_insert_container(tree.ctx(), tree.container(71), 72, "Action", "0"), 1);
    ASSERT_EQ(create_and_insert_container(tree.ctx(), video, 73, "Tom & Jerry", "0"), 1);
    // Movies/Action/film.ts walks Movies and Action to 72, while Movies/Action takes Action as the
    // file name and stops at 71. Empty parts are skipped, so /Movies//Action/ also gives 71. A
    // folder that does not exist gives no container, not the nearest parent.
    struct Case {
        const char* path;
        int expected;  // container id, -1 for none
    } cases[] = {
        {"Movies/Action/film.ts", 72},
        {"Movies/Action", 71},
        {"Movies/New/film.ts", -1},
        {"film.ts", 2},
        {"", 2},
        {"/Movies//Action/", 71},
        {"Tom & Jerry/cartoon.ts", 73},  // raw names match escaped titles
        {"Tom &amp;amp; Jerry/cartoon.ts", -1},
    };
    for (const auto& c : cases) {
        cds_object* got =
            getParentContainerByFullpathFromItemClass(tree.ctx(), c.path, "object.item.videoItem");
        if (c.expected < 0)
            EXPECT_EQ(got, nullptr) << c.path;
        else {
            ASSERT_NE(got, nullptr) << c.path;
            EXPECT_EQ(got->id, uint32_t(c.expected)) << c.path;
        }
    }
    // With mapped folders GetObjectByUrlAndClass finds nothing.
    EXPECT_EQ(GetObjectByUrlAndClass(tree.ctx(), "http://x/1_a", "object.item.videoItem"), nullptr);
}

// Without mapping the folders in the path are ignored and the class alone decides, so a class that
// has no container gives nullptr.
TEST(TreeLookupFolders, UnmappedFoldersGiveTheTopContainer)
{
    OpenTree tree(0);
    EXPECT_EQ(getParentContainerByFullpathFromItemClass(tree.ctx(), "Movies/Action/film.ts",
                                                        "object.item.videoItem"),
              tree.container(2));
    EXPECT_EQ(getParentContainerByFullpathFromItemClass(tree.ctx(), "a", "object.item.nothing"),
              nullptr);
}

// Container 2 stays empty and the items go to 4 and 3, so the path lookup must go on when a
// container has no match.
TEST(TreeLookupList, MusicIsFoundAfterVideo)
{
    OpenTree tree(0);
    uint32_t song = tree.add_item(4, "song.mp3", "/m/song.mp3", "object.item.audioItem.musicTrack");
    uint32_t pic = tree.add_item(3, "pic.jpg", "/m/pic.jpg", "object.item.imageItem.photo");
    cds_object* s = getItemByFullpath(tree.ctx(), "/m/song.mp3");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->id, song);
    cds_object* p = getItemByFullpath(tree.ctx(), "/m/pic.jpg");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->id, pic);
}
