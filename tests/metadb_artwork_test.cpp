// Media rows and artwork links on a real database file: registration and
// links (album art, icon, second resources), MP3 rows, URLs applied to an
// item, changed marks, the artwork and multi-resource configuration files
// (line grammar, limits, bad input) and the automatic poster matching.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "metadb_fixture.h"
#include "metadb_media.h"

namespace {

using metadbtest::file_item;
using metadbtest::free_item;

// Drives the artwork and media functions of the database API and checks their effect by reading
// the tables back with plain SQL. A picture or second resource is registered first, a media path
// is then linked to it, and a URL given to the artwork reaches the linked rows and from there an
// item with the same path. The configuration tests write a file into the temporary folder, point
// the reader at it and count linked and marked rows. The poster test stores videos and photos as
// items and lets the matching make the links.
class Artwork : public metadbtest::MetaDbTest {
protected:
    // The condition is pasted into the statement as it is, so a path with a quote would have to be
    // escaped by the caller.
    long long rows(const std::string& where) { return scalar("select count(*) from media where " + where); }
    std::string text(const std::string& sql) {
        sqlite3_stmt* st = nullptr;
        std::string v = "<none>";
        if (sqlite3_prepare_v2(db(), sql.c_str(), -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0))
            v = (const char*)sqlite3_column_text(st, 0);
        // Finalizing a null statement does nothing, so a failed prepare needs no branch of its
        // own.
        sqlite3_finalize(st);
        return v;
    }
    // Creates a real file, since the artwork configuration cases expect a line to fail when its
    // picture or video is not on disk.
    std::string file(const std::string& name) {
        std::string p = dir_.file(name);
        dmstest::write_file(p, "x");
        return p;
    }
};

TEST_F(Artwork, RegistryAndLinks) {
    EXPECT_EQ(artworkDB_addArt(db(), "/art/a.jpg"), 0);
    // Registering a known path again succeeds too and adds no row, as the count of 1 shows.
    EXPECT_EQ(artworkDB_addArt(db(), "/art/a.jpg"), 0);
    EXPECT_EQ(scalar("select count(*) from artwork"), 1);
    // A new artwork has the word NULL as its URL, not an SQL NULL; code that tests for a missing
    // URL has to compare the text.
    EXPECT_EQ(text("select upnp_uri from artwork"), "NULL");
    EXPECT_GT(metaDB_isArt(db(), "/art/a.jpg"), 0);
    EXPECT_EQ(metaDB_isArt(db(), "/art/b.jpg"), 0);

    // Unknown artwork: nothing linked, 1.
    EXPECT_EQ(artworkDB_addMediaArt(db(), "/m/v.mp4", "/art/b.jpg"), 1);
    EXPECT_EQ(scalar("select count(*) from media"), 0);
    EXPECT_EQ(artworkDB_addMediaArt(db(), "/m/v.mp4", "/art/a.jpg"), 0);
    // The same link again answers 1, the same value as unknown artwork, so 1 means that no new
    // link was made and does not tell why.
    EXPECT_EQ(artworkDB_addMediaArt(db(), "/m/v.mp4", "/art/a.jpg"), 1);
    EXPECT_EQ(rows("fullpath = '/m/v.mp4'"), 1);
    // Another picture replaces the link.
    artworkDB_addArt(db(), "/art/b.jpg");
    EXPECT_EQ(artworkDB_addMediaArt(db(), "/m/v.mp4", "/art/b.jpg"), 0);
    EXPECT_EQ(text("select albumart_fullpath from media where fullpath = '/m/v.mp4'"), "/art/b.jpg");

    // An icon of the same artwork still writes its path and answers 1.
    EXPECT_EQ(artworkDB_addMediaIcon(db(), "/m/v.mp4", "/art/b.jpg"), 1);
    EXPECT_EQ(text("select icon_fullpath from media where fullpath = '/m/v.mp4'"), "/art/b.jpg");
    EXPECT_EQ(metaDB_hasArtworkUri(db(), "/m/v.mp4"), 0);  // albumart_uri is the text NULL
    // The row is found by the picture's path, not by the video's; the video gets a URL because it
    // is linked to that picture.
    metaDB_modifyMediaArtworkUri(db(), "/art/b.jpg", "http://h/b.jpg");
    EXPECT_EQ(metaDB_hasArtworkUri(db(), "/m/v.mp4"), 1);
}

TEST_F(Artwork, SecondResourcesKeepARowEach) {
    for (const char* r : {"/x/Movie.720p.mp4", "/x/Movie.480p.mp4"}) {
        // Second resources are registered in the same table as pictures, and the link needs that
        // registration first.
        artworkDB_addArt(db(), r);
        EXPECT_EQ(artworkDB_addMediaMultiRes(db(), "/m/Movie.mp4", r), 0);
    }
    // A repeated pair answers 1 and adds nothing: the movie keeps two rows, one for each resource.
    EXPECT_EQ(artworkDB_addMediaMultiRes(db(), "/m/Movie.mp4", "/x/Movie.480p.mp4"), 1);
    EXPECT_EQ(rows("fullpath = '/m/Movie.mp4' and res1_id != 0"), 2);
    metaDB_updateArtworkUri(db(), "/x/Movie.720p.mp4", "http://h/720");
    metaDB_updateArtworkUri(db(), "/x/Movie.480p.mp4", "http://h/480");
    std::vector<std::string> urls;
    // The lambda captures nothing, so it converts to a plain function pointer; the vector travels
    // through the void pointer instead.
    metaDB_forEachMultiResUri(db(), "/m/Movie.mp4",
                              [](const char* u, void* a) { static_cast<std::vector<std::string>*>(a)->push_back(u); },
                              &urls);
    // The URLs come in the order of linking. Sorted by text, 480 would stand before 720.
    EXPECT_EQ(urls, (std::vector<std::string>{"http://h/720", "http://h/480"}));
    char* res = metaDB_getMovieInfo(db(), "/m/Movie.mp4", "res");
    ASSERT_NE(res, nullptr);
    // Searching backwards from position 0 makes this a prefix test. Either of the two URLs would
    // pass, as the movie has a row for each.
    EXPECT_EQ(std::string(res).rfind("http://h/", 0), 0u);
    // The returned text is on the heap and belongs to the caller.
    free(res);
    // Linking gave these rows no title, and the answer is then a null pointer, which a caller has
    // to test for.
    EXPECT_EQ(metaDB_getMovieInfo(db(), "/m/Movie.mp4", "dc:title"), nullptr);
}

TEST_F(Artwork, Mp3RowsAndLinksShareThePath) {
    // The null artist is stored as the text NULL, and the quotes in the album title must come
    // through the insert unchanged.
    metaDB_addMp3Media(db(), "/m/s.mp3", "object.item.audioItem.musicTrack", "http://h/1", nullptr,
                       "Rock'n'Roll", "Rock", nullptr, "3");
    EXPECT_EQ(text("select artist from media"), "NULL");
    EXPECT_EQ(text("select album_title from media"), "Rock'n'Roll");
    // For a path that has a row, only the URL and the class text change: the artist "A" is dropped
    // and the old value stays.
    metaDB_addMp3Media(db(), "/m/s.mp3", "c2", "http://h/2", "A", "B", "C", "D", "E");
    EXPECT_EQ(rows("fullpath = '/m/s.mp3'"), 1);
    // In SQL a join with a NULL operand is NULL as a whole, so this text also proves that none of
    // the three columns is an SQL NULL.
    EXPECT_EQ(text("select artist || upnp_uri || upnp_mime from media"), "NULLhttp://h/2c2");
    // Linking album art adds a row; both rows carry the link.
    artworkDB_addArt(db(), "/art/c.jpg");
    EXPECT_EQ(artworkDB_addMediaArt(db(), "/m/s.mp3", "/art/c.jpg"), 0);
    EXPECT_EQ(rows("fullpath = '/m/s.mp3' and albumart_fullpath = '/art/c.jpg'"), 2);
    // URL updates change no row of a path without one.
    metaDB_updateMediaUri(db(), "/m/none.mp4", "http://h/x");
    // In spite of its name this adds no row for an unknown path: the count below is still 2, and
    // both rows belong to /m/s.mp3.
    metaDB_addImageMedia(db(), "/m/none.jpg", "object.item.imageItem.photo", "http://h/y");
    EXPECT_EQ(scalar("select count(*) from media"), 2);
}

TEST_F(Artwork, ItemTakesTheLinkedUrls) {
    // The item and its media rows have no common key but the path, so the links below must use
    // exactly this one.
    ASSERT_EQ(store(2, file_item(10000, "v.mp4", "/m/v.mp4")), 0);
    artworkDB_addArt(db(), "/art/a.jpg");
    artworkDB_addArt(db(), "/x/v.720p.mp4");
    artworkDB_addMediaMultiRes(db(), "/m/v.mp4", "/x/v.720p.mp4");
    artworkDB_addMediaArt(db(), "/m/v.mp4", "/art/a.jpg");
    cds_object* item = metaDB_getItemById(ctx_, 10000);
    ASSERT_NE(item, nullptr);
    metaDB_updateItemMovieInfo(db(), item, 0);
    EXPECT_EQ(item->album_art, nullptr);  // no URL yet: the picture is not scanned
    // The URLs are set after linking and still reach the item, so pictures may be linked before
    // they are scanned.
    metaDB_updateArtworkUri(db(), "/art/a.jpg", "http://h/a");
    metaDB_updateArtworkUri(db(), "/x/v.720p.mp4", "http://h/r");
    metaDB_updateItemMovieInfo(db(), item, 1);
    ASSERT_NE(item->album_art, nullptr);
    EXPECT_STREQ(item->album_art, "http://h/a");
    ASSERT_NE(item->res1, nullptr);
    EXPECT_STREQ(item->res1, "http://h/r");
    free_item(item);

    // Changed marks: set, seen by the lookup, cleared.
    EXPECT_EQ(localMeta_scan(db()), 0);
    // The call names the picture, but the mark lands on the media linked to it, which is why the
    // lookup below finds the video.
    metaDB_markArtworkUsersChanged(db(), "/art/a.jpg");
    EXPECT_EQ(localMeta_scan(db()), 1);
    item = metaDB_getItemMetaChanged(ctx_);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->id, 10000u);
    free_item(item);
    // Marks are cleared by media path. Without this step the same item would be found as changed
    // again.
    metaDB_itemInfoIsUpdated(db(), "/m/v.mp4");
    EXPECT_EQ(localMeta_scan(db()), 0);
    // Clearing the mark leaves the media rows in place, so the video still has its information.
    EXPECT_EQ(metaDB_HasMovieInfo(db(), "/m/v.mp4"), 1);
    EXPECT_EQ(metaDB_HasMovieInfo(db(), "/m/w.mp4"), 0);
}

