// A started ContentDirectory over a real directory database in a temporary
// folder (list or database mode), with helpers that put containers and items
// into the tree the way the scanner does, and that run Browse and Search.
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <string>
#include <thread>

#include "CDS.h"
#include "cds_didl_check.h"
#include "dirdbase.h"
#include "dirdbase_scan.h"
#include "dms_test.h"
#include "vdlna_dms.h"

namespace cdstest {

// The starting rc of -1 is overwritten by run(). didl is filled when rc is 0, while text keeps the
// raw answer for failed calls too.
struct Answer {
    int rc = -1;
    uint32_t returned = 0, total = 0, update = 0;
    std::string text;
    cdscheck::Didl didl;
};

// The temporary folder is a member, so it exists before the constructor body writes its path into
// the settings and outlives cds_finish() in the destructor body.
class CdsTree {
public:
    explicit CdsTree(bool database_mode) {
        // settings_ has no initialiser of its own, so it is zeroed before the two fields used here
        // are set.
        memset(&settings_, 0, sizeof settings_);
        snprintf(settings_.metaDbDir, sizeof settings_.metaDbDir, "%s", dir_.path().c_str());
        settings_.sql_cds_tree = database_mode ? 1 : 0;
        rc_ = cds_init("http://255.255.255.255:4321/cds", &settings_);
        ctx_ = get_pdirdbase();
        // The scan thread prepares the database first; insert once it is ready.
        dmstest::wait_scan_ready(5000);
    }
    ~CdsTree() { cds_finish(); }

    bool ok() const { return rc_ == 0 && ctx_ && ctx_->DirRoot; }
    virdir_context* ctx() const { return ctx_; }
    const dmstest::TempDir& dir() const { return dir_; }

    // Answers the new container's id, or 0 when the parent is unknown, no user container id is
    // free or the insert fails.
    uint32_t add_container(uint32_t parent_id, const char* title) {
        cds_object* parent = get_container(ctx_->DirRoot, parent_id);
        uint32_t id = getFreeUserContainerId(ctx_);
        if (!parent || !id || !create_and_insert_container(ctx_, parent, id, title, "1")) return 0;
        return id;
    }

    // An item as a directory scan would store it; answers its id (0 on failure).
    uint32_t add_item(uint32_t parent_id, const std::string& title, const char* cls,
                      const std::string& path, uint32_t secured = 0) {
        cds_object* parent = get_container(ctx_->DirRoot, parent_id);
        if (!parent) return 0;
        cds_object* item = cds_object_create();
        // The id comes first because the size below is derived from it: item 5000 gets 6000 bytes,
        // so items differ in size.
        item->id = dirdb_take_object_ids(ctx_, 1);
        snprintf(item->restricted, sizeof item->restricted, "1");
        cds_object_set_title(item, title.c_str());
        snprintf(item->mime_class, sizeof item->mime_class, "%s", cls);
        cds_object_set_fullpath(item, path.c_str());
        snprintf(item->file_info.protocol, sizeof item->file_info.protocol,
                 "http-get:*:video/mpeg:DLNA.ORG_PN=MPEG_PS_PAL;DLNA.ORG_OP=01");
        item->file_info.MediaType = DMS_MEDIA_VIDEO;
        item->file_info.itemSize = 1000 + item->id;
        item->file_info.secured = secured;
        item->dlna_info.itemType = DMS_ITEM_FILE;
        cds_object_make_url(ctx_, item);
        if (prepare_) prepare_(item);
        // The id is copied out because the object may be destroyed before the return.
        uint32_t id = item->id;
        // A refused insert leaves the object with this function, which destroys it.
        if (insert_item(parent, item) != 0) {
            cds_object_destroy(item);
            return 0;
        }
        // After a successful insert, database mode is done with the object and destroys it here;
        // list mode hands it to the context's free list instead, since the tree goes on using it.
        if (sql_cds_tree) cds_object_destroy(item);
        else add_to_free_list(ctx_, item);
        return id;
    }

    // Called on each new item before it is stored (extra fields).
    void (*prepare_)(cds_object*) = nullptr;

private:
    dmstest::TempDir dir_;
    DmsOpenSettings settings_;
    int rc_ = -1;
    virdir_context* ctx_ = nullptr;
};

// Runs cds_browse or cds_search through their common signature. The result buffer belongs to this
// function, so its text is copied into the Answer before the buffer is freed.
inline Answer run(int (*core)(CDS_REQUEST*, uint8_t, CDS_RESULT*), uint32_t id, const char* flag,
                  const char* filter, uint32_t start, uint32_t count, uint8_t authorised = 1) {
    Answer a;
    CDS_RESULT result = {};
    result.Result = buffer_new();
    CDS_REQUEST req = {id, flag, filter, start, count, ""};
    a.rc = core(&req, authorised, &result);
    a.returned = result.NumberReturned;
    a.total = result.TotalMatches;
    a.update = result.UpdateID;
    // A buffer without data leaves the text empty.
    if (result.Result->data) a.text = result.Result->data;
    buffer_free(result.Result);
    // Parsing is limited to successful calls.
    if (a.rc == 0) a.didl = cdscheck::parse_result(a.text);
    return a;
}

inline Answer browse(uint32_t id, const char* flag, const char* filter, uint32_t start,
                     uint32_t count, uint8_t authorised = 1) {
    return run(cds_browse, id, flag, filter, start, count, authorised);
}

// The criteria travel in the request slot that browse() uses for its flag. Here authorised comes
// before filter, the reverse of run(), so mind the order when passing both.
inline Answer search(uint32_t id, const char* criteria, uint32_t start, uint32_t count,
                     uint8_t authorised = 1, const char* filter = "*") {
    return run(cds_search, id, criteria, filter, start, count, authorised);
}

}  // namespace cdstest
