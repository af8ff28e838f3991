// Shared set-up of the folder-container tests: a started ContentDirectory
// over a temporary media tree, scanned by the real scan thread with the
// folder hierarchy mirrored (or not), in either storage mode.
#pragma once
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "CDS.h"
#include "cds_tree_fixture.h"
#include "dirdbase_folder.h"
#include "scan_support.h"

namespace foldertest {

constexpr const char* kVideo = "object.item.videoItem";
constexpr const char* kMusic = "object.item.audioItem.musicTrack";
constexpr const char* kPhoto = "object.item.imageItem.photo";

// The scanner tests' server, started as the ContentDirectory (so that Browse
// reaches it) with the folder setting chosen.
class Server : public scantest::Server {
public:
    Server(const dmstest::TempDir& dir, bool sql_tree, bool map_folders = true)
        : scantest::Server(dir, sql_tree)
    {
        settings.mapFolderStructure = map_folders ? 1 : 0;
    }
    ~Server()
    {
        if (ctx) cds_finish();
        ctx = nullptr;
    }

    bool open()
    {
        if (cds_init("http://127.0.0.1:4321/cds", &settings) != 0) return false;
        ctx = get_pdirdbase();
        return ctx && scantest::wait_for(
                          [] { return VDlna_Dms_GetScanState() == SCAN_STATE_READY; }, 5000);
    }
    void rescan() { scantest::Server::rescan(media); }

    // A fixture copied to media/<rel>.
    void add(const std::string& fixture_name, const std::string& rel)
    {
        scantest::copy_file(dmstest::fixture(fixture_name), media + "/" + rel);
    }
    // The folder container of media/<rel> ("" for media itself) in a class tree.
    cds_object* folder(const std::string& rel, const char* cls = kVideo)
    {
        std::string path = rel.empty() ? media : media + "/" + rel;
        return getContainerByFullpathFromItemClass(ctx, path.c_str(), cls);
    }
    bool has_item(const std::string& rel)
    {
        cds_object* item = getItemByFullpath(ctx, (media + "/" + rel).c_str());
        dirdb_release_lookup(item);
        return item != nullptr;
    }
};

// A container's children browsed `page` at a time up to `upto`: the objects
// in order, with each page's NumberReturned and TotalMatches.
struct Paged {
    std::vector<cdscheck::Object> objects;
    std::vector<uint32_t> returned, totals;
};

inline Paged browse_pages(uint32_t id, uint32_t page, uint32_t upto)
{
    Paged p;
    for (uint32_t start = 0; start < upto; start += page) {
        cdstest::Answer a = cdstest::browse(id, "BrowseDirectChildren", "*", start, page);
        EXPECT_EQ(a.rc, 0);
        EXPECT_TRUE(a.didl.ok) << a.didl.error;
        p.returned.push_back(a.returned);
        p.totals.push_back(a.total);
        p.objects.insert(p.objects.end(), a.didl.objects.begin(), a.didl.objects.end());
    }
    return p;
}

}  // namespace foldertest
