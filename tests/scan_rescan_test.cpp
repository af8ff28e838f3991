// The scan thread with its rescan requests: directory, single-file, tuner
// and external rescans, requests that meet a running rescan, a stop in the
// middle of a scan, and the status file.
#include <gtest/gtest.h>

#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <vector>
#include <string>
#include <thread>

#include "scan_support.h"

using dmstest::fixture;
using scantest::copy_file;
using scantest::put_file;

namespace {

// The bool parameter goes to Server as sql_tree, so each TEST_P body runs once with
// settings.sql_cds_tree at 1 and once at 0. Both modes must give the same results, because the
// expectations never look at the parameter.
class Rescan : public ::testing::TestWithParam<bool> {};

TEST_P(Rescan, AddRemoveRenameAndRescan)
{
    dmstest::TempDir dir;
    scantest::Server s(dir, GetParam());
    ASSERT_TRUE(s.open());
    copy_file(fixture("mp3_id3v23.mp3"), s.media + "/song.mp3");
    copy_file(fixture("h264_aac.ts"), s.media + "/movies/clip.ts");
    copy_file(fixture("jpeg_640x480.jpg"), s.media + "/photo.jpg");
    // The default wait of 1 makes this call return after the scan, which is why the lookups below
    // need no polling.
    s.rescan(s.media);
    cds_object item;
    ASSERT_TRUE(s.find(s.media + "/song.mp3", &item));
    EXPECT_STREQ(item.mime_class, "object.item.audioItem.musicTrack");
    ASSERT_TRUE(s.find(s.media + "/movies/clip.ts", &item));
    EXPECT_STREQ(item.mime_class, "object.item.videoItem");
    EXPECT_EQ(s.count(ALL_MUSIC_CONTAINER_ID), 1u);
    EXPECT_EQ(s.count(VIDEO_CONTAINER_ID), 1u);
    EXPECT_EQ(s.count(PHOTO_CONTAINER_ID), 1u);
    // Kept as the base for the check at the end; only the difference counts, as the first scan may
    // take more than one step.
    uint32_t update_id = database_get_system_update_id(s.ctx);
    EXPECT_GE(update_id, 1u);

    // Add one, remove one, rename one, then rescan.
    copy_file(fixture("mp3_id3v24.mp3"), s.media + "/new.mp3");
    // The photo was the only item in its container, so its count has to fall from 1 to 0 and not
    // merely shrink.
    unlink((s.media + "/photo.jpg").c_str());
    rename((s.media + "/song.mp3").c_str(), (s.media + "/renamed.mp3").c_str());
    s.rescan(s.media + "/movies");  // any folder under mediaDir rescans all of it
    EXPECT_TRUE(s.find(s.media + "/new.mp3", &item));
    EXPECT_TRUE(s.find(s.media + "/renamed.mp3", &item));
    EXPECT_FALSE(s.find(s.media + "/song.mp3", &item));
    EXPECT_FALSE(s.find(s.media + "/photo.jpg", &item));
    EXPECT_TRUE(s.find(s.media + "/movies/clip.ts", &item));
    // new.mp3 and renamed.mp3 make two; a stale entry for song.mp3 would make it three.
    EXPECT_EQ(s.count(ALL_MUSIC_CONTAINER_ID), 2u);
    EXPECT_EQ(s.count(PHOTO_CONTAINER_ID), 0u);
    // One rescan is one step, however much it finds: an added, a removed and a renamed file
    // together raise the id by 1, not by 3.
    EXPECT_EQ(database_get_system_update_id(s.ctx), update_id + 1);
}

// A file keeps its object id across rescans and restarts while it is
// unchanged, whatever files come before or after it; new and changed files
// get ids above every id known.
TEST_P(Rescan, IdsStayWithUnchangedFilesAcrossRescansAndRestarts)
{
    dmstest::TempDir dir;
    const std::vector<std::string> first = {"/m/song.mp3", "/movies/clip.ts", "/photo.jpg"};
    std::map<std::string, uint32_t> ids;
    // Gives 0 for a file that is not listed, so a comparison with 0 doubles as a presence check.
    auto id_of = [](scantest::Server& s, const std::string& rel) {
        cds_object item;
        return s.find(s.media + rel, &item) ? item.id : 0u;
    };
    {
        // The inner block matters: its end runs the destructor, which finishes the database before
        // the second Server opens the same folder. The TempDir stands outside both blocks, so the
        // files and the database survive the restart.
        scantest::Server s(dir, GetParam());
        ASSERT_TRUE(s.open());
        copy_file(fixture("mp3_id3v23.mp3"), s.media + "/m/song.mp3");
        copy_file(fixture("h264_aac.ts"), s.media + "/movies/clip.ts");
        copy_file(fixture("jpeg_640x480.jpg"), s.media + "/photo.jpg");
        s.rescan(s.media);
        // The assignment inside the assertion records the id while checking it, and these ids are
        // the reference for the rest of the test.
        for (const auto& f : first) ASSERT_NE(ids[f] = id_of(s, f), 0u) << f;

        // Files added before and after the others in walk order.
        copy_file(fixture("mp3_id3v24.mp3"), s.media + "/a/early.mp3");
        copy_file(fixture("mp3_id3v24.mp3"), s.media + "/z/late.mp3");
        s.rescan(s.media);
        for (const auto& f : first) EXPECT_EQ(id_of(s, f), ids[f]) << f;
        // Both new files must lie above this value, even /a/early.mp3, which the walk meets first.
        // Numbering by walk order would fail here.
        uint32_t highest = std::max({ids["/m/song.mp3"], ids["/movies/clip.ts"], ids["/photo.jpg"]});
        EXPECT_GT(id_of(s, "/a/early.mp3"), highest);
        EXPECT_GT(id_of(s, "/z/late.mp3"), highest);
        // The added files join the map, so the restart check covers five files and not just the
        // first three.
        ids["/a/early.mp3"] = id_of(s, "/a/early.mp3");
        ids["/z/late.mp3"] = id_of(s, "/z/late.mp3");
    }
    {
        // A restart empties the content tables and scans again.
        scantest::Server s(dir, GetParam());
        ASSERT_TRUE(s.open());
        s.rescan(s.media);
        // The ids must come back although the tables were emptied, so they cannot depend on the
        // order of this scan or on what it finds first.
        for (const auto& [f, id] : ids) EXPECT_EQ(id_of(s, f), id) << f;
        // A changed file is another item: it gets a new id.
        copy_file(fixture("mp3_id3v24.mp3"), s.media + "/m/song.mp3");
        s.rescan(s.media);
        uint32_t changed = id_of(s, "/m/song.mp3");
        EXPECT_NE(changed, ids["/m/song.mp3"]);
        // The map still holds the song's old id, so the new one must exceed that as well as the
        // ids of the four other files.
        for (const auto& [f, id] : ids) EXPECT_LT(id, changed) << f;
        EXPECT_EQ(id_of(s, "/movies/clip.ts"), ids["/movies/clip.ts"]);
    }
}

TEST_P(Rescan, SingleFileAddsRemovesAndRefusesDuplicates)
{
    dmstest::TempDir dir;
    scantest::Server s(dir, GetParam());
    ASSERT_TRUE(s.open());
    const std::string song = s.media + "/one.mp3";
    copy_file(fixture("mp3_id3v23.mp3"), song);
    // The path names a file and not a folder, so this request handles that one file.
    s.rescan(song);
    cds_object item;
    ASSERT_TRUE(s.find(song, &item));
    uint32_t first_id = item.id;
    EXPECT_GE(first_id, FIRST_ITEM_OBJECT_ID);
    // Taken after the add, so that the duplicate request must leave it as it is and the removal
    // must raise it by exactly 1.
    uint32_t update_id = database_get_system_update_id(s.ctx);

    s.rescan(song);  // already listed: nothing changes, no SystemUpdateID step
    EXPECT_EQ(database_get_system_update_id(s.ctx), update_id);
    EXPECT_EQ(s.count(ALL_MUSIC_CONTAINER_ID), 1u);

    unlink(song.c_str());
    // The same call that added the file removes its item, since the path no longer exists on disk.
    s.rescan(song);
    EXPECT_FALSE(s.find(song, &item));
    EXPECT_EQ(s.count(ALL_MUSIC_CONTAINER_ID), 0u);
    EXPECT_EQ(database_get_system_update_id(s.ctx), update_id + 1);
}

TEST_P(Rescan, TunerPathRemovesChannelGroupsAndOtherPathsScanTheExternalFolder)
{
    dmstest::TempDir dir;
    scantest::Server s(dir, GetParam());
    std::string ext = dir.file("usb");
    // The external folder has to be in the settings before open() hands them to init_database.
    snprintf(s.settings.extMediaDir, sizeof s.settings.extMediaDir, "%s", ext.c_str());
    copy_file(fixture("mp3_id3v24.mp3"), ext + "/usb.mp3");
    ASSERT_TRUE(s.open());
    ASSERT_TRUE(create_and_insert_container(s.ctx, s.ctx->DirRoot, TV_CHANNELS_CONTAINER_ID, "TV Channels", "0"));
    // The group hangs under container 66, which the line above has just inserted; in the other
    // order the parent lookup would find nothing to attach it to.
    ASSERT_TRUE(create_and_insert_container(s.ctx, get_container(s.ctx->DirRoot, 66), 67, "Group", "0"));
    // This request must remove the group 67 but leave its parent 66, so both are checked
    // afterwards.
    s.rescan("tuner0");
    EXPECT_EQ(get_container(s.ctx->DirRoot, 67), nullptr);
    EXPECT_NE(get_container(s.ctx->DirRoot, 66), nullptr);

    // This path is neither a tuner nor under mediaDir, and the folder that gets scanned is
    // extMediaDir, not the path given.
    s.rescan("/somewhere/else");
    cds_object item;
    EXPECT_TRUE(s.find(ext + "/usb.mp3", &item));
}

// The generator turns the parameter into a readable test name suffix, true into "database" and
// false into "lists".
INSTANTIATE_TEST_SUITE_P(Modes, Rescan, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "database" : "lists"; });

