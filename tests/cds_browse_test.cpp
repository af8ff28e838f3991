// Browse over a real directory database in both storage modes: paging a
// 350-item container, RequestedCount 0 and the 200 cap, hidden album-art and
// secured items, BrowseMetadata rules, hostile titles and URLs that must come
// out as well-formed DIDL-Lite, and Browse while the tree is being written.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "cds_tree_fixture.h"

namespace {

using cdstest::browse;

// Each test runs twice through the bool parameter, which goes straight to the CdsTree constructor
// and picks the storage mode. SetUp builds a fresh tree per test, so ids, totals and child counts
// never carry over from one test to the next.
class CdsBrowse : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        tree_ = std::make_unique<cdstest::CdsTree>(GetParam());
        ASSERT_TRUE(tree_->ok());
    }
    void TearDown() override {
        // albumart_path is a global that outlives the fixture. The album-art test fills it with
        // strdup, so it is released here; in the other tests it is null and free does nothing.
        // Setting it back to null keeps the next test from hiding files by an old path or freeing
        // the same block twice.
        free(albumart_path);
        albumart_path = nullptr;
        tree_.reset();
    }
    // Adds n items named "<prefix> 0" to "<prefix> n-1", each with its own .mpg path, and returns
    // the id of the first one, or 0 when n is 0. A failed add is reported with EXPECT because
    // gtest's ASSERT macros cannot be used in a function that returns a value.
    uint32_t fill(uint32_t parent, int n, const char* prefix = "Clip") {
        uint32_t first = 0;
        for (int i = 0; i < n; i++) {
            std::string name = std::string(prefix) + " " + std::to_string(i);
            uint32_t id = tree_->add_item(parent, name, "object.item.videoItem",
                                          tree_->dir().file(name + ".mpg"));
            EXPECT_NE(id, 0u);
            if (!first) first = id;
        }
        return first;
    }
    std::unique_ptr<cdstest::CdsTree> tree_;
};

TEST_P(CdsBrowse, PagesOf100CoverEveryItemOnce) {
    uint32_t c = tree_->add_container(VIDEO_CONTAINER_ID, "Many");
    ASSERT_NE(c, 0u);
    // The sub-container is one of the 350 children: 1 container plus the 349 items added below.
    uint32_t sub = tree_->add_container(c, "Sub");
    ASSERT_NE(sub, 0u);
    fill(c, 349);
    std::set<std::string> ids;
    // Pages start at 0, 100, 200 and 300, so the last one holds 350 - 300 = 50.
    const uint32_t expect[] = {100, 100, 100, 50};
    for (uint32_t page = 0; page < 4; page++) {
        auto a = browse(c, "BrowseDirectChildren", "*", page * 100, 100);
        ASSERT_EQ(a.rc, 0);
        ASSERT_TRUE(a.didl.ok) << a.didl.error;
        EXPECT_EQ(a.returned, expect[page]);
        EXPECT_EQ(a.total, 350u);
        ASSERT_EQ(a.didl.objects.size(), a.returned);
        for (auto& o : a.didl.objects) {
            EXPECT_EQ(o.attrs["parentID"], std::to_string(c));
            // insert reports false for an id already seen on an earlier page. Together with the
            // final size check of 350, this proves that the pages neither overlap nor leave gaps.
            EXPECT_TRUE(ids.insert(o.attrs["id"]).second) << "repeated " << o.attrs["id"];
        }
        if (page == 0) {
            EXPECT_TRUE(a.didl.objects[0].container);  // containers come first
            EXPECT_EQ(a.didl.objects[0].attrs["childCount"], "0");
        }
    }
    EXPECT_EQ(ids.size(), 350u);

    // A count of 0 asks for everything and returns all 350, more than the 200 that the explicit
    // request for 500 gets next.
    auto all = browse(c, "BrowseDirectChildren", "dc:title", 0, 0);
    EXPECT_EQ(all.returned, 350u);
    EXPECT_EQ(all.didl.objects.size(), 350u);
    auto capped = browse(c, "BrowseDirectChildren", "*", 0, 500);
    EXPECT_EQ(capped.returned, 200u);
    // A start beyond the end is not an error: the answer succeeds with a well-formed empty
    // document and still reports the full total.
    auto past = browse(c, "BrowseDirectChildren", "*", 400, 10);
    EXPECT_EQ(past.rc, 0);
    EXPECT_TRUE(past.didl.ok) << past.didl.error;
    EXPECT_EQ(past.returned, 0u);
    EXPECT_EQ(past.total, 350u);
    // Index 1 steps over the sub-container at index 0, so the first object here must already be an
    // item.
    auto mid = browse(c, "BrowseDirectChildren", "*", 1, 2);
    ASSERT_EQ(mid.didl.objects.size(), 2u);
    EXPECT_FALSE(mid.didl.objects[0].container);
}

