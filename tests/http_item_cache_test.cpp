// The content connection's reuse of its last item lookup: while the media
// database is unchanged a request gets the item looked up before; after a
// rescan that changes or removes the file, or after a request changed the
// record it was lent, it gets what a fresh lookup gives.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "Http_internal.h"
#include "scan_support.h"

using dmstest::fixture;
using scantest::copy_file;

namespace {

std::string path_of(const std::string& url)
{
    size_t p = url.find("/cds/");
    return p == std::string::npos ? url : url.substr(p);
}

struct Lookup {
    bool found = false;
    uint32_t id = 0;
    uint64_t size = 0;
    int32_t parent = -1;
};

Lookup cached(virdir_context* ctx, const std::string& path)
{
    Lookup out;
    cds_object* item = dmshttp::item_by_url_cached(ctx, path.c_str(), &out.parent);
    if (item) out = {true, item->id, item->file_info.itemSize, out.parent};
    return out;
}

Lookup fresh(virdir_context* ctx, const std::string& path)
{
    Lookup out;
    cds_object* item = dirdb_copy_item_by_url(ctx, path.c_str());
    if (item) out = {true, item->id, item->file_info.itemSize, GetParentID(item)};
    cds_object_free_copy(item);
    return out;
}

void expect_same(const Lookup& a, const Lookup& b)
{
    EXPECT_EQ(a.found, b.found);
    EXPECT_EQ(a.id, b.id);
    EXPECT_EQ(a.size, b.size);
    EXPECT_EQ(a.parent, b.parent);
}

TEST(HttpItemCache, ReusedWhileUnchangedAndLookedUpAgainAfterEveryScanChange)
{
    dmstest::TempDir dir;
    scantest::Server s(dir, true);
    ASSERT_TRUE(s.open());
    const std::string file = s.media + "/song.mp3";
    copy_file(fixture("mp3_id3v23.mp3"), file);
    copy_file(fixture("mp3_id3v24.mp3"), s.media + "/other.mp3");
    s.rescan(s.media);
    cds_object item;
    ASSERT_TRUE(s.find(file, &item));
    const std::string path = path_of(item.file_info.url);
    ASSERT_TRUE(s.find(s.media + "/other.mp3", &item));
    const std::string other = path_of(item.file_info.url);

    Lookup first = cached(s.ctx, path);
    ASSERT_TRUE(first.found);
    expect_same(first, fresh(s.ctx, path));
    expect_same(cached(s.ctx, path), first);  // the kept copy
    // A request changes its record (a growing file's size, its protection):
    // the next request is not lent the changed record.
    int32_t parent = -1;
    cds_object* lent = dmshttp::item_by_url_cached(s.ctx, path.c_str(), &parent);
    ASSERT_NE(nullptr, lent);
    lent->file_info.itemSize += 1000;
    lent->file_info.secured = 1;
    cds_object_set_text(&lent->dlna_info.DlnaFeatures, "DLNA.ORG_OP=00");
    expect_same(cached(s.ctx, path), first);
    lent = dmshttp::item_by_url_cached(s.ctx, path.c_str(), &parent);
    ASSERT_NE(nullptr, lent);
    cds_object* again = dirdb_copy_item_by_url(s.ctx, path.c_str());
    ASSERT_NE(nullptr, again);
    EXPECT_EQ(again->file_info.secured, lent->file_info.secured);
    EXPECT_STREQ(again->dlna_info.DlnaFeatures ? again->dlna_info.DlnaFeatures : "",
                 lent->dlna_info.DlnaFeatures ? lent->dlna_info.DlnaFeatures : "");
    cds_object_free_copy(again);
    expect_same(cached(s.ctx, other), fresh(s.ctx, other));  // another URL is looked up
    expect_same(cached(s.ctx, path), first);

    // The file grows: the URL answers what the database holds now.
    std::filesystem::resize_file(file, first.size + 4096);
    s.rescan(s.media);
    expect_same(cached(s.ctx, path), fresh(s.ctx, path));

    std::filesystem::remove(file);
    s.rescan(s.media);
    EXPECT_FALSE(fresh(s.ctx, path).found);
    EXPECT_FALSE(cached(s.ctx, path).found);
    expect_same(cached(s.ctx, other), fresh(s.ctx, other));
}

}  // namespace