// Spreads n copies of one clip over ten folders, reading the fixture only once. For example, i =
// 1234 gives d4/f1234.ts; the running number keeps the names distinct.
void fill(const std::string& media, int n)
{
    std::string seed = dmstest::read_file(fixture("h264_aac.ts"));
    for (int i = 0; i < n; ++i)
        put_file(media + "/d" + std::to_string(i % 10) + "/f" + std::to_string(i) + ".ts", seed);
}

TEST(RescanThread, RequestWhileOneRunsIsDroppedAndStopEndsAScanQuickly)
{
    dmstest::TempDir dir;
    scantest::Server s(dir);
    ASSERT_TRUE(s.open());
    // There must be enough files for the scan to be still at work when the second request and the
    // stop arrive; with a handful it could end first and the test would prove nothing.
    fill(s.media, 1500);
    // With wait 0 the call returns while the scan runs, which lets this thread watch its progress.
    s.rescan(s.media, 0);
    // Waiting for the first added item makes sure the scan is in the middle of its work and not
    // just requested.
    ASSERT_TRUE(scantest::wait_for([] {
        dms_scan_progress p;
        dms_scan_get_progress(&p);
        return p.running && p.items_added > 0;
    }, 10000));
    auto t0 = std::chrono::steady_clock::now();
    s.rescan(s.media, 1);  // pending already: dropped at once, never waits
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
    // The value still belongs to the first request; the dropped one neither raises nor clears it.
    EXPECT_EQ(rescan_pending, 1);

    t0 = std::chrono::steady_clock::now();
    // Closing by hand lets the test time the stop; the destructor's later close() then finds ctx
    // null and does nothing.
    s.close();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    EXPECT_EQ(dmstest::read_file(dir.file("db/dms_status.txt")).substr(0, 4), "Stop");
    // The flag is global and outlives the Server. Left at 1, it would make requests in later tests
    // be dropped.
    rescan_pending = 0;
}

