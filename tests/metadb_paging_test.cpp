// Browse and Search paging on a real database file: hidden rows (album-art
// files, secured files for unauthorised clients) take no page position,
// pages cover every visible item once, in any order and after changes, and
// lookups by position, column value and path.
#include <set>
#include <vector>

#include "metadb_fixture.h"

using namespace metadbtest;

namespace {

// The Browse callback as the ContentDirectory writes it: counts and keeps
// the ids it would write.
struct Page {
    // The ids the callback kept, in the order in which they were handed over.
    std::vector<uint32_t> ids;
    // The counter's value on entry for every row, kept or not, so that a test can check how the
    // pager numbers its rows.
    std::vector<uint32_t> seen_before;
};
// The callback has no argument for a caller's pointer. This one points at a local of browse and is
// valid only during that call.
Page* g_page = nullptr;

void browse_cb(cds_object* o, uint32_t* seen, uint32_t start, buffer*, const char*,
               uint32_t* returned, uint8_t, uint32_t*) {
    // Taken before the increment: for a page from 3 the first row arrives with 3, becomes 4, is
    // greater than start and is kept.
    g_page->seen_before.push_back(*seen);
    ++*seen;
    if (*seen > start) {
        g_page->ids.push_back(o->id);
        ++*returned;
    }
}

void search_cb(buffer*, const char*, cds_object* o, void* criteria, uint8_t, uint32_t count,
               uint32_t* result, uint32_t* total) {
    // The search criteria argument is only passed through by the pager, so the test uses it to
    // carry its own record.
    auto* p = static_cast<Page*>(criteria);
    EXPECT_EQ(o->parent_id, 2);
    // A count of 0 means no limit. Rows beyond the count would not be kept but would still raise
    // the total.
    if (count == 0 || *result < count) {
        p->ids.push_back(o->id);
        ++*result;
    }
    ++*total;
}

class MetaDbPaging : public MetaDbTest {
protected:
    // 350 visible items, 40 album-art files and 30 secured files under
    // container 2, interleaved; returns the visible ids for each client.
    void fill() {
        art_ = dir_.file("art");
        // The global points into the member string, so art_ must live and stay unchanged as long
        // as paging goes on; a local string would be gone when fill returns.
        albumart_path = art_.data();
        ASSERT_EQ(metaDB_beginBatch(db()), 0);
        uint32_t id = 10000;
        // Runs until all three quotas are met. The id also advances on skipped turns, so the
        // stored ids may have gaps.
        for (int i = 0; open_.size() < 350 || arts_ < 40 || secured_ < 30; ++i, ++id) {
            bool art = i % 10 == 3 && arts_ < 40;
            // Art wins where both rules hit: 83 ends in 3 and leaves 5 when divided by 13, and
            // becomes an art file.
            bool secured = !art && i % 13 == 5 && secured_ < 30;
            if (!art && !secured && open_.size() == 350) continue;
            arts_ += art;
            secured_ += secured;
            std::string path = art ? art_ + "/cover" + std::to_string(i) + ".jpg"
                                   : "/media/v" + std::to_string(i) + ".ts";
            cds_object* o = file_item(id, "item" + std::to_string(i), path);
            o->file_info.secured = secured;
            ASSERT_EQ(store(2, o), 0);
            // Authorised clients see the 350 open items and the 30 secured ones, 380 in all, but
            // not the album-art files.
            if (!art) all_.push_back(id);
            if (!art && !secured) open_.push_back(id);
        }
        ASSERT_EQ(metaDB_commitBatch(db()), 0);
        ASSERT_EQ(open_.size(), 350u);
    }
    Page browse(uint32_t container, uint32_t start, uint32_t count, uint8_t auth = 0) {
        Page p;
        g_page = &p;
        uint32_t seen = 0, returned = 0, skipped = 0;
        metaDB_addObjectsFromContWithCount(ctx_, container, count, browse_cb, &seen, start, nullptr,
                                           "*", &returned, auth, &skipped);
        EXPECT_EQ(returned, p.ids.size());
        // Hidden rows must not be reported as skipped either, since they take no position.
        EXPECT_EQ(skipped, 0u);
        return p;
    }
    std::vector<uint32_t> browse_all(uint32_t container, uint32_t step, uint8_t auth) {
        std::vector<uint32_t> got;
        for (uint32_t start = 0;; start += step) {
            Page p = browse(container, start, step, auth);
            got.insert(got.end(), p.ids.begin(), p.ids.end());
            // A short page ends the walk. When the total is a multiple of the step, one more empty
            // page is read: 350 items in steps of 7 give 50 full pages and then none.
            if (p.ids.size() < step) break;
        }
        return got;
    }
    std::string art_;
    int arts_ = 0, secured_ = 0;
    std::vector<uint32_t> all_, open_;
};

}  // namespace

