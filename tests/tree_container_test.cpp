// Containers and the allocation list: the single root, classes and
// searchability by id, free user ids, item lists with their counts, and
// removal of items and containers (objects kept in memory).
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "dirdbase.h"

namespace {

// A bare context whose items live in memory lists.
class Tree : public ::testing::Test {
protected:
    // The mode is saved before it is changed and set before the root is made, so the whole tree is
    // built for in-memory items. A return of 1 means the container was created.
    void SetUp() override
    {
        saved_mode_ = sql_cds_tree;
        sql_cds_tree = 0;
        ASSERT_EQ(create_and_insert_container(&ctx_, nullptr, 0, "Root", "1"), 1);
    }
    // Every container and item made by the helpers is on the allocation list, so walking that list
    // releases the whole tree without following parent or sibling links.
    void TearDown() override
    {
        for (free_list_node* n = ctx_.free_list; n;) {
            // Read before the node is freed, since the link lives inside it.
            free_list_node* next = n->next;
            cds_object_destroy(n->object);
            free(n);
            n = next;
        }
        sql_cds_tree = saved_mode_;
    }
    // Creation reports only a status, so the new container is fetched by its id; that id must not
    // be in the tree already, or the lookup could return the older one.
    cds_object* add(cds_object* parent, uint32_t id, const char* title = "c")
    {
        EXPECT_EQ(create_and_insert_container(&ctx_, parent, id, title, "0"), 1);
        return get_container(ctx_.DirRoot, id);
    }
    cds_object* item(cds_object* container, uint32_t id)
    {
        cds_object* it = cds_object_create();
        it->id = id;
        snprintf(it->title, sizeof it->title, "item%u", id);
        // Registered before the insertion, so TearDown releases the item even if insert_item
        // fails. Note that insert_item reports success as 0, while container creation reports it
        // as 1.
        add_to_free_list(&ctx_, it);
        EXPECT_EQ(insert_item(container, it), 0);
        return it;
    }
    virdir_context ctx_{};
    int32_t saved_mode_ = 0;
};

}  // namespace

TEST_F(Tree, OneRootOnly)
{
    EXPECT_EQ(ctx_.DirRoot->id, 0u);
    EXPECT_STREQ(ctx_.DirRoot->title, "Root");
    EXPECT_EQ(ctx_.free_list->object, ctx_.DirRoot);
    // A null parent asks for a root. With one present the call is refused with 0, and the count of
    // 1 below shows that nothing was registered.
    EXPECT_EQ(create_and_insert_container(&ctx_, nullptr, 9, "Other", "1"), 0);
    EXPECT_EQ(ctx_.free_list_count, 1);
    EXPECT_EQ(create_and_insert_container(nullptr, ctx_.DirRoot, 9, "x", "0"), 0);
}

TEST_F(Tree, ClassAndSearchableById)
{
    // Searchability comes down from container 1: it is "1" for music itself, for genre below it
    // and for 72 one level deeper, but empty for video and its child 73.
    cds_object* music = add(ctx_.DirRoot, 1);
    cds_object* video = add(ctx_.DirRoot, 2);
    cds_object* genre = add(music, 5);
    // Every row is created with the same title, so the class can only follow from the id or the
    // place in the tree. The containers stay in the tree from row to row, hence no id is repeated.
    struct Case {
        cds_object* parent;
        uint32_t id;
        const char* mime_class;
        const char* searchable;
    } cases[] = {
        {ctx_.DirRoot, 68, "object.container.channelGroup", ""},
        {ctx_.DirRoot, 9999, "object.container.storageFolder", ""},
        {ctx_.DirRoot, 71, "object.container.storageFolder", ""},
        {music, 18, "object.container.album.musicAlbum", "1"},
        {ctx_.DirRoot, 9, "object.container", ""},
        {genre, 72, "object.container.storageFolder", "1"},
        {video, 73, "object.container.storageFolder", ""},
    };
    EXPECT_STREQ(music->searchable, "1");
    EXPECT_STREQ(genre->searchable, "1");
    EXPECT_STREQ(video->searchable, "");
    for (const auto& c : cases) {
        cds_object* cont = add(c.parent, c.id);
        ASSERT_NE(cont, nullptr);
        EXPECT_STREQ(cont->mime_class, c.mime_class) << c.id;
        EXPECT_STREQ(cont->searchable, c.searchable) << c.id;
        EXPECT_TRUE(cont->flags & CDS_OBJECT_CONTAINER);
    }
}

