// The per-file decisions of a directory walk: the extension filter, the
// file-count limit, files without a container, artwork, bad and hostile
// files, and the walk on probe workers giving the same tree as a plain walk.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <string>

#include "dirdbase_scancb_internal.h"
#include "dirdbase_enrich.h"
#include "unbuilt.h"
#include <sqlite3.h>
#include "scan_support.h"

using dmstest::fixture;
using scantest::copy_file;
using scantest::put_file;

namespace {

// Replaces the global extension filter that the walk reads. An empty list leaves every row blank,
// which is how TearDown takes the filter away again.
void set_filter(std::initializer_list<const char*> exts)
{
    // Clearing the whole table first matters when the new list is shorter than the last one, since
    // old rows would otherwise go on admitting files.
    memset(fileExtension, 0, sizeof fileExtension);
    int row = 0;
    for (const char* e : exts) snprintf(fileExtension[row++], DIRDB_EXT_LEN, "%s", e);
}

// Gives each test its own media folder and server. The filter, the file limit and the worker count
// are globals that outlive a test, so TearDown puts them back even after a failed one.
struct Walk : ::testing::Test {
    void SetUp() override { ASSERT_TRUE(s.open()); }
    void TearDown() override
    {
        s.close();
        set_filter({});
        max_media_files = 2000;
        dms_scan_set_workers(0);
    }
    // The name is relative to the media folder, with subfolders written as "bad/text.mp4".
    bool has(const std::string& name)
    {
        cds_object item;
        return s.find(s.media + "/" + name, &item);
    }
    // Must stay declared before the server, which is built from it and, as the later member, is
    // destroyed first.
    dmstest::TempDir dir;
    scantest::Server s{dir};
};

TEST_F(Walk, ExtensionFilterAdmitsListedExtensionsInAnyCase)
{
    set_filter({"mp3", "avi"});
    copy_file(fixture("mp3_id3v23.mp3"), s.media + "/Song.MP3");
    copy_file(fixture("h264_aac.mkv"), s.media + "/clip.mkv");
    // Holds real MP3 data, so only its name can keep it out. The filter goes by the extension and
    // not by the content.
    copy_file(fixture("mp3_id3v23.mp3"), s.media + "/movie.nav");
    copy_file(fixture("mp3_id3v23.mp3"), s.media + "/README");
    s.rescan(s.media);
    EXPECT_TRUE(has("Song.MP3"));
    EXPECT_FALSE(has("clip.mkv"));
    EXPECT_FALSE(has("movie.nav"));
    EXPECT_FALSE(has("README"));  // goes on to item building, which needs an extension
    EXPECT_EQ(s.count(ALL_MUSIC_CONTAINER_ID), 1u);
}

TEST_F(Walk, FileCountLimitHoldsPerRescan)
{
    max_media_files = 2;
    // With the server's own setting at 0, the global limit of 2 is the one that the counts below
    // show in force.
    s.settings.max_media_files = 0;
    for (int i = 0; i < 5; ++i) copy_file(fixture("mp3_id3v24.mp3"), s.media + "/s" + std::to_string(i) + ".mp3");
    s.rescan(s.media);
    EXPECT_EQ(s.count(ALL_MUSIC_CONTAINER_ID), 2u);
    EXPECT_EQ(scanned_file_count, 2);
    EXPECT_EQ(scan_limit_reached, 1);
    s.rescan(s.media);  // counts again from zero
    // Still two. A file counter carried over from the first rescan would already stand at the
    // limit.
    EXPECT_EQ(s.count(ALL_MUSIC_CONTAINER_ID), 2u);
}

TEST_F(Walk, FilesWithoutAContainerAreSkippedWithoutPause)
{
    // Five skipped files make a pause visible: one second spent on each would already break the
    // limit of three seconds below.
    for (int i = 0; i < 5; ++i) put_file(s.media + "/sub" + std::to_string(i) + ".srt", "1\n00:00:01,000 --> 00:00:02,000\nhi\n");
    copy_file(fixture("mp3_id3v23.mp3"), s.media + "/a.mp3");
    auto t0 = std::chrono::steady_clock::now();
    s.rescan(s.media);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
    EXPECT_FALSE(has("sub0.srt"));
    EXPECT_TRUE(has("a.mp3"));
}

TEST_F(Walk, BadAndHostileFilesGiveAnItemOrASkipAndTheWalkGoesOn)
{
    copy_file(fixture("empty.mp4"), s.media + "/bad/empty.mp4");
    copy_file(fixture("text.mp4"), s.media + "/bad/text.mp4");
    copy_file(fixture("truncated.mp4"), s.media + "/bad/truncated.mp4");
    put_file(s.media + "/bad/zero.jpg", "");
    put_file(s.media + "/bad/garbage.png", "not a png at all");
    // A TS packet run declaring a huge size, and an MP3 of random bytes.
    std::string junk(4096, '\0');
    // A fixed formula, so each run sees the same bytes. The values go through all 256 and repeat;
    // 0xFF is always followed by 0x82, so the eleven set bits that start an MPEG audio frame never
    // occur.
    for (size_t i = 0; i < junk.size(); ++i) junk[i] = (char)(i * 131 + 7);
    put_file(s.media + "/bad/junk.mp3", junk);
    // Three whole 188-byte packets, 564 bytes: enough to look like a transport stream but cut off
    // long before its end.
    std::string ts = dmstest::read_file(fixture("h264_aac.ts")).substr(0, 188 * 3);
    put_file(s.media + "/bad/short.ts", ts);
    // Opening a pipe for reading blocks until a writer comes, and none ever does here. The walk
    // must pass it over by its file type, or the rescan would hang.
    mkfifo((s.media + "/bad/pipe.mp3").c_str(), 0600);
    copy_file(fixture("mp3_id3v23.mp3"), s.media + "/zz_last.mp3");
    auto t0 = std::chrono::steady_clock::now();
    s.rescan(s.media);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
    EXPECT_TRUE(has("zz_last.mp3"));
    EXPECT_TRUE(has("bad/text.mp4"));     // class from the extension
    EXPECT_TRUE(has("bad/short.ts"));
    EXPECT_FALSE(has("bad/pipe.mp3"));
    cds_object item;
    // Both outcomes are allowed for junk data, an item or a skip. If there is an item, its class
    // must be the one for the extension.
    if (s.find(s.media + "/bad/junk.mp3", &item)) {
        EXPECT_STREQ(item.mime_class, "object.item.audioItem.musicTrack");
    }
}

TEST_F(Walk, FileRemovedBeforeItsProbeIsSkipped)
{
    // The walk saw it, then it went away: the failed probe must not turn
    // into an item guessed from the extension.
    std::string path = s.media + "/gone.mp4";
    // Nothing is ever created at this path; the size is what the walk would have noted earlier. An
    // existing file that cannot be probed, such as text.mp4 above, does become an item, so the two
    // kinds of failure must stay apart.
    ScanFileInfo info{"gone.mp4", path.c_str(), 12345};
    EXPECT_EQ(dirdb_scan_build(s.ctx, &info, nullptr), nullptr);
}

TEST_F(Walk, ArtworkIsStoredUncounted)
{
    std::string art = s.media + "/art";
    // The artwork folder lies inside the media folder, so one walk meets both pictures and only
    // this path tells them apart. Both can be found, but the photo container counts just one.
    albumart_path = strdup(art.c_str());
    copy_file(fixture("jpeg_160x120.jpg"), art + "/cover.jpg");
    copy_file(fixture("jpeg_640x480.jpg"), s.media + "/photo.jpg");
    s.rescan(s.media);
    EXPECT_TRUE(has("art/cover.jpg"));
    EXPECT_TRUE(has("photo.jpg"));
    EXPECT_EQ(s.count(PHOTO_CONTAINER_ID), 1u);
}

// Ids of the items under the media folder after a rescan, by path.
std::map<std::string, uint32_t> ids_after_scan(int workers, int files)
{
    // A new folder and server for each call, so that both runs number their items from the same
    // start.
    dmstest::TempDir dir;
    scantest::Server s(dir);
    const char* seeds[] = {"mp3_id3v23.mp3", "h264_aac.ts", "jpeg_640x480.jpg", "text.mp4"};
    for (int i = 0; i < files; ++i) {
        std::string seed = seeds[i % 4];
        // File 5, for example, is the second seed in folder d2: "/d2/f5.ts". Neighbouring files
        // differ in kind, so their probes may finish out of order when several workers run.
        copy_file(fixture(seed), s.media + "/d" + std::to_string(i % 3) + "/f" + std::to_string(i) + seed.substr(seed.find('.')));
    }
    dms_scan_set_workers(workers);
    std::map<std::string, uint32_t> ids;
    // An empty map makes the size check in the caller fail, since ASSERT cannot be used in a
    // function that returns a value.
    if (!s.open()) return ids;
    s.rescan(s.media);
    for (int i = 0; i < files; ++i) {
        std::string seed = seeds[i % 4];
        // The relative path is the key because each run has a different temporary folder.
        std::string rel = "/d" + std::to_string(i % 3) + "/f" + std::to_string(i) + seed.substr(seed.find('.'));
        cds_object item;
        if (s.find(s.media + rel, &item)) ids[rel] = item.id;
    }
    return ids;
}

TEST(WalkOrder, ProbeWorkersInsertInWalkOrder)
{
    auto serial = ids_after_scan(1, 40);
    auto pooled = ids_after_scan(4, 40);
    // Reset before the first ASSERT, which could leave the test early and pass the worker count on
    // to later tests.
    dms_scan_set_workers(0);
    ASSERT_EQ(serial.size(), 40u);
    EXPECT_EQ(serial, pooled);
    std::set<uint32_t> unique;
    for (auto& [path, id] : pooled) unique.insert(id);
    EXPECT_EQ(unique.size(), 40u);
    EXPECT_EQ(*unique.begin(), FIRST_ITEM_OBJECT_ID);
    // Forty different ids, the lowest being the first and the highest 39 above it, leave no gap
    // and no duplicate.
    EXPECT_EQ(*unique.rbegin(), FIRST_ITEM_OBJECT_ID + 39);
}

TEST(PostScanRefresh, EndsInBothModes)
{
    // The second argument of the server switches the SQL database on or off, and the refresh has
    // to finish either way.
    for (bool sql : {true, false}) {
        dmstest::TempDir dir;
        scantest::Server s(dir, sql);
        ASSERT_TRUE(s.open());
        copy_file(fixture("mp3_id3v23.mp3"), s.media + "/a.mp3");
        s.rescan(s.media);
        PostScan(s.ctx);
        uint8_t done = 0;
        populatePlaylistObject(s.ctx, &done);
        EXPECT_EQ(done, 1);
        EXPECT_NE(get_container(s.ctx->DirRoot, PLAYLIST_CONTAINER_ID), nullptr);
        // Called again with done still at 1, when the playlist container already exists; it must
        // return without trouble.
        populatePlaylistObject(s.ctx, &done);  // made once
    }
}

TEST(PostScanRefresh, AMarkThatIsNeverClearedDoesNotLoop)
{
    dmstest::TempDir dir;
    scantest::Server s(dir);
    ASSERT_TRUE(s.open());
    std::string song = s.media + "/a.mp3";
    copy_file(fixture("mp3_id3v23.mp3"), song);
    s.rescan(s.media);
    // Puts in a row that is marked as updated by hand. A refresh that went on until no marked row
    // was left would never finish if this mark stayed.
    std::string sql = "insert into media (fullpath, updated) values ('" + song + "', 1)";
    ASSERT_EQ(sqlite3_exec(s.ctx->metaDB_sql_handle, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    auto t0 = std::chrono::steady_clock::now();
    PostScan(s.ctx);  // ends whether or not the mark gets cleared
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}

}  // namespace
