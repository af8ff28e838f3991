// Shared by the media database tests: a database-mode context on a real
// SQLite file in a temporary folder, and builders of file and channel items.
#pragma once
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "dirdbase.h"
#include "dms_test.h"
#include "metadb.h"

namespace metadbtest {

inline void set_text(char** field, const char* text) {
    free(*field);
    *field = text ? strdup(text) : nullptr;
}

// A zero-filled file item as a scan would build it (heap texts owned).
inline cds_object* file_item(uint32_t id, const std::string& title, const std::string& path) {
    auto* o = (cds_object*)calloc(1, sizeof(cds_object));
    o->id = id;
    strcpy(o->restricted, "0");
    snprintf(o->title, sizeof o->title, "%s", title.c_str());
    strcpy(o->mime_class, "object.item.videoItem");
    snprintf(o->file_info.fullpath, sizeof o->file_info.fullpath, "%s", path.c_str());
    snprintf(o->file_info.url, sizeof o->file_info.url, "http://127.0.0.1:9000/cds/ContentDir/%u_%s",
             id, title.c_str());
    strcpy(o->file_info.protocol, "http-get:*:video/mpeg:*");
    o->file_info.MediaType = 4;
    o->file_info.itemSize = 1234;
    o->dlna_info.ProtocolID = 1;
    o->dlna_info.PlaySpeedID = 1;
    strcpy(o->dlna_info.play_speed, "1");
    strcpy(o->dlna_info.proto_mime, "video/mpeg");
    o->dlna_info.itemType = DMS_ITEM_FILE;
    return o;
}

// Releases what a builder or a lookup made.
inline void free_item(cds_object* o) {
    if (!o) return;
    metaDB_freeItemPtr(o);
    free(o);
}

// Releases a built item whose profile is static (not a read-back copy).
inline void free_built(cds_object* o) {
    o->dlna_info.profile = nullptr;
    free_item(o);
}

class MetaDbTest : public ::testing::Test {
protected:
    void SetUp() override {
        sql_cds_tree = 1;
        enable_mediaClassification = 0;
        albumart_path = nullptr;
        path_ = dir_.file("metadb.sl3db");
        ctx_ = (virdir_context*)calloc(1, sizeof(virdir_context));
        ctx_->metaDB_sql_handle = metaDB_init(path_.c_str(), nullptr);
        ASSERT_NE(ctx_->metaDB_sql_handle, nullptr);
    }
    void TearDown() override {
        if (ctx_->metaDB_sql_handle) {
            EXPECT_EQ(metaDB_term(ctx_->metaDB_sql_handle), 0);
        }
        free(ctx_);
        albumart_path = nullptr;
        enable_mediaClassification = 0;
    }
    sqlite3* db() { return ctx_->metaDB_sql_handle; }

    // Stores a built file item under container (id) and releases it.
    int store(uint32_t container, cds_object* item) {
        cds_object parent{};
        parent.id = container;
        int rc = metaDB_insertItem(db(), container == (uint32_t)-1 ? nullptr : &parent, item);
        free_built(item);
        return rc;
    }
    // Counts the rows of a query's single column.
    long long scalar(const std::string& sql) {
        sqlite3_stmt* st = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db(), sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql;
        long long v = -1;
        if (st && sqlite3_step(st) == SQLITE_ROW) v = sqlite3_column_int64(st, 0);
        sqlite3_finalize(st);
        return v;
    }

    dmstest::TempDir dir_;
    std::string path_;
    virdir_context* ctx_ = nullptr;
};

}  // namespace metadbtest
