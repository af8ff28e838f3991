// Deletion on a real database file: one item, a container's items, the
// items under a directory (whole path components, wildcards taken
// literally), the clean-up at start, and the HLS resource rows of a URL.
#include <set>

#include "metadb_fixture.h"
#include "vdlna_dms.h"

using namespace metadbtest;

namespace {

// Each deletion test stores items, deletes some of them and compares what is left with the
// expected ids. The remaining ids are read from the object table, and for a single item its rows
// are summed over five tables, so that a part left behind is noticed. The later tests use the same
// database for lookups by URL, for artwork URLs and for recording parts, with rows that are put in
// by plain SQL where no API call is used.
class MetaDbDelete : public MetaDbTest {
protected:
    std::set<uint32_t> stored_ids() {
        std::set<uint32_t> ids;
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db(), "select item_id from upnp_object", -1, &st, nullptr);
        while (sqlite3_step(st) == SQLITE_ROW) ids.insert((uint32_t)sqlite3_column_int64(st, 0));
        sqlite3_finalize(st);
        return ids;
    }
    // A stored file has a row in three of these tables and none in channel_info; with the extra
    // XcdOutputParams row below, item 10000 counts 4.
    long long rows_of(uint32_t id) {
        long long n = 0;
        for (const char* t : {"upnp_object", "item", "file_info", "channel_info", "XcdOutputParams"})
            n += scalar(std::string("select count(*) from ") + t + " where item_id = " +
                        std::to_string(id));
        return n;
    }
};

}  // namespace

