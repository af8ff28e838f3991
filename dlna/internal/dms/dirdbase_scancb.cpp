/* The directory walk of a rescan: the per-file callback (extension filter,
 * file-count limit, item building, enrichment and placing under the parent
 * container) and the walk that probes files on a small worker pool while it
 * inserts the items in walk order. */
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "dirdbase_folder.h"
#include "dirdbase_item_internal.h"
#include "dirdbase_scancb_internal.h"
#include "dms_msg.h"
#include "metadb_playlist.h"
#include "dirdbase_enrich.h"
#include "metadb_media.h"
#include "unbuilt.h"
#include "vdlna_dms.h"

int32_t scanned_file_count = 0;
uint8_t scan_limit_reached = 0;

static uint64_t now_us()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000u + (uint64_t)ts.tv_nsec / 1000u;
}

static bool starts_with(const char* text, const char* prefix)
{
    return prefix && *prefix && strncmp(text, prefix, strlen(prefix)) == 0;
}

static bool is_artwork(sqlite3* db, const char* path)
{
    return starts_with(path, albumart_path) || metaDB_isArt(db, path) != 0;
}

static bool wants_thumbnail(const virdir_context* ctx, const cds_object* item)
{
    const DmsOpenSettings* s = ctx->settings;
    return s && !s->CTT_TEST && !s->UPnP_UCTT && strcmp(item->mime_class, "object.item.videoItem") == 0 &&
           albumart_path && s->enableThumbnailGen;
}

static bool limit_reached_now()
{
    if (scan_limit_reached) return true;
    if (scanned_file_count < max_media_files) return false;
    printf("\nScanFileCallback(): The current scanned files(%d) is over the limit(%d)\n\n",
           scanned_file_count, max_media_files);
    scan_limit_reached = 1;
    return true;
}

/* Extension filter: admitted when the table is empty or lists it. */
static bool extension_admitted(const std::string& ext)
{
    if (!fileExtension[0][0]) return true;
    for (int row = 0; row < DIRDB_EXT_ROWS && fileExtension[row][0]; ++row)
        if (strcasecmp(fileExtension[row], ext.c_str()) == 0) return true;
    return false;
}

static void refuse_extension(virdir_context* ctx, const ScanFileInfo* info, const std::string& ext)
{
    const DmsOpenSettings* s = ctx->settings;
    if (ext.rfind("nav", 0) == 0 || ext.rfind("info", 0) == 0) {
        DMS_MSG("ScanFileCallback(): skip known non-video stream file(%s)\n", info->fullPath);
    } else if (!s || !s->supportPlaylist) {
        DMS_MSG("ScanFileCallback(): ext(%s) is not supported\n", ext.c_str());
    } else if (ext == "m3u" || ext.rfind("m3u8", 0) == 0 || ext.rfind("pls", 0) == 0) {
        DMS_MSG("ScanFileCallback(): The support of playlist(%s) is enabled\n", info->fullPath);
        metaDB_scan_playlist(ctx->metaDB_sql_handle, info->fullPath, info->fileName, ext.c_str());
    } else {
        DMS_MSG("ScanFileCallback(): The support of playlist(%s) is not enabled\n", info->fullPath);
    }
}

extern "C" int dirdb_scan_admit(virdir_context* ctx, const ScanFileInfo* info)
{
    DMS_MSG("ScanFileCallback(): \n");
    if (!ctx || !info || !info->fullPath || !info->fileName) return 0;
    if (scan_limit_reached) return 0;
    DMS_MSG("ScanFileCallback(): sql_handle=%p\n", (void*)ctx->metaDB_sql_handle);
    if (limit_reached_now()) return 0;
    const char* dot = strrchr(info->fileName, '.');
    if (dot) {
        std::string ext(dot + 1);
        for (char& c : ext) c = (char)tolower((unsigned char)c);
        if (!extension_admitted(ext)) {
            refuse_extension(ctx, info, ext);
            return 0;
        }
    }
    sqlite3* db = ctx->metaDB_sql_handle;
    if (is_artwork(db, info->fullPath) && metaDB_isFileInsertedItem(db, info->fullPath)) {
        DMS_MSG("ScanFileCallback(): Skip the inserted albumArt file(%s)\n", info->fullPath);
        return 0;
    }
    return 1;
}

extern "C" cds_object* dirdb_scan_build(virdir_context* ctx, const ScanFileInfo* info,
                                        uint64_t* probe_us)
{
    DMS_MSG("ScanFileCallback(): create_new_item()\n");
    uint64_t start = now_us();
    cds_object* item = dirdb_new_file_item(ctx, 0, info->fullPath, info->fileSize,
                                           info->fileName, "1");
    if (item && dirdb_populate_item(ctx, item, 0, 0) != 0) {
        release_new_item(ctx, item);
        item = nullptr;
    }
    if (item && access(info->fullPath, F_OK) != 0) {
        /* Its probe failed because it is gone: no item from the extension. */
        printf("ScanFileCallback(): file(%s) was removed while scanned, skipped\n", info->fullPath);
        release_new_item(ctx, item);
        item = nullptr;
    }
    /* The picture is decoded here, where the probe workers run side by side. */
    if (item && wants_thumbnail(ctx, item)) dirdb_prepare_thumbnail(item);
    if (probe_us) *probe_us = now_us() - start;
    if (!item) DMS_MSG("ScanFileCallback():create_new_item failed\n");
    return item;
}