// Lives at namespace scope because the callback lambda captures nothing; its address also serves
// as the argument that must arrive unchanged.
int post_scan_calls = 0;

TEST(RescanThread, PostScanCallbackFollowsAnAcceptedRequestOnly)
{
    dmstest::TempDir dir;
    scantest::Server s(dir);
    s.settings.client_auth = 1;
    s.settings.callback_post_scan = [](virdir_context* ctx, void* arg) {
        EXPECT_NE(ctx, nullptr);
        EXPECT_EQ(arg, &post_scan_calls);
        ++post_scan_calls;
    };
    s.settings.callback_post_scan_arg = &post_scan_calls;
    ASSERT_TRUE(s.open());
    // Reset after open(), so that only calls caused by the requests below are counted.
    post_scan_calls = 0;
    s.rescan(s.media);
    EXPECT_EQ(post_scan_calls, 1);
    rescan_pending = 1;  // as if a request were pending: the next one is dropped
    s.rescan(s.media);
    rescan_pending = 0;
    EXPECT_EQ(post_scan_calls, 1);
}

TEST(RescanThread, RequestWithoutAThreadReturnsAtOnce)
{
    dmstest::TempDir dir;
    DmsOpenSettings settings;
    memset(&settings, 0, sizeof settings);
    auto t0 = std::chrono::steady_clock::now();
    // No Server is open here, so nobody would answer a request; even with wait 1 the call must
    // come back instead of blocking.
    rescan_dummy_dbase(&settings, nullptr, "/media", 1);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
    EXPECT_EQ(rescan_pending, 0);
    // A path that does not fit the request is refused, never cut.
    std::string long_path = "/media/" + std::string(2000, 'x');
    // The path is 2007 characters long; a refused request must leave rescan_pending at 0, or the
    // next one would be dropped.
    rescan_dummy_dbase(&settings, nullptr, long_path.c_str(), 1);
    EXPECT_EQ(rescan_pending, 0);
}

