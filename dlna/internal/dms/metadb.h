/* The media database "metadb.sl3db": file life and schema, the statement
 * executor, object rows, object queries and paging, deletion, clean-up, URL
 * lookup and HLS resource rows. Every operation here is callable from C. */
#ifndef DMS_METADB_H
#define DMS_METADB_H
#include <stddef.h>
#include <stdint.h>
#include <sqlite3.h>
#include "buffer.h"
#include "dms_profiles.h"
#include "metadb_playlist.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct cds_object cds_object;
typedef struct virdir_context virdir_context;
typedef struct DmsOpenSettings DmsOpenSettings;

#define METADB_SCHEMA_VERSION 32
#define METADB_FILE_NAME "metadb.sl3db"
/* Longest database path accepted (characters, terminator not counted). */
#define METADB_PATH_MAX 1023

/* ---- File, schema and lifecycle ---- */

/* Builds "<dir>/metadb.sl3db" into out (size bytes). 0 on success; -1 with a
 * message when the path would not fit (it is never cut). */
int metaDB_makePath(const char* dir, char* out, size_t size);
/* Opens (creates, re-creates on a version/mode change or a foreign/corrupt
 * file) and empties the database; the main connection or NULL. */
sqlite3* metaDB_init(const char* path, DmsOpenSettings* settings);
/* 0 closed, 5 no connection, else the close's error code. Finalizes the
 * connection's statements first; a busy close is retried for at most
 * about three seconds. */
int metaDB_term(sqlite3* db);
sqlite3* metaDB_open(const char* path);
void metaDB_close(sqlite3* db);
/* Lets go of the page caches of db and of its idle pooled readers. */
void metaDB_release_memory(sqlite3* db);
/* Empties the content tables (system and media_res survive); 0 on success,
 * else the first failing statement's error code. */
int metaDB_resetMediaInfo(sqlite3* db);
/* Stores mediaDir, extMediaDir and recordedDir in the system row; 0 or the
 * error code. */
int metaDB_updateSystemSetting(sqlite3* db, DmsOpenSettings* settings);

/* Runs a statement without result rows; busy is retried once a second. 0 or
 * the SQLite error code. */
int blocked_sqlite3_exec(sqlite3* db, const char* statement, const char* label);
/* The same for a statement with '?' parameters, bound in order from the
 * arguments described by types: 's' text (const char*, NULL binds SQL NULL),
 * 'i' int, 'l' int64_t, 'd' double, 'b' blob (const void*, int length). */
int blocked_sqlite3_exec_bind(sqlite3* db, const char* label, const char* statement,
                              const char* types, ...);
/* New copy of text with every single quote doubled; the caller frees it. */
char* esc_sql_str(const char* text);

/* Scan batches: between begin and commit the object writes of the connection
 * share transactions committed every few hundred rows or quarter second.
 * Writes work without a batch too (one transaction per object). 0 or the
 * error code. */
int metaDB_beginBatch(sqlite3* db);
int metaDB_commitBatch(sqlite3* db);

/* ---- Object rows ---- */

/* 0 stored; 1 the id is stored already (or the probe failed); -1 a write
 * failed and nothing of the object was kept. */
int32_t metaDB_insertItem(sqlite3* db, cds_object* container, cds_object* item);
/* 0 or the error code of the update. */
int metaDB_saveItemMeta(cds_object* item, sqlite3* db);
int32_t metaDB_getParentId(virdir_context* ctx, cds_object* object);
void metaDB_freeItemPtr(cds_object* item);
cds_object* metaDB_copy_upnp_item(virdir_context* ctx, char* sql_cmd, cds_object* item);
void metaDB_readObjectColumns(cds_object* item, sqlite3_stmt* stmt);
void metaDB_readItemColumns(cds_object* item, sqlite3_stmt* stmt);
void metaDB_readDlnaProfileColumns(dlna_profile* profile, sqlite3_stmt* stmt);
void metaDB_readFileInfoColumns(cds_object* item, sqlite3_stmt* stmt);
void metaDB_readChannelInfoColumns(cds_object* item, sqlite3_stmt* stmt);
int isMusicSubContainer(virdir_context* ctx, uint32_t container_id);
/* The same test on a container of the tree (the caller holds the tree). */
int isMusicGroupContainer(const cds_object* container);