TEST_F(MetaDbPaging, PagesCoverEveryVisibleItemOnce) {
    fill();
    EXPECT_EQ(browse_all(2, 100, 0), open_);
    EXPECT_EQ(browse_all(2, 100, 1), all_);
    EXPECT_EQ(browse_all(2, 7, 0), open_);
    EXPECT_EQ(metaDB_getVisibleChildItemCount(ctx_, 2, 0), 350u);
    EXPECT_EQ(metaDB_getVisibleChildItemCount(ctx_, 2, 1), all_.size());
    // This count takes in hidden rows: 350 + 40 + 30.
    EXPECT_EQ(metaDB_getChildItemCount(ctx_, 2), 420u);

    // seen is StartingIndex + row before the callback counts the row.
    Page p = browse(2, 3, 2, 0);
    EXPECT_EQ(p.seen_before, (std::vector<uint32_t>{3, 4}));
    EXPECT_EQ(p.ids, (std::vector<uint32_t>{open_[3], open_[4]}));

    // Past the end, a zero count and an unknown container give nothing.
    EXPECT_TRUE(browse(2, 350, 100).ids.empty());
    EXPECT_TRUE(browse(2, 5000, 10).ids.empty());
    EXPECT_TRUE(browse(2, 0, 0).ids.empty());
    EXPECT_TRUE(browse(99, 0, 10).ids.empty());
    // Only the rows 340 to 349 are left, so a page may be shorter than asked for.
    EXPECT_EQ(browse(2, 340, 100).ids.size(), 10u);
}

TEST_F(MetaDbPaging, PagesInAnyOrderAndAfterChanges) {
    fill();
    // Backwards and jumping: each page matches its slice.
    for (uint32_t start : {300u, 200u, 0u, 250u, 249u, 100u, 349u, 101u}) {
        Page p = browse(2, start, 50, 0);
        // The slice is cut at the end of the list; from 349 only one id is expected.
        std::vector<uint32_t> want(open_.begin() + start,
                                   open_.begin() + std::min<size_t>(start + 50, open_.size()));
        EXPECT_EQ(p.ids, want) << start;
    }
    // A deletion and an insertion between pages are seen by the next page.
    browse(2, 100, 100, 0);
    // The deleted item lies in the page just read, so a position remembered from that page would
    // now be off by one.
    EXPECT_EQ(metaDB_deleteMediaItem(ctx_, open_[150]), 2);
    open_.erase(open_.begin() + 150);
    ASSERT_EQ(store(2, file_item(20000, "late", "/media/late.ts")), 0);
    open_.push_back(20000);
    Page p = browse(2, 100, 100, 0);
    // Everything after the deleted item has moved up by one: the last id of this page stood at
    // index 200 before.
    EXPECT_EQ(p.ids, std::vector<uint32_t>(open_.begin() + 100, open_.begin() + 200));
    EXPECT_EQ(browse_all(2, 100, 0), open_);
    // One item went and one came, so the count is 350 again.
    EXPECT_EQ(metaDB_getVisibleChildItemCount(ctx_, 2, 0), 350u);
}

