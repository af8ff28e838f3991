// Removal of everything under a folder, with and without the folder
// hierarchy mirrored, in both storage modes: whole path components only
// (sibling prefixes and LIKE wildcards), raw names with XML characters,
// counts that never go below zero; and the building of folder containers
// along a path (short components, trailing '/', album-art folders).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <tuple>

#include "folder_support.h"
#include "metadb.h"
#include "tree_fixture.h"

using foldertest::kMusic;
using foldertest::kPhoto;
using foldertest::kVideo;

namespace {

// (database mode, folders mirrored)
class FolderRemove : public ::testing::TestWithParam<std::tuple<bool, bool>> {};

// Removes folders one after another and checks that the item lookups, the folder containers and
// the counts agree after each step. It runs in all four combinations of storage mode and folder
// mirroring.
TEST_P(FolderRemove, WholeComponentsOnly)
{
    const bool sql = std::get<0>(GetParam()), mapped = std::get<1>(GetParam());
    dmstest::TempDir dir;
    foldertest::Server s(dir, sql, mapped);
    ASSERT_TRUE(s.open());
    // The names are close neighbours on purpose. "sda1" is a plain prefix of "sda10" and "sda1x".
    // Read as LIKE patterns, "a_b" would also match "axb", and "50%_off" would match "50x_off" and
    // "5000_off".
    const char* files[] = {"sda1/a.ts",     "sda10/b.ts",     "sda1x/c.ts",       "a_b/d.ts",
                           "axb/e.ts",      "50%_off/f.ts",   "50x_off/g.ts",     "5000_off/h.ts",
                           "Tom & Jerry/i.ts", "Tom & Jerry 2/j.ts", "sda1/deep/k.ts"};
    for (const char* f : files) s.add("h264_aac.ts", f);
    s.add("jpeg_640x480.jpg", "sda1/pic.jpg");
    s.rescan();
    for (const char* f : files) ASSERT_TRUE(s.has_item(f)) << f;

    // Adds up the video items wherever they are counted: in the top container and, with mirroring,
    // in the folder containers too. Folders already removed are skipped, so the same sum works
    // after each step.
    auto video_items = [&] {
        cds_object* top = get_topContainer_from_itemClass(s.ctx->DirRoot, kVideo);
        uint32_t n = top->container.item_count;
        if (mapped)
            for (const char* f : {"sda1", "sda1/deep", "sda10", "sda1x", "a_b", "axb", "50%_off",
                                  "50x_off", "5000_off", "Tom & Jerry", "Tom & Jerry 2"})
                if (cds_object* c = s.folder(f)) n += c->container.item_count;
        return n;
    };
    EXPECT_EQ(video_items(), 11u);

    // The left column counts videos, so removing "sda1" takes 11 to 9 for a.ts and deep/k.ts;
    // pic.jpg goes too but does not show in that number. The '/' after "50%_off" must make no
    // difference.
    struct {
        const char* folder;
        std::vector<const char*> gone;
        uint32_t left;
    } steps[] = {
        {"sda1", {"sda1/a.ts", "sda1/deep/k.ts", "sda1/pic.jpg"}, 9},
        {"a_b", {"a_b/d.ts"}, 8},
        {"50%_off/", {"50%_off/f.ts"}, 7},
        {"Tom & Jerry", {"Tom & Jerry/i.ts"}, 6},
        {"sda1", {}, 6},  // a second removal changes nothing
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.folder);
        remove_objectsByFolderpath(s.ctx, (s.media + "/" + step.folder).c_str());
        for (const char* f : step.gone) EXPECT_FALSE(s.has_item(f)) << f;
        EXPECT_EQ(video_items(), step.left);
    }
    for (const char* f : {"sda10/b.ts", "sda1x/c.ts", "axb/e.ts", "50x_off/g.ts", "5000_off/h.ts",
                          "Tom & Jerry 2/j.ts"})
        EXPECT_TRUE(s.has_item(f)) << f;
    if (mapped) {
        // A folder is mirrored under all three classes even when it holds items of one class, so
        // removal has to clear it from each.
        for (const char* cls : {kVideo, kMusic, kPhoto}) {
            EXPECT_EQ(s.folder("sda1", cls), nullptr);
            EXPECT_EQ(s.folder("sda1/deep", cls), nullptr);
            EXPECT_NE(s.folder("sda10", cls), nullptr);
            EXPECT_NE(s.folder("Tom & Jerry 2", cls), nullptr);
        }
    }