/* ---- Object queries and paging ---- */

#define GET_ITEM_BY_PARENT_INDEX 1
#define GET_ITEM_BY_COLUMN_STRING 2
#define GET_ITEM_BY_ID 3
#define GET_ITEM_META_UPDATED 4

/* Browse callback: (object, seen, StartingIndex, buffer, Filter, returned,
 * authorised, skipped). */
typedef void (*metaDB_browse_cb)(cds_object* object, uint32_t* seen, uint32_t StartingIndex,
                                 buffer* didl, const char* Filter, uint32_t* returned,
                                 uint8_t authorised, uint32_t* skipped);
/* Search callback: (buffer, Filter, item, criteria list, authorised,
 * requested count, result count, total count). */
typedef void (*metaDB_search_cb)(buffer* didl, const char* Filter, cds_object* item,
                                 void* criteria, uint8_t authorised, uint32_t count,
                                 uint32_t* result_count, uint32_t* total_count);

cds_object* metaDB_getItemByConditions(virdir_context* ctx, int condition, char** texts,
                                       const uint32_t* numbers);
cds_object* metaDB_getItemFromContWithIndex(virdir_context* ctx, uint32_t container_id,
                                            uint32_t index);
cds_object* metaDB_getItemByColumnString(virdir_context* ctx, const char* column,
                                         const char* value);
cds_object* metaDB_getItemById(virdir_context* ctx, uint32_t id);
cds_object* metaDB_getItemMetaChanged(virdir_context* ctx);

/* Pagers: album-art files (under albumart_path) and, for a client that is
 * not authorised, secured files take no page position. */
void metaDB_addObjectsFromContWithCount(virdir_context* ctx, uint32_t container_id,
                                        uint32_t count, metaDB_browse_cb callback,
                                        uint32_t* seen, uint32_t StartingIndex, buffer* didl,
                                        const char* Filter, uint32_t* returned,
                                        uint8_t authorised, uint32_t* skipped);
void metaDB_addSearchObjectsFromContWithCount(virdir_context* ctx, uint32_t container_id,
                                              uint32_t count, metaDB_search_cb callback,
                                              uint32_t StartingIndex, buffer* didl,
                                              const char* Filter, void* criteria,
                                              uint8_t authorised, uint32_t* result_count,
                                              uint32_t* total_count);
/* Items stored under the container (members for a music group). */
uint32_t metaDB_getChildItemCount(virdir_context* ctx, uint32_t container_id);
/* The items that the pagers hand out for a client: the child count without
 * album-art files and, unless authorised, secured files (TotalMatches). */
uint32_t metaDB_getVisibleChildItemCount(virdir_context* ctx, uint32_t container_id,
                                         uint8_t authorised);
cds_object* metaDB_getRefItem(virdir_context* ctx, cds_object* object);
void metaDB_deleteRefItem(virdir_context* ctx, cds_object* object);

/* ---- Deletion, clean-up, URL lookup and HLS resources ---- */

/* The deleted item's parent_id; 0 when it is not stored or the query fails. */
int32_t metaDB_deleteMediaItem(virdir_context* ctx, uint32_t id);
int32_t metaDB_deleteMediaItemOfContainer(virdir_context* ctx, uint32_t container_id);
/* Deletes the file items at path and below it (whole path components only). */
int32_t metaDB_deleteMediaItemWithPathPrefix(virdir_context* ctx, const char* path);
void metaDB_remove_missed_files(DmsOpenSettings* settings, virdir_context* ctx);
uint32_t metaDB_getItemIdByUrl(sqlite3* db, const char* url);
/* The id a file had when it was last scanned with this size and modification
 * time (0 when none), its record, and the largest id recorded. */
uint32_t metaDB_getKnownObjectId(sqlite3* db, const char* fullpath, int64_t size, int64_t mtime);
int metaDB_setKnownObjectId(sqlite3* db, const char* fullpath, uint32_t id, int64_t size,
                            int64_t mtime);