TEST(StatusFile, HoldsThirtyTwoBytesOfTheLastState)
{
    dmstest::TempDir dir;
    {
        scantest::Server s(dir);
        // An older, longer file keeps its bytes after the first 32.
        put_file(dir.file("db/dms_status.txt"), std::string(40, 'x'));
        ASSERT_TRUE(s.open());
        copy_file(fixture("mp3_id3v23.mp3"), s.media + "/a.mp3");
        std::string text = dmstest::read_file(dir.file("db/dms_status.txt"));
        // The size stays 40, so the 32-byte record is written over the start of the file without
        // truncating it.
        ASSERT_EQ(text.size(), 40u);
        // The explicit length keeps the terminating zero in the comparison; a plain literal would
        // stop before it.
        EXPECT_EQ(text.substr(0, 6), std::string("Start\0", 6));
        // Bytes 5 to 31 must be zero: the state text is padded to the full 32 bytes, so no old
        // characters remain behind it.
        EXPECT_EQ(text.substr(5, 27), std::string(27, '\0'));
        EXPECT_EQ(text.substr(32), std::string(8, 'x'));
        s.rescan(s.media);
        text = dmstest::read_file(dir.file("db/dms_status.txt"));
        EXPECT_EQ(text.substr(0, 6), std::string("Ready\0", 6));
    }
    // Read after the block, because the destructor's close() is what brings the state to Stop.
    std::string text = dmstest::read_file(dir.file("db/dms_status.txt"));
    EXPECT_EQ(text.substr(0, 5), std::string("Stop\0", 5));

    // Without an older file the status file is exactly one record long.
    dmstest::TempDir fresh;
    scantest::Server s(fresh);
    ASSERT_TRUE(s.open());
    EXPECT_EQ(dmstest::read_file(fresh.file("db/dms_status.txt")).size(), 32u);
}

TEST(RescanThread, InfoFilesOfTheMediaInformationFolderAreDeleted)
{
    dmstest::TempDir dir;
    scantest::Server s(dir);
    ASSERT_TRUE(s.open());
    put_file(dir.file("meta/clip.info"), "x");
    put_file(dir.file("meta/clip.info.bak"), "x");
    put_file(dir.file("meta/sub/deep.info"), "x");
    // The files were written after open(), so it is this rescan that deletes clip.info. The name
    // must end in .info and the file must lie directly in the folder: the .bak copy and the one in
    // sub stay.
    s.rescan(s.media);
    EXPECT_NE(access(dir.file("meta/clip.info").c_str(), F_OK), 0);
    EXPECT_EQ(access(dir.file("meta/clip.info.bak").c_str(), F_OK), 0);
    EXPECT_EQ(access(dir.file("meta/sub/deep.info").c_str(), F_OK), 0);
}

TEST(RescanThread, MissingDatabaseFileIsReportedNotCreated)
{
    dmstest::TempDir dir;
    DmsOpenSettings settings;
    memset(&settings, 0, sizeof settings);
    // The empty temporary folder itself serves as the database folder, so there is no metadb.sl3db
    // to open.
    snprintf(settings.metaDbDir, sizeof settings.metaDbDir, "%s", dir.path().c_str());
    bg_scan_request_t req{};
    req.settings = &settings;
    void* status = nullptr;
    // The scan task is run directly on a thread of the test, without init_database, so that its
    // return value can be examined; join() must come before status is read.
    std::thread t([&] { status = bgScan_task(&req); });
    t.join();
    EXPECT_EQ(status, (void*)(intptr_t)1);
    EXPECT_NE(access(dir.file("metadb.sl3db").c_str(), F_OK), 0);
    // The status file is written even though the database could not be opened.
    EXPECT_EQ(dmstest::read_file(dir.file("dms_status.txt")).size(), 32u);
    // The thread has ended: a request is dropped instead of waiting for it.
    auto t0 = std::chrono::steady_clock::now();
    rescan_dummy_dbase(&settings, nullptr, "/media", 1);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
    // The scan state is global too, so it is put back to stopped for the tests that follow.
    scan_state = SCAN_STATE_STOP;
}

}  // namespace