TEST_F(MetaDbDelete, OneItemAndAContainersItems) {
    ASSERT_EQ(store(2, file_item(10000, "a", "/m/a.ts")), 0);
    ASSERT_EQ(store(2, file_item(10001, "b", "/m/b.ts")), 0);
    ASSERT_EQ(store(3, file_item(10002, "c", "/m/c.jpg")), 0);
    // For this container number the fixture passes no parent to the insert.
    ASSERT_EQ(store((uint32_t)-1, file_item(10003, "art", "/art/a.jpg")), 0);
    ASSERT_EQ(sqlite3_exec(db(), "insert into XcdOutputParams (item_id) values (10000)", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    EXPECT_EQ(rows_of(10000), 4);
    // The result is the id of the container that held the item, here 2, so a caller knows which
    // container changed; 0 stands for an item that is not stored.
    EXPECT_EQ(metaDB_deleteMediaItem(ctx_, 10000), 2);
    EXPECT_EQ(rows_of(10000), 0);
    EXPECT_EQ(metaDB_deleteMediaItem(ctx_, 10000), 0);  // no longer stored
    EXPECT_EQ(metaDB_deleteMediaItem(ctx_, 424242), 0);
    // The -1 is not a failure: the item is gone from the ids checked next.
    EXPECT_EQ(metaDB_deleteMediaItem(ctx_, 10003), -1);  // stored without a container
    EXPECT_EQ(stored_ids(), (std::set<uint32_t>{10001, 10002}));

    // All fifty share one path, which shows that a path need not be unique. Item 10001 is still in
    // container 2 and has to go with them, while 10002 in container 3 stays.
    for (uint32_t i = 0; i < 50; ++i) ASSERT_EQ(store(2, file_item(11000 + i, "x", "/m/x.ts")), 0);
    EXPECT_EQ(metaDB_deleteMediaItemOfContainer(ctx_, 2), 0);
    EXPECT_EQ(stored_ids(), (std::set<uint32_t>{10002}));
    EXPECT_EQ(scalar("select count(*) from item"), 1);
    EXPECT_EQ(scalar("select count(*) from file_info"), 1);
}

TEST_F(MetaDbDelete, DirectoryPrefixMatchesWholeComponentsOnly) {
    // Most paths are near misses of another: sda10 and sda1x for sda1, 50xyoff for 50%_off, axb
    // for a_b. Entry 15 is the directory's own path without a file name and goes with its
    // contents.
    struct Entry {
        uint32_t id;
        const char* path;
    } files[] = {
        {1, "/media/sda1/a.mp3"},      {2, "/media/sda1/sub/b.mp3"}, {3, "/media/sda10/c.mp3"},
        {4, "/media/sda1x/d.mp3"},     {5, "/data/media/sda1/e.mp3"}, {6, "/media/50%_off/f.mp3"},
        {7, "/media/50xyoff/g.mp3"},   {8, "/media/50%_offer/h.mp3"}, {9, "/media/a_b/i.mp3"},
        {10, "/media/axb/j.mp3"},      {11, "/media/Bob's/k.mp3"},    {12, "/media/Bob'ss/l.mp3"},
        {13, "/media/back\\slash/m.mp3"}, {14, "/media/backxslash/n.mp3"},
        {15, "/media/sda1"},           {16, "/media/SDA1/o.mp3"},
    };
    // A slash at the end changes nothing, and upper and lower case differ: /media/SDA1 takes only
    // 16 and leaves 1, 2 and 15.
    struct Case {
        const char* dir;
        std::set<uint32_t> gone;
    } cases[] = {
        {"/media/sda1", {1, 2, 15}},
        {"/media/sda1/", {1, 2, 15}},
        {"/media/50%_off", {6}},
        {"/media/a_b", {9}},
        {"/media/Bob's", {11}},
        {"/media/back\\slash", {13}},
        {"/media/SDA1", {16}},
        {"/media/%", {}},
        {"/nothing", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dir);
        // The same ids are stored again for each directory, so the tables must be empty first.
        ASSERT_EQ(sqlite3_exec(db(), "delete from upnp_object; delete from item; delete from file_info",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        std::set<uint32_t> want;
        for (const auto& f : files) {
            ASSERT_EQ(store(2, file_item(10000 + f.id, "t", f.path)), 0);
            if (!c.gone.count(f.id)) want.insert(10000 + f.id);
        }
        // The result is 0 even when nothing matched, as for /nothing, so it cannot serve as a
        // count.
        EXPECT_EQ(metaDB_deleteMediaItemWithPathPrefix(ctx_, c.dir), 0);
        EXPECT_EQ(stored_ids(), want);
    }
}

TEST_F(MetaDbDelete, ReferencedItemsGoWithTheirReferrer) {
    // No insert writes a reference; a host-made one is still followed.
    ASSERT_EQ(store(2, file_item(10000, "a", "/m/a.ts")), 0);
    ASSERT_EQ(store(2, file_item(10001, "b", "/other/b.ts")), 0);
    ASSERT_EQ(store(2, file_item(10002, "c", "/m/c.ts")), 0);
    ASSERT_EQ(store(2, file_item(10003, "d", "/other/d.ts")), 0);
    // Two pairs, 10000 to 10001 and 10002 to 10003. Each target lies under /other, so neither
    // directory nor path can explain its deletion.
    ASSERT_EQ(sqlite3_exec(db(), "update upnp_object set ref_item_id = 10001 where item_id = 10000;"
                                 "update upnp_object set ref_item_id = 10003 where item_id = 10002",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    // Only the id is filled in; the reference is read from the database, not from this object.
    cds_object probe{};
    probe.id = 10000;
    cds_object* ref = metaDB_getRefItem(ctx_, &probe);
    ASSERT_NE(ref, nullptr);
    EXPECT_EQ(ref->id, 10001u);
    free_item(ref);
    EXPECT_EQ(metaDB_deleteMediaItem(ctx_, 10002), 2);
    EXPECT_EQ(rows_of(10003), 0);
    // The directory covers only 10000 by now. Item 10001 goes because 10000 refers to it, which
    // leaves nothing.
    EXPECT_EQ(metaDB_deleteMediaItemWithPathPrefix(ctx_, "/m"), 0);
    EXPECT_TRUE(stored_ids().empty());
}

TEST_F(MetaDbDelete, CleanUpAtStartRemovesOldAndCurrentDirectories) {
    // The system row stands for the directories of the last run. One is an SQL NULL, which must
    // not upset the clean-up.
    ASSERT_EQ(sqlite3_exec(db(), "update system set mediaDir='/old', extMediaDir=NULL, recordDir='/rec'",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    const char* paths[] = {"/old/a.ts", "/rec/b.ts", "/mnt/usb/c.ts", "/media/d.ts", "/keep/e.ts",
                           "/older/f.ts"};
    for (uint32_t i = 0; i < 6; ++i) ASSERT_EQ(store(2, file_item(10000 + i, "t", paths[i])), 0);
    DmsOpenSettings s{};
    strcpy(s.mediaDir, "/media");
    strcpy(s.extMediaDir, "/mnt/usb");
    // /old and /rec come from the stored row, /media and /mnt/usb from the new settings. /older
    // only begins like /old and stays, as does /keep.
    metaDB_remove_missed_files(&s, ctx_);
    EXPECT_EQ(stored_ids(), (std::set<uint32_t>{10004, 10005}));
    // The new settings are saved after the clean-up; the other way round the old directories would
    // be lost before their items were removed. The zero-filled recordDir is stored as an empty
    // text.
    EXPECT_EQ(metaDB_updateSystemSetting(db(), &s), 0);
    EXPECT_EQ(scalar("select count(*) from system where mediaDir = '/media' and recordDir = ''"), 1);
}

TEST_F(MetaDbDelete, HlsResourcesOfAUrl) {
    cds_object* orig = file_item(10000, "movie", "/m/movie.ts");
    // Copied now, because store releases the item.
    std::string url = orig->file_info.url;
    ASSERT_EQ(store(2, orig), 0);
    const char* titles[] = {"movie 1080p", "movie 720p", "movie 480p"};
    for (uint32_t i = 0; i < 3; ++i) {
        // The ids run against the order of insertion: 1080p gets 10003, 720p gets 10002 and 480p
        // gets 10001. An index that followed insertion would give other titles below.
        ASSERT_EQ(store((uint32_t)-1, file_item(10003 - i, titles[i], "/x/res.ts")), 0);
        ASSERT_EQ(sqlite3_exec(db(),
                               ("insert into media_res (media_id, res_media_id) values (10000, " +
                                std::to_string(10003 - i) + ")")
                                   .c_str(),
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
    }
    EXPECT_EQ(metaDB_getHlsResCount(db(), url.c_str()), 3u);
    // A URL held by a channel and a file names the channel.
    auto* channel = (cds_object*)calloc(1, sizeof(cds_object));
    // The channel comes from calloc because store ends by freeing it.
    channel->id = 70001;
    channel->dlna_info.itemType = DMS_ITEM_CHANNEL;
    snprintf(channel->channel_info.url, sizeof channel->channel_info.url, "%s", url.c_str());
    ASSERT_EQ(store(67, channel), 0);
    EXPECT_EQ(metaDB_getItemIdByUrl(db(), url.c_str()), 70001u);
    // The result is again the container, 67. With the channel gone, the URL leads back to the
    // file.
    EXPECT_EQ(metaDB_deleteMediaItem(ctx_, 70001), 67);
    EXPECT_EQ(metaDB_getItemIdByUrl(db(), url.c_str()), 10000u);
    EXPECT_EQ(metaDB_getHlsResCount(db(), "http://nowhere/x"), 0u);
    char title[64] = "untouched";
    EXPECT_EQ(metaDB_getHlsResTitleFromOrigUrl(db(), url.c_str(), 1, title, sizeof title), 1);
    EXPECT_STREQ(title, "movie 720p");  // second-smallest id is 10002
    // "movie 480p" has 10 characters and would not fit with its closing zero; 8 of them are kept.
    char small[10];
    EXPECT_EQ(metaDB_getHlsResTitleFromOrigUrl(db(), url.c_str(), 0, small, sizeof small), 1);
    EXPECT_STREQ(small, "movie 48");  // at most size - 2 characters
    strcpy(title, "untouched");
    // Three resources have the indexes 0 to 2, so 3 answers 0 and leaves the buffer as it was.
    EXPECT_EQ(metaDB_getHlsResTitleFromOrigUrl(db(), url.c_str(), 3, title, sizeof title), 0);
    EXPECT_STREQ(title, "untouched");
}

TEST_F(MetaDbDelete, HostLookupsOfArtworkAndRecordingParts) {
    ASSERT_EQ(sqlite3_exec(db(),
                           "insert into media (fullpath, albumart_fullpath) values ('/m/a.mp3', '/art/it''s.jpg');"
                           "insert into srs_parts values (7, 'title', NULL, 'News');"
                           "insert into srs_parts values (7, 'channel', 'p', '5');",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    // The quote is doubled only in the SQL literals; the call gets the plain path. It sets the
    // icon URL as well, although the row has only an album art path.
    metaDB_updateAlbumart_uri(db(), "/art/it's.jpg", "http://h/art/it's.jpg");
    EXPECT_EQ(scalar("select count(*) from media where albumart_uri = 'http://h/art/it''s.jpg' and "
                     "icon_uri = albumart_uri"),
              1);
    // The parts form a linked list in the order of insertion, and an SQL NULL becomes a null
    // pointer.
    srs_part* parts = metaDB_get_rs_parts(db(), 7);
    ASSERT_NE(parts, nullptr);
    EXPECT_STREQ(parts->tag, "title");
    EXPECT_EQ(parts->prop, nullptr);
    EXPECT_STREQ(parts->value, "News");
    ASSERT_NE(parts->next, nullptr);
    EXPECT_STREQ(parts->next->prop, "p");
    EXPECT_EQ(parts->next->next, nullptr);
    while (parts) {
        // The link is read before its node is freed. The caller owns each node and its three
        // texts; freeing the null prop of the first node does nothing.
        srs_part* next = parts->next;
        free(parts->tag);
        free(parts->prop);
        free(parts->value);
        free(parts);
        parts = next;
    }
    EXPECT_EQ(metaDB_get_rs_parts(db(), 8), nullptr);
}