    // Everything under media: every count ends at 0, none wraps round.
    remove_objectsByFolderpath(s.ctx, s.media.c_str());
    // The second pass runs on an already empty library. The counts are unsigned, so one decrement
    // too many would show as 4294967295 instead of 0.
    remove_objectsByFolderpath(s.ctx, s.media.c_str());
    for (const char* f : files) EXPECT_FALSE(s.has_item(f)) << f;
    for (const char* cls : {kVideo, kMusic, kPhoto})
        EXPECT_EQ(get_topContainer_from_itemClass(s.ctx->DirRoot, cls)->container.item_count, 0u);
    if (mapped) {
        EXPECT_EQ(s.folder(""), nullptr);
    }
    if (sql) {
        // The database keeps its own view of the children, which must agree with the tree in
        // memory.
        EXPECT_EQ(metaDB_getChildItemCount(s.ctx, VIDEO_CONTAINER_ID), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, FolderRemove,
                         ::testing::Combine(::testing::Bool(), ::testing::Bool()),
                         [](const auto& info) {
                             // Builds test names such as "DatabaseFolders" or "MemoryFlat", so a
                             // failure tells its mode.
                             return std::string(std::get<0>(info.param) ? "Database" : "Memory") +
                                    (std::get<1>(info.param) ? "Folders" : "Flat");
                         });

// Counts the container itself and everything below it, so a bare root gives 1.
uint32_t count_containers(const cds_object* c)
{
    uint32_t n = 1;
    for (const cds_object* k = c->first_child; k; k = k->next_sibling) n += count_containers(k);
    return n;
}

// The parameter is the storage mode: 0 for memory, 1 for the database.
class FolderBuild : public ::testing::TestWithParam<int> {};

// The steps build on one another: later counts rely on the folders that earlier rows created, so a
// row cannot be moved or dropped without working out the numbers again.
TEST_P(FolderBuild, PrefixesAlongAPath)
{
    treetest::OpenTree t(GetParam(), 0, 1);
    scan_context sc{dirdb_peek_next_object_id(t.ctx()), t.ctx()};
    // The tree already has its standard containers, so growth is measured from this baseline.
    const uint32_t fixed = count_containers(t.root());
    // Added containers come in threes, one per class: data, media and movies make 9. "Tom & Jerry"
    // adds 3 because its parents exist, and "/data/x/more" adds none because data exists and the
    // walk stops at "x".
    struct {
        const char* path;
        uint32_t added;
    } rows[] = {
        {"/data/media/movies", 9},  // three folders, one container per class each
        {"/data/media/movies", 0},  // built before
        {"/data/media/movies/", 0}, // a trailing '/' adds no prefix
        {"/a/bcd", 0},              // a one-character component ends the walk
        {"/data/media/Tom & Jerry", 3},
        {"/data/x/more", 0},        // stops at "x"
    };
    uint32_t total = fixed;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        // The builder answers 1 even when there was nothing to add, so the count is what shows its
        // effect.
        EXPECT_EQ(build_homeFolderContainer(&sc, row.path, "0"), 1);
        total += row.added;
        EXPECT_EQ(count_containers(t.root()), total);
    }
    for (const char* cls : {kVideo, kMusic, kPhoto}) {
        cds_object* movies = getContainerByFullpathFromItemClass(t.ctx(), "/data/media/movies", cls);
        ASSERT_NE(movies, nullptr);
        EXPECT_STREQ(movies->title, "movies");
        EXPECT_STREQ(movies->parent->title, "media");
        EXPECT_EQ(movies->parent->parent->parent,
                  get_topContainer_from_itemClass(t.root(), cls));
        cds_object* tom = getContainerByFullpathFromItemClass(t.ctx(), "/data/media/Tom & Jerry", cls);
        ASSERT_NE(tom, nullptr);
        // The stored title can differ from the raw folder name, so the expected value is made with
        // the same function. Lookups take the raw path, and the escaped spelling must find
        // nothing.
        char stored[CDS_TITLE_CAP];
        dirdb_container_title(stored, sizeof stored, "Tom & Jerry");
        EXPECT_STREQ(tom->title, stored);
        EXPECT_EQ(getContainerByFullpathFromItemClass(t.ctx(), "/data/media/Tom &amp; Jerry", cls),
                  nullptr);
        EXPECT_EQ(folderContainer_is_built(t.ctx(), "/data/media", cls), 1);
        // "/data/med" is a prefix of the string but not a whole component, so it does not count as
        // built.
        EXPECT_EQ(folderContainer_is_built(t.ctx(), "/data/med", cls), 0);
    }

    // The scan's builder takes every non-empty component, short ones too.
    EXPECT_EQ(dirdb_build_file_folders(&sc, "/data/x//y/file.mp4"), 1);
    // "data" exists, the empty component is skipped and the file name is no folder, which leaves x
    // and y: 2 * 3 = 6.
    EXPECT_EQ(count_containers(t.root()), total + 6);
    EXPECT_NE(getContainerByFullpathFromItemClass(t.ctx(), "/data/x/y", kPhoto), nullptr);

    // Album-art folders are never mirrored; a sibling sharing its prefix is.
    albumart_path = strdup("/data/art");
    // The unmirrored path lies under "/data", which is already built, so an unchanged count really
    // means that neither "art" nor "thumbs" was added.
    uint32_t before = count_containers(t.root());
    EXPECT_EQ(build_homeFolderContainer(&sc, "/data/art/thumbs", "0"), 1);
    EXPECT_EQ(count_containers(t.root()), before);
    EXPECT_EQ(build_homeFolderContainer(&sc, "/data/artists", "0"), 1);
    EXPECT_EQ(count_containers(t.root()), before + 3);

    // Emptying a folder removes the folders below it; ids are not given back.
    uint32_t video_media = getContainerByFullpathFromItemClass(t.ctx(), "/data/media", kVideo)->id;
    t.add_item(getContainerByFullpathFromItemClass(t.ctx(), "/data/media/movies", kVideo)->id,
               "film.ts", "/data/media/movies/film.ts");
    uint32_t next_id = dirdb_peek_next_object_id(t.ctx());
    EXPECT_EQ(remove_folderContainer(t.ctx(), "/data/media"), 1);
    EXPECT_EQ(get_container(t.root(), video_media), nullptr);
    EXPECT_EQ(getContainerByFullpathFromItemClass(t.ctx(), "/data/media/movies", kMusic), nullptr);
    // Under "/data/media" go media, movies and "Tom & Jerry", in three classes each: 9 containers.
    // "data" and its other children stay.
    EXPECT_EQ(count_containers(t.root()), before + 3 - 9);
    EXPECT_EQ(dirdb_peek_next_object_id(t.ctx()), next_id);
    cds_object* gone = getItemByFullpath(t.ctx(), "/data/media/movies/film.ts");
    EXPECT_EQ(gone, nullptr);
    // The lookup found nothing, so this also checks that releasing a null result is accepted.
    dirdb_release_lookup(gone);
    EXPECT_EQ(remove_folderContainer(t.ctx(), "/data/media"), 0);  // nothing left to remove

    // A new folder takes the first free id, as getFreeUserContainerId gives it.
    EXPECT_EQ(getFreeUserContainerId(t.ctx()), video_media);
    EXPECT_EQ(build_homeFolderContainer(&sc, "/data/zzz", "0"), 1);
    EXPECT_EQ(getContainerByFullpathFromItemClass(t.ctx(), "/data/zzz", kVideo)->id, video_media);
}

// Without mirroring, the three builders still report success but must leave the tree as it was.
TEST(FolderBuildFlat, NothingIsBuiltWithoutMapping)
{
    treetest::OpenTree t(0);
    scan_context sc{dirdb_peek_next_object_id(t.ctx()), t.ctx()};
    uint32_t before = count_containers(t.root());
    EXPECT_EQ(build_homeFolderContainer(&sc, "/data/media", "0"), 1);
    EXPECT_EQ(build_folderContainer(&sc, "/data/media", "0"), 1);
    EXPECT_EQ(dirdb_build_file_folders(&sc, "/data/media/a.ts"), 1);
    EXPECT_EQ(count_containers(t.root()), before);
}

// The search begins after the start position, so passing the index of one '/' finds the next: 0
// gives 5, then 5 gives 11. When none is left the answer is the text length, also for a start
// beyond the end, as with 7 in "abc", which gives 3.
TEST(FolderSeparator, NextIndex)
{
    struct {
        const char* text;
        size_t start;
        size_t index;
    } rows[] = {{"/data/media", 0, 5}, {"/data/media", 5, 11}, {"/data/", 5, 6},
                {"", 0, 0},            {"abc", 7, 3},          {"a/b", 0, 1}};
    for (const auto& r : rows)
        EXPECT_EQ(next_separator_index(r.text, r.start, '/'), r.index) << r.text << " " << r.start;
}

INSTANTIATE_TEST_SUITE_P(BothModes, FolderBuild, ::testing::Values(0, 1),
                         [](const auto& info) { return info.param ? "Database" : "Memory"; });

}  // namespace