uint32_t metaDB_getMaxKnownObjectId(sqlite3* db);
/* 1 when an object row holds the id (database mode). */
int metaDB_objectIdStored(sqlite3* db, uint32_t id);
uint32_t metaDB_getHlsResCount(sqlite3* db, const char* url);
int metaDB_getHlsResTitleFromOrigUrl(sqlite3* db, const char* url, int index, char* title,
                                     size_t size);
/* Host entry: one HLS variant of the item media_id, published at res_url,
 * whose playlist is title + ".m3u8" under the HTML root; 0, or -1. */
int metaDB_addHlsRes(sqlite3* db, uint32_t media_id, const char* title, const char* res_url,
                     const char* resolution);
void metaDB_updateAlbumart_uri(sqlite3* db, const char* picture_path, const char* url);

/* ---- Protection attributes and stream prefixes (per file path) ---- */

/* The size of the prefix field of a streaming session. */
#define METADB_STREAM_PREFIX_MAX 192
/* Creates the path's row or replaces its three flags (stored 0 or 1); 0, or -1
 * when nothing was stored. */
int metaDB_updateMediaPerm(sqlite3* db, const char* fullpath, uint32_t secured,
                           uint32_t streamingEncrypted, uint32_t fileEncrypted);
/* 0 the path has a row (its flags in the outputs), 1 it has none, -1 the
 * lookup failed; the outputs are 0 unless the answer is 0. */
int metaDB_getMediaPerm(sqlite3* db, const char* fullpath, uint32_t* secured,
                        uint32_t* streamingEncrypted, uint32_t* fileEncrypted);
/* Stores the prefix in the path's row (an empty one clears it); 0, or -1 when
 * it is longer than METADB_STREAM_PREFIX_MAX, the path has no row (its flags
 * come first) or the write failed: then nothing is stored. */
int metaDB_updateMediaPrefix(sqlite3* db, const char* fullpath, const uint8_t* data,
                             uint32_t length);
/* The prefix of the path into buffer (at most METADB_STREAM_PREFIX_MAX
 * bytes); its length, 0 when none. */
int metaDB_getMediaPrefix(sqlite3* db, const char* fullpath, uint8_t* buffer);

/* ---- Transcoded resources ----
 * Each row also keeps its main item's path: rows whose media_id names another
 * file after a new scan (ids are handed out anew) are not read. */

/* (media_id, res_media_id) is the row's identity: added, or its values
 * replaced. 0, or -1 when nothing was stored (media_id names no item of
 * item_type, res_url is missing or is the main item's own URL). */
int metaDB_addMediaRes(sqlite3* db, int media_id, int item_type, int res_media_id,
                       const char* res_mime_protocol, const char* res_url,
                       const char* res_resolution, int xcoded, int xcode_setting_index);
/* media_id is the identity: added when the media has no row, else every row
 * of the media overwritten. 0 or -1 as above. */
int metaDB_updateMediaRes(sqlite3* db, int media_id, int item_type, int res_media_id,
                          const char* res_mime_protocol, const char* res_url,
                          const char* res_resolution, int xcoded, int xcode_setting_index);
void metaDB_deleteMediaRes(sqlite3* db, int media_id);
int metaDB_getMediaResCount(sqlite3* db, int media_id);
/* The smallest res_media_id above current (0: the smallest); 0 when none. */
int metaDB_getMediaResNextId(sqlite3* db, int media_id, int current_res_media_id);
/* Outputs the row has become new heap copies; the others are left as given. */
void metaDB_getMediaResByResId(sqlite3* db, int res_media_id, char** res_url,
                               char** res_mime_protocol, char** res_resolution);
int metaDB_getMediaIdByXcodeUrl(sqlite3* db, const char* res_url, int item_type);
int metaDB_getXcodeSettingIndexByXcodeUrl(sqlite3* db, const char* res_url);

/* One part of a scheduled recording; texts are malloc'ed copies. */
typedef struct srs_part {
    char* tag;
    char* prop;
    char* value;
    struct srs_part* next;
} srs_part;
srs_part* metaDB_get_rs_parts(sqlite3* db, int rs_id);
int metaDB_validCDSObjectID(sqlite3* db, const char* id_text);

#ifdef __cplusplus
}
#endif
#endif
