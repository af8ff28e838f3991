// Scans with the folder hierarchy mirrored, in both storage modes: the
// container tree (titles, parents, classes, counts), a 1000-file folder
// browsed 100 at a time with its childCount, containers paged before items,
// a rescan after a subfolder was deleted, a single file added in a new
// folder, and Browse walks while rescans remove and rebuild the folders.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "folder_support.h"

using foldertest::kMusic;
using foldertest::kPhoto;
using foldertest::kVideo;

namespace {

// Splits an absolute path into its directory names. Iterating such a path yields the root "/" as
// the first element, which is skipped, so "/tmp/x/media" gives "tmp", "x", "media".
std::vector<std::string> components(const std::string& path)
{
    std::vector<std::string> out;
    for (const auto& part : std::filesystem::path(path))
        if (part != "/") out.push_back(part.string());
    return out;
}

// The set makes the comparison independent of sibling order, but it also folds two children of the
// same title into one. A duplicate container therefore does not show here and has to be counted
// separately.
std::set<std::string> child_titles(const cds_object* c)
{
    std::set<std::string> titles;
    for (const cds_object* k = c->first_child; k; k = k->next_sibling) titles.insert(k->title);
    return titles;
}

// A folder name in the form container titles keep (escaped for the SOAP body).
std::string stored_title(const char* raw)
{
    char title[CDS_TITLE_CAP];
    dirdb_container_title(title, sizeof title, raw);
    return title;
}

// The parameter becomes the server's sql_tree argument: false keeps the tree in memory, true in
// the database. Every TEST_P below runs once with each value.
class FolderScan : public ::testing::TestWithParam<bool> {};

TEST_P(FolderScan, TreeMirrorsTheFoldersInEachClass)
{
    // The directory is declared before the server so that it is destroyed after it: the server's
    // destructor runs cds_finish while the media tree still exists.
    dmstest::TempDir dir;
    foldertest::Server s(dir, GetParam());
    ASSERT_TRUE(s.open());
    s.add("h264_aac.ts", "Movies/Action/clip.ts");
    s.add("h264_aac.mp4", "Movies/Tom & Jerry/cartoon.mp4");
    s.add("mp3_id3v23.mp3", "Music/song.mp3");
    s.add("jpeg_640x480.jpg", "Photos/pic.jpg");
    s.add("h264_aac.ts", "top.ts");
    s.rescan();

    // From each top container down to media, one container per directory.
    const std::vector<std::string> parts = components(s.media);
    for (const char* cls : {kVideo, kMusic, kPhoto}) {
        SCOPED_TRACE(cls);
        cds_object* top = get_topContainer_from_itemClass(s.ctx->DirRoot, cls);
        ASSERT_NE(top, nullptr);
        EXPECT_EQ(top->container.item_count, 0u);  // every item sits in its folder
        cds_object* media = s.folder("", cls);
        ASSERT_NE(media, nullptr);
        const cds_object* c = media;
        // Climbs from media towards the top container while reading the path names backwards: for
        // "/tmp/x/media" it compares "media", "x", "tmp". The test i-- > 0 lets the body see
        // size-1 down to 0 without the unsigned index wrapping into it. The step to the parent
        // also runs after the last name, so c must then be the top container.
        for (size_t i = parts.size(); i-- > 0; c = c->parent) {
            // Stops the climb if the tree has fewer levels than the path, before the walk can go
            // above the top container.
            ASSERT_NE(c, top);
            // Compares with the raw directory name, so the path leading to media must hold no
            // character that the stored title form escapes.
            EXPECT_EQ(c->title, parts[i]);
            EXPECT_STREQ(c->mime_class, "object.container.storageFolder");
            EXPECT_GE(c->id, FIRST_USER_CONTAINER_ID);
            EXPECT_LE(c->id, LAST_USER_CONTAINER_ID);
        }
        EXPECT_EQ(c, top);
        // Each class tree mirrors all the folders, even those without a file of that class:
        // "Photos" is expected under the music tree too.
        EXPECT_EQ(child_titles(media), (std::set<std::string>{"Movies", "Music", "Photos"}));
        cds_object* movies = s.folder("Movies", cls);
        ASSERT_NE(movies, nullptr);
        EXPECT_EQ(movies->parent, media);
        EXPECT_EQ(child_titles(movies),
                  (std::set<std::string>{"Action", stored_title("Tom & Jerry")}));
        EXPECT_EQ(movies->container.child_container_count, 2u);
        cds_object* tom = s.folder("Movies/Tom & Jerry", cls);
        ASSERT_NE(tom, nullptr);
        EXPECT_EQ(tom->title, stored_title("Tom & Jerry"));
        // Without this line the check above would also pass if stored_title returned its input
        // unchanged.
        EXPECT_NE(tom->title, std::string("Tom & Jerry"));
        EXPECT_EQ(tom->parent, movies);
    }
    struct {
        const char* folder;
        const char* cls;
        uint32_t items;
    } counts[] = {
        {"", kVideo, 1},          {"Movies/Action", kVideo, 1}, {"Movies/Tom & Jerry", kVideo, 1},
        {"Movies", kVideo, 0},    {"Music", kMusic, 1},          {"Music", kVideo, 0},
        {"Photos", kPhoto, 1},    {"Movies/Action", kMusic, 0},  {"", kPhoto, 0},
    };
    // item_count covers only items of the tree's class lying directly in the folder. "Movies" has
    // 0 videos although two lie in its subfolders, and media itself counts top.ts as 1 video but 0
    // photos.
    for (const auto& row : counts) {
        cds_object* c = s.folder(row.folder, row.cls);
        ASSERT_NE(c, nullptr) << row.folder;
        EXPECT_EQ(c->container.item_count, row.items) << row.folder << " " << row.cls;
    }

    // Browse: the folder's item hangs under it; the folder itself reports
    // its childCount from its parent's listing.
    cds_object* action = s.folder("Movies/Action");
    cdstest::Answer a = cdstest::browse(action->id, "BrowseDirectChildren", "*", 0, 10);
    ASSERT_EQ(a.rc, 0);
    ASSERT_EQ(a.didl.objects.size(), 1u);
    EXPECT_EQ(a.didl.objects[0].attrs["parentID"], std::to_string(action->id));
    EXPECT_EQ(a.didl.objects[0].elements["dc:title"], "clip.ts");
    cds_object* movies = s.folder("Movies");
    a = cdstest::browse(movies->id, "BrowseDirectChildren", "*", 0, 10);
    ASSERT_EQ(a.rc, 0);
    EXPECT_EQ(a.total, 2u);
    std::set<std::string> titles;
    for (auto& o : a.didl.objects) {
        EXPECT_TRUE(o.container);
        // Each of the two folders holds a single video, so the count here comes from items, not
        // from subfolders.
        EXPECT_EQ(o.attrs["childCount"], "1");
        EXPECT_EQ(o.attrs["parentID"], std::to_string(movies->id));
        titles.insert(o.elements["dc:title"]);
    }
    // The parsed answer gives back the plain "&", while the tree itself holds the escaped form
    // checked above.
    EXPECT_EQ(titles, (std::set<std::string>{"Action", "Tom & Jerry"}));
}

TEST_P(FolderScan, WideFolderPagesAHundredAtATime)
{
    dmstest::TempDir dir;
    foldertest::Server s(dir, GetParam());
    ASSERT_TRUE(s.open());
    // Copies, not links: the walk visits a file (an inode) once.
    const std::string picture = dmstest::read_file(dmstest::fixture("jpeg_160x120.jpg"));
    for (int i = 0; i < 1000; ++i) {
        char name[32];
        // The number is padded to four digits, p0000 to p0999, which gives 1000 distinct titles
        // for the uniqueness check at the end.
        snprintf(name, sizeof name, "/wide1000/p%04d.jpg", i);
        scantest::put_file(s.media + name, picture);
    }
    s.add("jpeg_640x480.jpg", "a.jpg");
    s.add("jpeg_641x480.jpg", "b.jpg");
    s.rescan();

    cds_object* media = s.folder("", kPhoto);
    cds_object* wide = s.folder("wide1000", kPhoto);
    ASSERT_NE(media, nullptr);
    ASSERT_NE(wide, nullptr);
    EXPECT_EQ(wide->container.item_count, 1000u);

    // The parent lists the folder first, then its two items; the folder's
    // childCount is the number of files in it.
    foldertest::Paged top = foldertest::browse_pages(media->id, 2, 4);
    // Pages start at 0 and 2 and hold 2 and 1 objects. Both must report the full total of 3.
    ASSERT_EQ(top.objects.size(), 3u);
    EXPECT_EQ(top.returned, (std::vector<uint32_t>{2, 1}));
    EXPECT_EQ(top.totals, (std::vector<uint32_t>{3, 3}));
    EXPECT_TRUE(top.objects[0].container);
    // "wide1000" sorts after "a.jpg" and "b.jpg" by name, so its first place shows that containers
    // precede items whatever their titles.
    EXPECT_EQ(top.objects[0].elements["dc:title"], "wide1000");
    EXPECT_EQ(top.objects[0].attrs["childCount"], "1000");
    EXPECT_FALSE(top.objects[1].container);
    EXPECT_FALSE(top.objects[2].container);

    // The limit of 1100 adds an eleventh page starting at 1000, just past the end. It must succeed
    // with 0 objects and still report a total of 1000.
    foldertest::Paged pages = foldertest::browse_pages(wide->id, 100, 1100);
    EXPECT_EQ(pages.returned, (std::vector<uint32_t>{100, 100, 100, 100, 100, 100, 100, 100, 100,
                                                     100, 0}));
    for (uint32_t total : pages.totals) EXPECT_EQ(total, 1000u);
    std::set<std::string> ids, titles;
    for (auto& o : pages.objects) {
        EXPECT_FALSE(o.container);
        EXPECT_EQ(o.attrs["parentID"], std::to_string(wide->id));
        ids.insert(o.attrs["id"]);
        titles.insert(o.elements["dc:title"]);
    }
    // 1000 objects came back, so 1000 different ids mean that no page repeated or skipped one.
    EXPECT_EQ(ids.size(), 1000u);
    EXPECT_EQ(titles.size(), 1000u);
}

TEST_P(FolderScan, RescanAfterASubfolderIsDeleted)
{
    dmstest::TempDir dir;
    foldertest::Server s(dir, GetParam());
    ASSERT_TRUE(s.open());
    s.add("h264_aac.ts", "Movies/Action/clip.ts");
    s.add("h264_aac.ts", "Movies/Drama/d1.ts");
    s.add("jpeg_640x480.jpg", "Movies/Drama/still.jpg");
    s.rescan();
    // Makes sure that the folder and its file were there before the deletion; otherwise the checks
    // for their absence would prove nothing.
    ASSERT_NE(s.folder("Movies/Drama", kPhoto), nullptr);
    ASSERT_TRUE(s.has_item("Movies/Drama/d1.ts"));

    std::filesystem::remove_all(s.media + "/Movies/Drama");
    s.rescan();
    for (const char* cls : {kVideo, kMusic, kPhoto}) {
        SCOPED_TRACE(cls);
        EXPECT_EQ(s.folder("Movies/Drama", cls), nullptr);
        cds_object* movies = s.folder("Movies", cls);
        ASSERT_NE(movies, nullptr);
        EXPECT_EQ(child_titles(movies), std::set<std::string>{"Action"});
        EXPECT_EQ(movies->container.child_container_count, 1u);
        // Rebuilt once: media has a single container of its name.
        cds_object* media = s.folder("", cls);
        ASSERT_NE(media, nullptr);
        int same = 0;
        // Counts by title among media's siblings, since child_titles would hide a second container
        // of the same name.
        for (cds_object* k = media->parent->first_child; k; k = k->next_sibling)
            same += strcmp(k->title, media->title) == 0;
        EXPECT_EQ(same, 1);
    }
    EXPECT_FALSE(s.has_item("Movies/Drama/d1.ts"));
    EXPECT_FALSE(s.has_item("Movies/Drama/still.jpg"));
    EXPECT_TRUE(s.has_item("Movies/Action/clip.ts"));
    EXPECT_EQ(s.folder("Movies/Action")->container.item_count, 1u);
    cdstest::Answer a =
        cdstest::browse(s.folder("Movies")->id, "BrowseDirectChildren", "*", 0, 10);
    ASSERT_EQ(a.rc, 0);
    EXPECT_EQ(a.total, 1u);
    ASSERT_EQ(a.didl.objects.size(), 1u);
    EXPECT_EQ(a.didl.objects[0].attrs["childCount"], "1");

    // A single new file in a new folder gets its folder containers.
    s.add("h264_aac.ts", "Movies/New/n.ts");
    // The base class is named because Server::rescan() without arguments hides the overload that
    // takes a path. Only the new file is passed, not the media root.
    s.scantest::Server::rescan(s.media + "/Movies/New/n.ts");
    ASSERT_NE(s.folder("Movies/New"), nullptr);
    // The file is a video, yet its folder must appear in the music tree as well, as after a full
    // scan.
    EXPECT_NE(s.folder("Movies/New", kMusic), nullptr);
    EXPECT_EQ(s.folder("Movies/New")->container.item_count, 1u);
    // "Action" survived the deletion and "New" was added, hence 2.
    EXPECT_EQ(s.folder("Movies")->container.child_container_count, 2u);
}

// Every container below id, browsed page by page; a folder removed by a
// rescan meanwhile answers 701. Answers the number of objects seen.
size_t browse_tree(uint32_t id)
{
    // Counts the containers and items below id, but not id itself. Checks use EXPECT because
    // ASSERT needs a function returning void.
    size_t seen = 0;
    for (uint32_t start = 0;; start += 50) {
        cdstest::Answer a = cdstest::browse(id, "BrowseDirectChildren", "*", start, 50);
        // The count so far is returned, so a walk that meets a removed folder may come out short.
        // Only the walk after the last rescan is compared with exact numbers.
        if (a.rc != 0) {
            EXPECT_EQ(a.rc, 701);
            return seen;
        }
        EXPECT_TRUE(a.didl.ok) << a.didl.error;
        for (auto& o : a.didl.objects)
            if (o.container) seen += browse_tree((uint32_t)std::stoul(o.attrs["id"]));
        seen += a.returned;
        // An empty page ends the loop even if the total claims more, so a folder changing between
        // pages cannot keep it running.
        if (a.returned == 0 || start + a.returned >= a.total) return seen;
    }
}

TEST_P(FolderScan, BrowseWhileRescansRebuildTheFolders)
{
    dmstest::TempDir dir;
    foldertest::Server s(dir, GetParam());
    ASSERT_TRUE(s.open());
    // As 3 divides 6, each d<n> gets just one subfolder, sub<n % 3>. The parity of i follows n
    // too: d0, d2 and d4 hold only videos, d1, d3 and d5 only photos, ten files each.
    for (int i = 0; i < 60; ++i)
        s.add(i % 2 ? "jpeg_160x120.jpg" : "h264_aac.ts",
              "d" + std::to_string(i % 6) + "/sub" + std::to_string(i % 3) + "/f" +
                  std::to_string(i) + (i % 2 ? ".jpg" : ".ts"));
    s.rescan();
    std::atomic<bool> done{false};
    std::atomic<size_t> walks{0};
    std::thread reader([&] {
        while (!done) {
            // The walks start from the fixed ids of the top containers, because ids of folders
            // looked up earlier may vanish in a rescan.
            browse_tree(VIDEO_CONTAINER_ID);
            browse_tree(PHOTO_CONTAINER_ID);
            ++walks;
        }
    });
    for (int i = 0; i < 4; ++i) s.rescan();
    // Must come before join, as the reader loops until it sees the flag.
    done = true;
    reader.join();
    EXPECT_GT(walks.load(), 0u);
    // Settled: six folders, one subfolder each, every file once.
    EXPECT_EQ(browse_tree(s.folder("", kVideo)->id), 30u + 6u + 6u);
    // 30 photos, 6 folders and 6 subfolders make 42. The folders holding only videos are counted
    // here as well, since each class tree mirrors them all.
    EXPECT_EQ(browse_tree(s.folder("", kPhoto)->id), 30u + 6u + 6u);
    EXPECT_EQ(s.folder("d1/sub1", kPhoto)->container.item_count, 10u);
}

// The lambda names the two runs, so a failure reads "Memory" or "Database" instead of an index.
INSTANTIATE_TEST_SUITE_P(BothModes, FolderScan, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Database" : "Memory"; });

}  // namespace