TEST_F(Tree, ChildrenInInsertionOrderAndDepthFirstLookup)
{
    // Id 2 goes in before id 1, so a list sorted by id would fail the order checks below.
    cds_object* a = add(ctx_.DirRoot, 2, "A");
    cds_object* b = add(ctx_.DirRoot, 1, "B");
    cds_object* a1 = add(a, 71, "A1");
    add(b, 72, "B1");
    EXPECT_EQ(ctx_.DirRoot->first_child, a);
    EXPECT_EQ(a->next_sibling, b);
    EXPECT_EQ(ctx_.DirRoot->container.child_container_count, 2u);
    // Container 71 lies under A, not directly under the root, so the lookup has to descend. The
    // next check shows that the starting container itself is also a candidate.
    EXPECT_EQ(get_container(ctx_.DirRoot, 71), a1);
    EXPECT_EQ(get_container(ctx_.DirRoot, 0), ctx_.DirRoot);
    EXPECT_EQ(get_container(ctx_.DirRoot, 500), nullptr);
    EXPECT_EQ(get_container(nullptr, 1), nullptr);
    EXPECT_EQ(a1->parent, a);
}

TEST_F(Tree, TitlesAreEscapedAndCut)
{
    cds_object* c = add(ctx_.DirRoot, 71, "Tom & Jerry");
    char expected[256];
    // The expected text comes from the same escaping helper, so the search for "&amp;" below is
    // needed to prove that escaping took place at all.
    dirdb_container_title(expected, sizeof expected, "Tom & Jerry");
    EXPECT_STREQ(c->title, expected);
    EXPECT_NE(std::string(c->title).find("&amp;"), std::string::npos);
    // Even at five characters each, 200 ampersands need 1000 characters, far above the 254
    // allowed, so the title has to be cut.
    std::string many(200, '&');  // each escapes to a long entity
    cds_object* d = add(ctx_.DirRoot, 72, many.c_str());
    std::string t = d->title;
    EXPECT_LE(t.size(), 254u);
    EXPECT_EQ(t.back(), ';');  // ends on a whole entity
}

TEST_F(Tree, FreeUserContainerIds)
{
    // The lowest unused id from 71 upwards is answered; once 71 and 72 are taken it is 73.
    EXPECT_EQ(getFreeUserContainerId(&ctx_), 71u);
    add(ctx_.DirRoot, 71);
    add(ctx_.DirRoot, 72);
    EXPECT_EQ(getFreeUserContainerId(&ctx_), 73u);
    // With 71 to 9928 all in use the answer is 0, which cannot be mistaken for a free id because
    // it belongs to the root.
    for (uint32_t id = 73; id <= 9928; ++id)
        ASSERT_EQ(create_and_insert_container(&ctx_, ctx_.DirRoot, id, "f", "0"), 1);
    EXPECT_EQ(getFreeUserContainerId(&ctx_), 0u);
}

TEST_F(Tree, ItemListsAndCounts)
{
    cds_object* video = add(ctx_.DirRoot, 2);
    cds_object* i1 = item(video, 10000);
    cds_object* i2 = item(video, 10001);
    cds_object* i3 = item(video, 10002);
    EXPECT_EQ(video->next_item, i1);
    EXPECT_EQ(i1->next_item, i2);
    EXPECT_EQ(video->container.item_count, 3u);
    EXPECT_EQ(i2->parent, video);
    EXPECT_EQ(search_item_byId(ctx_.DirRoot, 10002), i3);

    remove_item(&ctx_, 10002);  // the last: its predecessor ends the list
    EXPECT_EQ(i2->next_item, nullptr);
    remove_item(&ctx_, 10000);  // the first: the container points at the second
    EXPECT_EQ(video->next_item, i2);
    EXPECT_EQ(video->container.item_count, 1u);
    remove_item(&ctx_, 10000);  // unknown now: nothing changes
    EXPECT_EQ(video->container.item_count, 1u);

    // A count never wraps below zero, whatever was counted before.
    video->container.item_count = 0;
    remove_item(&ctx_, 10001);
    EXPECT_EQ(video->container.item_count, 0u);
    EXPECT_EQ(video->next_item, nullptr);
}