TEST_P(CdsBrowse, AlbumArtAndSecuredItemsAreHidden) {
    uint32_t c = tree_->add_container(PHOTO_CONTAINER_ID, "Mixed");
    // Files below this directory count as album art. The copy has to come from strdup because
    // TearDown releases it with free.
    albumart_path = strdup(tree_->dir().file("art").c_str());
    for (int i = 0; i < 10; i++) {
        std::string n = "pic" + std::to_string(i);
        // The remainders spread both kinds over the list: pic0 and pic5 are art, pic1 and pic6 are
        // secured. That leaves pic2, 3, 4, 7, 8 and 9 for a client without rights.
        bool art = i % 5 == 0;
        bool secured = i % 5 == 1;
        tree_->add_item(c, n, "object.item.imageItem.photo",
                        tree_->dir().file(std::string(art ? "art/" : "") + n + ".jpg"), secured);
    }
    // 2 album-art files always hidden, 2 secured ones for this client.
    const uint32_t shown_unauth = 6;
    std::set<std::string> seen;
    // The starts are 0, 3, 6 and 9, but only six entries are visible, so the last two requests
    // also check that an empty page still parses.
    for (uint32_t start = 0; start < 10; start += 3) {
        auto a = browse(c, "BrowseDirectChildren", "*", start, 3, 0);
        ASSERT_TRUE(a.didl.ok) << a.didl.error;
        for (auto& o : a.didl.objects) {
            EXPECT_EQ(o.elements["dc:title"].find("pic0"), std::string::npos);
            EXPECT_EQ(o.elements["dc:title"].find("pic5"), std::string::npos);
            seen.insert(o.attrs["id"]);
        }
    }
    EXPECT_EQ(seen.size(), shown_unauth);
    auto all = browse(c, "BrowseDirectChildren", "*", 0, 0, 0);
    EXPECT_EQ(all.returned, shown_unauth);
    // The total must be counted after hiding, so it is 6 and not the 10 stored rows; otherwise a
    // client would keep asking for items it can never get.
    EXPECT_EQ(all.total, shown_unauth);
    // The last argument 1 brings back the two secured pictures, 6 + 2 = 8, while the two art files
    // stay hidden.
    auto authorised = browse(c, "BrowseDirectChildren", "*", 0, 0, 1);
    EXPECT_EQ(authorised.returned, 8u);
}

TEST_P(CdsBrowse, MetadataAndArgumentRules) {
    auto root = browse(0, "BrowseMetadata", "*", 0, 0);
    ASSERT_EQ(root.rc, 0);
    ASSERT_TRUE(root.didl.ok) << root.didl.error;
    ASSERT_EQ(root.didl.objects.size(), 1u);
    EXPECT_EQ(root.didl.objects[0].attrs["parentID"], "-1");
    EXPECT_EQ(root.returned, 1u);
    EXPECT_EQ(root.total, 1u);

    auto music = browse(MUSIC_CONTAINER_ID, "BrowseMetadata", "*", 0, 0);
    ASSERT_EQ(music.didl.objects.size(), 1u);
    EXPECT_EQ(music.didl.objects[0].attrs["parentID"], "0");
    EXPECT_EQ(music.didl.objects[0].attrs["childCount"], "4");

    uint32_t item = tree_->add_item(VIDEO_CONTAINER_ID, "One", "object.item.videoItem",
                                    tree_->dir().file("one.mpg"));
    auto meta = browse(item, "BrowseMetadata", "*", 0, 1);
    ASSERT_EQ(meta.didl.objects.size(), 1u);
    auto& o = meta.didl.objects[0];
    EXPECT_FALSE(o.container);
    EXPECT_EQ(o.attrs["id"], std::to_string(item));
    EXPECT_EQ(o.attrs["parentID"], "2");
    ASSERT_EQ(o.res.size(), 1u);
    // The expected size depends on the item's id, so a res built from another item's record would
    // be noticed.
    EXPECT_EQ(o.res[0].attrs["size"], std::to_string(1000 + item));
    EXPECT_NE(o.res[0].url.find("/ContentDir/" + std::to_string(item) + "_"), std::string::npos);

    // A filter that does not name res drops the whole element, although the item has a file.
    auto no_res = browse(item, "BrowseMetadata", "dc:title", 0, 1);
    EXPECT_TRUE(no_res.didl.objects.at(0).res.empty());
    // An item has no children, and asking for them gives an empty success, not an error.
    auto children_of_item = browse(item, "BrowseDirectChildren", "*", 0, 10);
    EXPECT_EQ(children_of_item.rc, 0);
    EXPECT_EQ(children_of_item.returned, 0u);
    EXPECT_EQ(children_of_item.total, 0u);
    EXPECT_TRUE(children_of_item.didl.ok);

    // BrowseMetadata accepts only a starting index of 0, and the flag is compared with its exact
    // case. Bad arguments give 402, whereas a well-formed id that does not exist gives 701 at the
    // end of this list.
    EXPECT_EQ(browse(0, "BrowseMetadata", "*", 1, 0).rc, 402);
    EXPECT_EQ(browse(0, "browsemetadata", "*", 0, 0).rc, 402);
    EXPECT_EQ(browse(0, nullptr, "*", 0, 0).rc, 402);
    EXPECT_EQ(browse(0, "BrowseMetadata", nullptr, 0, 0).rc, 402);
    // 0x80000000 is one above the largest signed 32-bit value and 0xFFFFFFFF would read as -1, so
    // both must be refused instead of turning negative.
    EXPECT_EQ(browse(0, "BrowseDirectChildren", "*", 0x80000000u, 1).rc, 402);
    EXPECT_EQ(browse(0, "BrowseDirectChildren", "*", 0, 0xFFFFFFFFu).rc, 402);
    EXPECT_EQ(browse(987654, "BrowseMetadata", "*", 0, 0).rc, 701);
}