TEST_F(MetaDbPaging, HiddenRowsAppearingLaterAreExcludedAtOnce) {
    // A container with nothing hidden pages by the index alone; a file that
    // becomes secured or lies under the album-art folder is dropped at once.
    std::string art = dir_.file("art");
    // The local string outlives all calls in this test, and the fixture resets the pointer
    // afterwards.
    albumart_path = art.data();
    std::vector<uint32_t> ids;
    for (uint32_t i = 0; i < 30; ++i) {
        ASSERT_EQ(store(3, file_item(10000 + i, "v", "/media/v" + std::to_string(i) + ".ts")), 0);
        ids.push_back(10000 + i);
    }
    // An art file outside any container: it must not change what container 3 shows.
    ASSERT_EQ(store((uint32_t)-1, file_item(11000, "thumb", art + "/t.jpg")), 0);
    EXPECT_EQ(browse_all(3, 8, 0), ids);
    EXPECT_EQ(metaDB_getVisibleChildItemCount(ctx_, 3, 0), 30u);
    // Changed by plain SQL behind the API, so a pager that noted hidden rows only on insert would
    // miss it.
    ASSERT_EQ(sqlite3_exec(db(), "update file_info set secured = 1 where item_id = 10004", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    ASSERT_EQ(store(3, file_item(10100, "cover", art + "/cover.jpg")), 0);
    // 30 items less the secured one. The new cover is hidden from both kinds of client, so the
    // authorised count stays 30.
    EXPECT_EQ(metaDB_getVisibleChildItemCount(ctx_, 3, 0), 29u);
    EXPECT_EQ(metaDB_getVisibleChildItemCount(ctx_, 3, 1), 30u);
    std::vector<uint32_t> open = ids;
    open.erase(open.begin() + 4);
    EXPECT_EQ(browse_all(3, 8, 0), open);
    EXPECT_EQ(browse_all(3, 8, 1), ids);
    // The rule is the Browse callback's: the path begins with the folder text.
    ASSERT_EQ(store(3, file_item(10101, "near", art + "x/n.ts")), 0);
    ASSERT_EQ(store(3, file_item(10102, "other", "/media/z.ts")), 0);
    // Only 10102 was added to the 30. The path of 10101 continues the folder name with an "x" and
    // is hidden all the same, because whole path components do not matter here, unlike in a
    // directory deletion.
    EXPECT_EQ(metaDB_getVisibleChildItemCount(ctx_, 3, 1), 31u);
    ids.push_back(10102);
    EXPECT_EQ(browse_all(3, 8, 1), ids);
}

TEST_F(MetaDbPaging, SearchPagerHandsOverVisibleRows) {
    fill();
    Page all;
    uint32_t result = 0, total = 0;
    // The count of 0 asks for all rows, and the 0 after the page asks as an unauthorised client.
    metaDB_addSearchObjectsFromContWithCount(ctx_, 2, 0, search_cb, 0, nullptr, "*", &all, 0,
                                             &result, &total);
    EXPECT_EQ(all.ids, open_);
    EXPECT_EQ(total, 350u);
    Page two;
    result = total = 0;
    // Two rows from position 10 as an authorised client, so secured items take positions here.
    metaDB_addSearchObjectsFromContWithCount(ctx_, 2, 2, search_cb, 10, nullptr, "*", &two, 1,
                                             &result, &total);
    EXPECT_EQ(two.ids, (std::vector<uint32_t>{all_[10], all_[11]}));
    // The total counts the rows handed over, not the 380 that match.
    EXPECT_EQ(total, 2u);
    Page none;
    metaDB_addSearchObjectsFromContWithCount(ctx_, 3, 0, search_cb, 0, nullptr, "*", &none, 0,
                                             &result, &total);
    // Only the ids are checked, as the two counters still hold the values of the search before.
    EXPECT_TRUE(none.ids.empty());
}

TEST_F(MetaDbPaging, MusicGroupsPageTheirMembersWithFakeIds) {
    // Root > Music > Genre > Rock (100); members are stored under All Music.
    cds_object root{}, music{}, genre{}, rock{};
    // Just the ids and the links upwards and to the first child are filled in; these nodes live on
    // the stack and are never stored in the database.
    root.id = 0;
    root.first_child = &music;
    music.id = 1;
    music.parent = &root;
    music.first_child = &genre;
    genre.id = 5;
    genre.parent = &music;
    genre.first_child = &rock;
    rock.id = 100;
    rock.parent = &genre;
    ctx_->DirRoot = &root;
    enable_mediaClassification = 1;
    for (uint32_t i = 0; i < 5; ++i) ASSERT_EQ(store(4, file_item(10000 + i, "s", "/m/s.mp3")), 0);
    // Each row names the group, the stored item and the id under which the group shows it. Only
    // three of the five songs belong to group 100.
    ASSERT_EQ(sqlite3_exec(db(),
                           "insert into upnp_group values (100, 10001, 30001);"
                           "insert into upnp_group values (100, 10003, 30003);"
                           "insert into upnp_group values (100, 10004, 30004);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    cds_object album{};  // a second level below Genre
    album.id = 101;
    album.parent = &rock;
    rock.first_child = &album;
    EXPECT_EQ(isMusicSubContainer(ctx_, 100), 1);
    EXPECT_EQ(isMusicSubContainer(ctx_, 101), 1);
    // Genre itself is not a sub-container, only what lies below it, at one level or two.
    EXPECT_EQ(isMusicSubContainer(ctx_, 5), 0);
    EXPECT_EQ(isMusicSubContainer(ctx_, 4), 0);
    EXPECT_EQ(metaDB_getChildItemCount(ctx_, 100), 3u);
    EXPECT_EQ(metaDB_getVisibleChildItemCount(ctx_, 100, 0), 3u);
    // The group shows the third column of its rows, so the same song has another id here than in
    // container 4.
    EXPECT_EQ(browse(100, 0, 10, 0).ids, (std::vector<uint32_t>{30001, 30003, 30004}));
    EXPECT_EQ(browse(100, 1, 1, 0).ids, (std::vector<uint32_t>{30003}));
    cds_object* o = metaDB_getItemFromContWithIndex(ctx_, 100, 2);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->id, 30004u);
    free_item(o);
    // Positions start at 0; with three members, 3 is past the end.
    EXPECT_EQ(metaDB_getItemFromContWithIndex(ctx_, 100, 3), nullptr);
    // A deleted member leaves its group row but is no longer listed.
    EXPECT_EQ(metaDB_deleteMediaItem(ctx_, 10003), 4);
    EXPECT_EQ(browse(100, 0, 10, 0).ids, (std::vector<uint32_t>{30001, 30004}));
    EXPECT_EQ(scalar("select count(*) from upnp_group"), 3);
    // With the switch off the answer is 0, although the tree is still in place.
    enable_mediaClassification = 0;
    EXPECT_EQ(isMusicSubContainer(ctx_, 100), 0);
    // The tree nodes end with this function while the context lives on until TearDown, so the
    // pointer has to go first.
    ctx_->DirRoot = nullptr;
}

TEST_F(MetaDbPaging, LookupsByPositionColumnAndPath) {
    const std::string long_path = "/" + std::string(254, 'p');  // the longest that fits
    struct Case {
        uint32_t id;
        std::string title, path;
    } cases[] = {
        {10000, "Tom & Jerry <\"live\"> 'n'", "/media/Tom & Jerry/it's.ts"},
        {10001, "50%_off", "/media/50%_off/a_b.ts"},
        {10002, "5000_off", "/media/5000_off/axb.ts"},
        {10003, "long", long_path},
    };
    for (const auto& c : cases) ASSERT_EQ(store(2, file_item(c.id, c.title, c.path)), 0);
    // Each item is looked up by path, by title and by the URL read back from the database, so
    // quotes, ampersands and wildcards must survive both storing and searching.
    for (const auto& c : cases) {
        cds_object* o = metaDB_getItemByColumnString(ctx_, "fullpath", c.path.c_str());
        ASSERT_NE(o, nullptr) << c.path;
        EXPECT_EQ(o->id, c.id);
        free_item(o);
        o = metaDB_getItemByColumnString(ctx_, "title", c.title.c_str());
        ASSERT_NE(o, nullptr) << c.title;
        EXPECT_EQ(o->id, c.id);
        EXPECT_EQ(metaDB_getItemIdByUrl(db(), o->file_info.url), c.id);
        free_item(o);
    }
    // Wildcards in a value match only themselves.
    EXPECT_EQ(metaDB_getItemByColumnString(ctx_, "title", "50__off"), nullptr);
    // Taken as a pattern, this would match the first three paths.
    EXPECT_EQ(metaDB_getItemByColumnString(ctx_, "fullpath", "/media/%"), nullptr);
    // The quotes are part of the value, and no item has this title. Read as SQL, the condition
    // would be true for every row.
    EXPECT_EQ(metaDB_getItemByColumnString(ctx_, "title", "x' or '1'='1"), nullptr);
    // Only known column names reach the statement.
    EXPECT_EQ(metaDB_getItemByColumnString(ctx_, "title = title or 1", "x"), nullptr);
    EXPECT_EQ(metaDB_getItemByColumnString(ctx_, "nosuch", "x"), nullptr);
    // An empty value finds nothing.
    EXPECT_EQ(metaDB_getItemByColumnString(ctx_, "title", ""), nullptr);
    // A 1023-character path is looked up whole and found nowhere.
    std::string path1023 = "/" + std::string(1022, 'q');
    EXPECT_EQ(metaDB_getItemByColumnString(ctx_, "fullpath", path1023.c_str()), nullptr);
    // The lookup by URL answers 0 when nothing is found, where the lookups above return null.
    EXPECT_EQ(metaDB_getItemIdByUrl(db(), path1023.c_str()), 0u);

    cds_object* o = metaDB_getItemFromContWithIndex(ctx_, 2, 1);
    ASSERT_NE(o, nullptr);
    // Positions start at 0, so 1 is the second of the four items.
    EXPECT_EQ(o->id, 10001u);
    free_item(o);
    // One past the last position, and in the next line a container without items.
    EXPECT_EQ(metaDB_getItemFromContWithIndex(ctx_, 2, 4), nullptr);
    EXPECT_EQ(metaDB_getItemFromContWithIndex(ctx_, 3, 0), nullptr);
    // The digits at the start decide: 10002 is stored, and the letters after it are ignored. Item
    // 12 is not stored.
    EXPECT_EQ(metaDB_validCDSObjectID(db(), "10002abc"), 1);
    EXPECT_EQ(metaDB_validCDSObjectID(db(), "12"), 0);
}

TEST_F(MetaDbPaging, ItemWhoseMediaMetadataChanged) {
    ASSERT_EQ(store(2, file_item(10000, "a", "/m/a.ts")), 0);
    EXPECT_EQ(metaDB_getItemMetaChanged(ctx_), nullptr);
    // The media row is written directly and matches the item by its path; the mark in updated is
    // what makes the lookup return it.
    ASSERT_EQ(sqlite3_exec(db(), "insert into media (fullpath, updated) values ('/m/a.ts', 1)",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    cds_object* o = metaDB_getItemMetaChanged(ctx_);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->id, 10000u);
    free_item(o);
}