TEST_F(Artwork, FlaggedMediaWithoutItemHidesNoOther) {
    ASSERT_EQ(store(2, file_item(10000, "v.mp4", "/m/v.mp4")), 0);
    // This path has no stored item and is marked first on purpose. A lookup that took the first
    // marked row and gave up would return null and never reach the video marked after it.
    metaDB_addMp3Media(db(), "/m/not-scanned.mp3", "c", "u", 0, 0, 0, 0, 0);
    metaDB_itemInfoIsChanged(db(), "/m/not-scanned.mp3");
    metaDB_addMp3Media(db(), "/m/v.mp4", "c", "u", 0, 0, 0, 0, 0);
    metaDB_itemInfoIsChanged(db(), "/m/v.mp4");
    cds_object* item = metaDB_getItemMetaChanged(ctx_);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->id, 10000u);
    free_item(item);
}

TEST_F(Artwork, DatabaseErrorsNeitherHideMediaNorPause) {
    // With the tables gone, statements on them fail with a lasting error, not with a lock that
    // waiting could clear.
    ASSERT_EQ(sqlite3_exec(db(), "drop table artwork; drop table media;", nullptr, nullptr, nullptr), SQLITE_OK);
    // The limit of 500 ms covers both lookups together and is exceeded if they sleep and retry on
    // such an error.
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(metaDB_isArt(db(), "/m/v.mp4"), 0);  // failure is "not artwork"
    EXPECT_EQ(metaDB_HasMovieInfo(db(), "/m/v.mp4"), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
    // A lookup may turn an error into 0, but a write has to report it.
    EXPECT_NE(artworkDB_addArt(db(), "/a.jpg"), 0);
}

// ---- configuration files ----

class ArtworkConf : public Artwork {
protected:
    // The paths are set without a database handle and so outlive the test's own database; they are
    // put back so that later tests do not read from this test's temporary folder.
    void TearDown() override {
        metaDB_setArtworkConfPaths("/var/artwork.conf", "/var/multires.conf");
        Artwork::TearDown();
    }
    int read_artwork(const std::string& content) {
        std::string conf = dir_.file("artwork.conf");
        // The unnamed stream is destroyed at the end of the statement, which writes and closes the
        // file before it is read. Binary mode keeps CR LF and odd bytes as given.
        std::ofstream(conf, std::ios::binary) << content;
        metaDB_setArtworkConfPaths(conf.c_str(), nullptr);
        return artworkDB_config(db());
    }
    // A row with an SQL NULL as artwork_id is not counted either, because a comparison with NULL
    // is not true.
    long long linked(const std::string& media) {
        return rows("fullpath = '" + media + "' and artwork_id != 0");
    }
    long long marked(const std::string& media) { return rows("fullpath = '" + media + "' and updated = 1"); }
};

TEST_F(ArtworkConf, DefaultsAndMissingFile) {
    metaDB_setArtworkConfPaths("/var/artwork.conf", "/var/multires.conf");
    EXPECT_STREQ(metaDB_artworkConfPath(), "/var/artwork.conf");
    EXPECT_STREQ(metaDB_multiresConfPath(), "/var/multires.conf");
    metaDB_setArtworkConfPaths(dir_.file("none.conf").c_str(), dir_.file("none2.conf").c_str());
    // Neither file was created, and both readers answer 1 for that.
    EXPECT_EQ(artworkDB_config(db()), 1);
    EXPECT_EQ(MultiResDB_config(db()), 1);
}

TEST_F(ArtworkConf, LineCases) {
    std::string pic = file("pic.jpg"), v1 = file("v1.mp4"), v2 = file("v2.mp4");
    std::string gone = dir_.file("gone.mp4");
    // The counts are the rows expected for each video after reading the text. In the first case
    // both videos are linked (1, 1) but only the second is marked (0, 1).
    struct Case {
        const char* name;
        // A std::string, since the text of a case may hold zero bytes; the binary case passes its
        // length for that reason.
        std::string text;
        int result;
        long long v1_linked, v2_linked, v1_marked, v2_marked;
    } cases[] = {
        {"two videos, only the last marked", pic + "=" + v1 + ":" + v2 + "\n", 0, 1, 1, 0, 1},
        {"first video missing stops", pic + "=" + gone + ":" + v2 + "\n", 1, 0, 0, 0, 0},
        {"last line without line end ignored", pic + "=" + v1, 0, 0, 0, 0, 0},
        {"CR LF as LF", pic + "=" + v1 + "\r\n" + pic + "=" + v2 + "\r\n", 0, 1, 1, 1, 1},
        {"line without = ignored", pic + v1 + "\n", 0, 0, 0, 0, 0},
        {"missing picture stops", dir_.file("nopic.jpg") + "=" + v1 + "\n", 1, 0, 0, 0, 0},
        {"600-character path refused, next line read",
         pic + "=" + std::string(600, 'a') + "\n" + pic + "=" + v2 + "\n", 1, 0, 1, 0, 1},
        {"binary junk", std::string("\x01\xff\0=\x02:", 7) + "\n" + pic + "=" + v1 + "\n", 1, 1, 0, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both tables are emptied, so rows from the case before cannot make up for a link that
        // this one failed to write.
        ASSERT_EQ(sqlite3_exec(db(), "delete from media; delete from artwork;", nullptr, nullptr, nullptr), SQLITE_OK);
        // A result of 1 does not mean that nothing was written: after the 600-character path the
        // next line is still read, and v2 is linked and marked.
        EXPECT_EQ(read_artwork(c.text), c.result);
        EXPECT_EQ(linked(v1), c.v1_linked);
        EXPECT_EQ(linked(v2), c.v2_linked);
        EXPECT_EQ(marked(v1), c.v1_marked);
        EXPECT_EQ(marked(v2), c.v2_marked);
    }
    // A line ending in ":" links the picture to an empty media path.
    ASSERT_EQ(sqlite3_exec(db(), "delete from media;", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_EQ(read_artwork(pic + "=" + v1 + ":\n"), 0);
    EXPECT_EQ(linked(""), 1);
    // The picture is registered before the failing media; a path keeps an '=' after the first.
    EXPECT_EQ(scalar("select count(*) from artwork where fullpath = '" + pic + "'"), 1);
}

TEST_F(ArtworkConf, MultiResLinksWithoutTestsOrMarks) {
    std::string conf = dir_.file("multires.conf");
    // The resource stands before the "=" and its movies after it. None of these files exists and
    // the result is still 0, unlike with the artwork file. Movie.mp4 is named on both lines and
    // gets two rows, Other.mp4 gets one.
    std::ofstream(conf) << "/x/Movie.720p.mp4=/m/Movie.mp4\n/x/Movie.480p.mp4=/m/Movie.mp4:/m/Other.mp4\n";
    metaDB_setArtworkConfPaths(nullptr, conf.c_str());
    EXPECT_EQ(MultiResDB_config(db()), 0);
    EXPECT_EQ(rows("fullpath = '/m/Movie.mp4' and res1_id != 0"), 2);
    EXPECT_EQ(rows("fullpath = '/m/Other.mp4' and res1_fullpath = '/x/Movie.480p.mp4'"), 1);
    EXPECT_EQ(rows("updated = 1"), 0);
}

// ---- poster matching ----

cds_object* photo(uint32_t id, const std::string& title, const std::string& path) {
    cds_object* o = file_item(id, title, path);
    // Only the class text is changed; the media type, protocol and other fields keep the video
    // values from file_item.
    strcpy(o->mime_class, "object.item.imageItem.photo");
    return o;
}

TEST_F(ArtworkConf, PostersMatchByTitlePrefixUnderTheArtFolder) {
    ASSERT_EQ(store(2, file_item(10000, "Holiday.2012.mkv", "/m/Holiday.2012.mkv")), 0);
    ASSERT_EQ(store(2, file_item(10001, "Other.mp4", "/m/Other.mp4")), 0);
    cds_object* has_art = file_item(10002, "Holiday.2012.avi", "/m/Holiday.2012.avi");
    // This video has the same base name as the matching poster, but its own album art must keep it
    // out of the matching.
    metadbtest::set_text(&has_art->album_art, "http://h/own");
    ASSERT_EQ(store(2, has_art), 0);
    // Of the three photos, this one differs in the case of its first letter, the next lies outside
    // the art folder, and only 10005 fits in both. The wrong ones are stored first, so a looser
    // rule would pick one of them.
    ASSERT_EQ(store(3, photo(10003, "holiday.2012 poster", "/art/h1.jpg")), 0);
    ASSERT_EQ(store(3, photo(10004, "Holiday.2012 poster", "/pics/h2.jpg")), 0);
    ASSERT_EQ(store(3, photo(10005, "Holiday.2012 poster", "/art/h3.jpg")), 0);
    // The result is the number of videos that got a poster. "Holiday.2012.mkv" without its
    // extension begins the title of 10005; "Other" begins none.
    EXPECT_EQ(metaDB_autoVideoArtworks(db(), "/art"), 1);
    EXPECT_EQ(text("select albumart_fullpath from media where fullpath = '/m/Holiday.2012.mkv'"), "/art/h3.jpg");
    EXPECT_EQ(marked("/m/Holiday.2012.mkv"), 1);
    EXPECT_EQ(rows("fullpath = '/m/Other.mp4'"), 0);
    EXPECT_EQ(rows("fullpath = '/m/Holiday.2012.avi'"), 0);
    // The artwork takes its URL from the stored photo item, whose builder puts the id and the
    // title into it.
    EXPECT_EQ(text("select upnp_uri from artwork where fullpath = '/art/h3.jpg'"),
              "http://127.0.0.1:9000/cds/ContentDir/10005_Holiday.2012 poster");
    metaDB_imageIcon_generator(db(), dir_.path().c_str(), nullptr);  // walks, changes nothing
    metaDB_imageIcon_generator(db(), "/nonexistent-dir", nullptr);
}

}  // namespace
