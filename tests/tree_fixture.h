// Shared set-up of the content-tree tests: a directory database opened on a
// real database file in a temporary folder, in either storage mode, and
// items built the way a scan builds them.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <unistd.h>
#include <string>

#include "dirdbase.h"
#include "dms_test.h"
#include "vdlna_dms.h"

namespace treetest {

inline void set_text(char* dst, size_t cap, const std::string& text)
{
    snprintf(dst, cap, "%s", text.c_str());
}

// An open directory database; closed again when the fixture ends.
class OpenTree {
public:
    explicit OpenTree(int sql_mode, uint8_t xbox = 0, uint8_t map_folders = 0,
                      const char* extensions = nullptr)
    {
        memset(&settings_, 0, sizeof settings_);
        set_text(settings_.metaDbDir, sizeof settings_.metaDbDir, dir_.path());
        settings_.sql_cds_tree = static_cast<uint8_t>(sql_mode);
        settings_.SupportXbox = xbox;
        settings_.mapFolderStructure = map_folders;
        settings_.fileExtension = extensions ? strdup(extensions) : nullptr;
        ctx_ = init_database("http://127.0.0.1:4321/cds", &settings_);
        wait_until_ready();
    }
    ~OpenTree()
    {
        finish_database(ctx_);
        free(settings_.fileExtension);
    }
    OpenTree(const OpenTree&) = delete;
    OpenTree& operator=(const OpenTree&) = delete;

    virdir_context* ctx() const { return ctx_; }
    cds_object* root() const { return ctx_->DirRoot; }
    cds_object* container(uint32_t id) const { return get_container(ctx_->DirRoot, id); }
    const std::string& dir() const { return dir_.path(); }
    DmsOpenSettings& settings() { return settings_; }

    // Builds an item as a scan does and inserts it under the container;
    // answers its id (0 when the insertion failed).
    uint32_t add_item(uint32_t container_id, const std::string& title, const std::string& path,
                      const char* mime_class = "object.item.videoItem")
    {
        cds_object* item = cds_object_create();
        item->id = dirdb_take_object_ids(ctx_, 1);
        cds_object_set_title(item, title.c_str());
        snprintf(item->mime_class, sizeof item->mime_class, "%s", mime_class);
        snprintf(item->restricted, sizeof item->restricted, "1");
        if (cds_object_set_fullpath(item, path.c_str()) != 0) {
            cds_object_destroy(item);
            return 0;
        }
        snprintf(item->file_info.protocol, sizeof item->file_info.protocol,
                 "http-get:*:video/mpeg:*");
        item->file_info.MediaType = DMS_MEDIA_VIDEO;
        cds_object_make_url(ctx_, item);
        uint32_t id = item->id;
        int rc = insert_item(container(container_id), item);
        if (sql_cds_tree) {
            cds_object_destroy(item);
        } else if (rc == 0) {
            add_to_free_list(ctx_, item);
        } else {
            cds_object_destroy(item);
        }
        return rc == 0 ? id : 0;
    }

private:
    // Content is inserted only once the scan thread is serving, as in the
    // server; a build without the scan thread leaves the state at stop.
    static void wait_until_ready()
    {
        for (int i = 0; i < 300; ++i) {
            int32_t state = VDlna_Dms_GetScanState();
            if (state == SCAN_STATE_READY || (state == SCAN_STATE_STOP && i >= 20)) return;
            usleep(10000);
        }
    }

    dmstest::TempDir dir_;
    DmsOpenSettings settings_;
    virdir_context* ctx_ = nullptr;
};

// A looked-up record, released when the caller owns it.
struct Found {
    cds_object* obj;
    explicit Found(cds_object* o) : obj(o) {}
    ~Found() { dirdb_release_lookup(obj); }
    Found(const Found&) = delete;
    Found& operator=(const Found&) = delete;
    cds_object* operator->() const { return obj; }
    explicit operator bool() const { return obj != nullptr; }
};

}  // namespace treetest