static void enrich(virdir_context* ctx, cds_object* item, const char* path)
{
    const DmsOpenSettings* s = ctx->settings;
    sqlite3* db = ctx->metaDB_sql_handle;
    const char* dot = strrchr(path, '.');
    if (dot && strcasecmp(dot + 1, "mp3") == 0) get_mp3_tag_info(db, item, path);
    if (s && s->transcodedDir[0]) add_multi_resource(db, item, s->transcodedDir);
    if (wants_thumbnail(ctx, item)) Generate_Video_Thumbnail(db, item, path);
}

/* Inserts under the tree lock; false when the item could not be stored. */
static bool place_locked(cds_object* parent, cds_object* item, bool art,
                         bool uncounted)
{
    dirdb_write_guard hold;
    cds_object* container = art && sql_cds_tree ? nullptr : parent;
    if (insert_item(container, item) != 0) return false;
    /* Artwork and transcoded copies are not counted in the parent. */
    if (container && uncounted && container->container.item_count)
        container->container.item_count--;
    return true;
}

static void record_media_row(virdir_context* ctx, cds_object* item, bool art)
{
    sqlite3* db = ctx->metaDB_sql_handle;
    const char* path = item->file_info.fullpath;
    const char* url = item->file_info.url;
    if (art) {
        artworkDB_addArt(db, path);
        metaDB_updateArtworkUri(db, path, url);
        metaDB_modifyMediaArtworkUri(db, path, url);
        /* Media stored before their picture got its URL take it at the refresh. */
        metaDB_markArtworkUsersChanged(db, path);
    } else if (strcmp(item->mime_class, "object.item.imageItem.photo") == 0) {
        DMS_MSG("ScanFileCallback(): add image in metaDB automatically\n");
        metaDB_addImageMedia(db, path, item->mime_class, url);
    } else {
        DMS_MSG("ScanFileCallback(): update metadata\n");
        metaDB_updateMediaUri(db, path, url);
        DMS_MSG("ScanFileCallback(): Media's URI is updated\n");
    }
}

/* The links known already (album art, icon, transcoded copy) are applied
 * before the item is stored, so that the stored row carries them. */
static void apply_known_links(virdir_context* ctx, cds_object* item, bool art)
{
    if (art || strcmp(item->mime_class, "object.item.imageItem.photo") == 0) return;
    item_update_metadata(item, ctx->metaDB_sql_handle);
}

static void trace_placed(cds_object* item, cds_object* parent, bool art, bool xcoded)
{
    const char* path = item->file_info.fullpath;
    if (art) DMS_MSG("ScanFileCallback(): albumart file(%s) is inserted (%s)\n", path, item->file_info.url);
    else if (xcoded)
        DMS_MSG("ScanFileCallback(): xcoded file(%s) is inserted under containet(%s,Id=%d)\n", path,
                parent->title, parent->id);
    else
        DMS_MSG("ScanFileCallback(): file(%s) is inserted under containet(%s,Id=%d), update its "
                "Uri(%s)\n", path, parent->title, parent->id, item->file_info.url);
}

extern "C" int dirdb_scan_place(scan_context* sc, cds_object* item)
{
    virdir_context* ctx = sc->ctx;
    if (limit_reached_now()) {
        release_new_item(ctx, item);
        return 0;
    }
    if (dirdb_merge_protocol(ctx, item) != 0) printf("%s:malloc fail\n", "populate_item_and_file_info");
    const char* path = item->file_info.fullpath;
    /* With folders mapped, the folders above the file are built first. */
    dirdb_build_file_folders(sc, path);
    cds_object* parent = getParentContainerByFullpathFromItemClass(ctx, path, item->mime_class);
    if (!parent) {
        /* Checked before enrichment: a file without a container costs nothing more. */
        printf("ScanFileCallback(): Can't insert this media(%s) with mime_class(%s)\n", path,
               item->mime_class);
        release_new_item(ctx, item);
        return 0;
    }
    /* A file keeps the id it had while it is unchanged; new files get new ids
     * in insertion order, above every id known. */
    item->id = dirdb_file_item_id(ctx, item);
    cds_object_make_url(ctx, item);
    enrich(ctx, item, path);
    const DmsOpenSettings* s = ctx->settings;
    bool art = is_artwork(ctx->metaDB_sql_handle, path);
    bool xcoded = !art && s && s->transcodedDir[0] && strstr(path, s->transcodedDir);
    DMS_MSG("ScanFileCallback(): To insert_item(%s,Id=%d) under containet(%s,Id=%d). Is path(%s) "
            "under albumart_path(%s)\n", item->title, item->id, parent->title, parent->id, path,
            albumart_path ? albumart_path : "");
    apply_known_links(ctx, item, art);
    if (!place_locked(parent, item, art, art || xcoded)) {
        printf("ScanFileCallback(): item(%s) could not be stored, file skipped\n", path);
        release_new_item(ctx, item);
        return 0;
    }
    trace_placed(item, parent, art, xcoded);
    record_media_row(ctx, item, art);
    if (item->id + 1 > sc->next_object_id) sc->next_object_id = item->id + 1;
    ++scanned_file_count;
    if (sql_cds_tree) release_new_item(ctx, item);
    else add_to_free_list(ctx, item);
    return 1;
}

extern "C" int ScanFileCallback(void* user, ScanFileInfo* info)
{
    scan_context* sc = (scan_context*)user;
    if (!sc || !info || !dirdb_scan_admit(sc->ctx, info)) return 0;
    cds_object* item = dirdb_scan_build(sc->ctx, info, nullptr);
    return item ? dirdb_scan_place(sc, item) : 0;
}