void hostile_fields(cds_object* item) {
    cds_object_set_text(&item->album_art, "http://255.255.255.255:4321/art?id=1&size=2\"x");
    cds_object_set_text(&item->artist, "AC/DC & <Friends> \"live\" 'x';");
    // Two different problems in one text: \x01 is a character XML 1.0 does not allow even when
    // escaped, and a lone \xE9 is not valid UTF-8. Both are expected back as U+FFFD, the bytes EF
    // BF BD.
    cds_object_set_text(&item->description, "bell\x01 and latin-1 caf\xE9");
    item->file_info.videoWidth = 10240;
    item->file_info.videoHeight = 4320;
    item->file_info.itemDuration = 5.5;
    snprintf(item->file_info.itemDurationString, sizeof item->file_info.itemDurationString,
             "0:00:05.500");
}

TEST_P(CdsBrowse, HostileTextsComeOutWellFormed) {
    // The hook has to be in place before the first add, because the loop further down expects
    // these fields on each item.
    tree_->prepare_ = hostile_fields;
    const std::string titles[] = {
        "A&B <c> \"d\" 'e' ;f", "ctl\x01x", "caf\xE9", "emoji \xF0\x9F\x8E\xB5 ok",
        std::string(240, 'n'), "&amp; already &lt;escaped&gt;", "]]>x", "a]]>b<![CDATA[c]]>",
    };
    // The file name comes from the byte length of the title, so some titles share a path:
    // "caf\xE9" and "]]>x" both have 4 bytes and give f4.mpg. They must still be listed as
    // separate items, which the count of 8 titles plus 1 folder = 9 confirms.
    for (auto& t : titles)
        ASSERT_NE(tree_->add_item(VIDEO_CONTAINER_ID, t, "object.item.videoItem",
                                  tree_->dir().file("f" + std::to_string(t.size()) + ".mpg")),
                  0u);
    uint32_t c = tree_->add_container(VIDEO_CONTAINER_ID, "Folder & <Co> ]]> \xF0\x9F\x8E\xB5");
    ASSERT_NE(c, 0u);
    auto a = browse(VIDEO_CONTAINER_ID, "BrowseDirectChildren", "*", 0, 0);
    ASSERT_EQ(a.rc, 0);
    ASSERT_TRUE(a.didl.ok) << a.didl.error << "\n" << a.text.substr(0, 2000);
    ASSERT_EQ(a.didl.objects.size(), 9u);
    EXPECT_EQ(a.didl.objects[0].elements["dc:title"], "Folder & <Co> ]]> \xF0\x9F\x8E\xB5");
    std::set<std::string> got;
    // Starts at 1 because the folder, as a container, sorts before the items.
    for (size_t i = 1; i < a.didl.objects.size(); i++) {
        auto& o = a.didl.objects[i];
        got.insert(o.elements["dc:title"]);
        EXPECT_EQ(o.elements["upnp:artist"], "AC/DC & <Friends> \"live\" 'x';");
        EXPECT_EQ(o.elements["upnp:albumArtURI"], "http://255.255.255.255:4321/art?id=1&size=2\"x");
        EXPECT_EQ(o.elements["dc:description"], "bell\xEF\xBF\xBD and latin-1 caf\xEF\xBF\xBD");
        ASSERT_EQ(o.res.size(), 1u);
        EXPECT_EQ(o.res[0].attrs["resolution"], "10240x4320");
        EXPECT_EQ(o.res[0].attrs["duration"], "0:00:05.500");
    }
    EXPECT_TRUE(got.count("A&B <c> \"d\" 'e' ;f"));
    EXPECT_TRUE(got.count("ctl\xEF\xBF\xBDx"));
    EXPECT_TRUE(got.count("caf\xEF\xBF\xBD"));
    EXPECT_TRUE(got.count("emoji \xF0\x9F\x8E\xB5 ok"));
    EXPECT_TRUE(got.count(std::string(240, 'n')));
    // A title that already looks escaped must come back letter for letter, so the server has to
    // escape its ampersands again and not pass them through.
    EXPECT_TRUE(got.count("&amp; already &lt;escaped&gt;"));
    EXPECT_TRUE(got.count("]]>x"));
    EXPECT_TRUE(got.count("a]]>b<![CDATA[c]]>"));
}