TEST_F(Tree, InsertWithoutContainerOrItemFails)
{
    // This item is never put on the allocation list, and a failed insertion does not take it over,
    // so the test destroys it itself.
    cds_object* it = cds_object_create();
    EXPECT_EQ(insert_item(nullptr, it), -1);
    EXPECT_EQ(insert_item(ctx_.DirRoot, nullptr), -1);
    cds_object_destroy(it);
}

TEST_F(Tree, RemoveContainer)
{
    cds_object* a = add(ctx_.DirRoot, 71);
    cds_object* b = add(ctx_.DirRoot, 72);
    add(ctx_.DirRoot, 73);
    // Kept in the counter's own 8-bit type. The root and three containers make 4, and two removals
    // leave 2; the cast in the check below wraps just as the counter would.
    uint8_t before = ctx_.free_list_count;
    remove_container(&ctx_, 71);  // the first child
    EXPECT_EQ(ctx_.DirRoot->first_child, b);
    remove_container(&ctx_, 73);  // the last
    EXPECT_EQ(b->next_sibling, nullptr);
    EXPECT_EQ(ctx_.DirRoot->container.child_container_count, 1u);
    EXPECT_EQ(ctx_.free_list_count, uint8_t(before - 2));
    remove_container(&ctx_, 71);  // gone
    remove_container(&ctx_, 0);   // the root is refused
    // Still 1: neither the repeated removal nor the refused one touched the count.
    EXPECT_EQ(ctx_.DirRoot->container.child_container_count, 1u);
    (void)a;
}

TEST_F(Tree, AllocationList)
{
    // The root is never released through the list.
    remove_item_from_freelist(&ctx_, ctx_.DirRoot);
    EXPECT_EQ(ctx_.free_list->object, ctx_.DirRoot);
    // Lives on the stack, so an attempt to free it would be an error; only objects found on the
    // list may be released.
    cds_object stranger{};
    remove_item_from_freelist(&ctx_, &stranger);  // not on the list: nothing happens
    EXPECT_EQ(ctx_.free_list_count, 1);

    for (int i = 0; i < 255; ++i) add_to_free_list(&ctx_, cds_object_create());
    EXPECT_EQ(ctx_.free_list_count, 0);  // 256 nodes, counted modulo 256
    int nodes = 0;
    // The nodes are counted by following the links, because the 8-bit counter reads 0 for a full
    // list and cannot tell it from an empty one.
    for (free_list_node* n = ctx_.free_list; n; n = n->next) ++nodes;
    EXPECT_EQ(nodes, 256);
}

TEST_F(Tree, TopContainerOfClass)
{
    add(ctx_.DirRoot, 2);
    add(ctx_.DirRoot, 3);
    // Music tracks are expected in container 4, which sits below 1, so the search has to look
    // deeper than the root's own children.
    cds_object* music = add(ctx_.DirRoot, 1);
    add(music, 4);
    uint8_t saved = support_xbox;
    support_xbox = 0;
    EXPECT_EQ(get_topContainer_from_itemClass(ctx_.DirRoot, "object.item.videoItem")->id, 2u);
    EXPECT_EQ(get_topContainer_from_itemClass(ctx_.DirRoot, "object.item.imageItem.photo")->id, 3u);
    EXPECT_EQ(get_topContainer_from_itemClass(ctx_.DirRoot, "object.item.audioItem.musicTrack")->id,
              4u);
    EXPECT_EQ(get_topContainer_from_itemClass(ctx_.DirRoot, "object.item.videoItem.videoBroadcast"),
              nullptr);  // 66 not created
    // The bare audio class finds nothing although containers 1 and 4 exist; the musicTrack class
    // above does.
    EXPECT_EQ(get_topContainer_from_itemClass(ctx_.DirRoot, "object.item.audioItem"), nullptr);
    // The flag is global and is read at each call. With it set, video no longer resolves to
    // container 2, and the container it asks for is not in this tree.
    support_xbox = 1;
    EXPECT_EQ(get_topContainer_from_itemClass(ctx_.DirRoot, "object.item.videoItem"), nullptr);
    support_xbox = saved;
}