TEST_P(CdsBrowse, FilterChoosesAttributes) {
    tree_->prepare_ = hostile_fields;
    uint32_t item = tree_->add_item(VIDEO_CONTAINER_ID, "F", "object.item.videoItem",
                                    tree_->dir().file("f.mpg"));
    auto res_only = browse(item, "BrowseMetadata", "res", 0, 1);
    ASSERT_EQ(res_only.didl.objects.at(0).res.size(), 1u);
    EXPECT_EQ(res_only.didl.objects[0].res[0].attrs.size(), 1u);  // protocolInfo only
    EXPECT_FALSE(res_only.didl.objects[0].elements.count("upnp:artist"));
    // "@duration" without the res prefix is accepted as a res attribute too, while the unnamed
    // resolution stays out.
    auto sized = browse(item, "BrowseMetadata", "res@size,@duration,upnp:artist", 0, 1);
    auto& r = sized.didl.objects.at(0).res.at(0);
    EXPECT_TRUE(r.attrs.count("size"));
    EXPECT_TRUE(r.attrs.count("duration"));
    EXPECT_FALSE(r.attrs.count("resolution"));
    EXPECT_TRUE(sized.didl.objects[0].elements.count("upnp:artist"));
    // The blank after the comma belongs to the name, so " upnp:artist" matches nothing.
    auto blank = browse(item, "BrowseMetadata", "dc:title, upnp:artist", 0, 1);
    EXPECT_FALSE(blank.didl.objects.at(0).elements.count("upnp:artist"));
    auto music = browse(0, "BrowseDirectChildren", "dc:title", 0, 0);
    for (auto& o : music.didl.objects) EXPECT_FALSE(o.attrs.count("childCount"));
}

TEST_P(CdsBrowse, KeepsAnsweringWhileTheTreeIsWritten) {
    uint32_t c = tree_->add_container(VIDEO_CONTAINER_ID, "Growing");
    fill(c, 50);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; i < 300 && !stop; i++)
            tree_->add_item(c, "late " + std::to_string(i), "object.item.videoItem",
                            tree_->dir().file("late" + std::to_string(i) + ".mpg"));
    });
    int answers = 0;
    for (int i = 0; i < 40; i++) {
        auto a = browse(c, "BrowseDirectChildren", "*", 0, 0);
        ASSERT_EQ(a.rc, 0);
        ASSERT_TRUE(a.didl.ok) << a.didl.error;
        // The 50 items were stored before the writer started, so they are the only count that can
        // be relied on; the late ones may or may not be in a given answer.
        EXPECT_GE(a.returned, 50u);
        answers++;
    }
    // The flag lets the writer leave its loop before all 300 adds. The join must follow before the
    // function ends, since the lambda uses stop, c and the tree by reference.
    stop = true;
    writer.join();
    EXPECT_EQ(answers, 40);
}

INSTANTIATE_TEST_SUITE_P(Modes, CdsBrowse, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Database" : "List"; });

}  // namespace
