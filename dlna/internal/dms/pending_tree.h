/* Functions the directory database calls that other components provide and
 * no committed header of theirs declares yet. */
#ifndef DMS_PENDING_TREE_H
#define DMS_PENDING_TREE_H
#include <stdint.h>

#include "dirdbase.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Of the scanner: title encoding for item URLs, the scan thread's entry
 * and its prompt stop. */
char* url_encode(const char* text);
void* bgScan_task(void* request);
void dms_scan_request_stop(void);

/* Of the media database: */

int metaDB_getMediaResCount(struct sqlite3* db, int media_id);
int metaDB_getMediaResNextId(struct sqlite3* db, int media_id, int current_res_media_id);
void metaDB_getMediaResByResId(struct sqlite3* db, int res_media_id, char** res_url,
                               char** res_mime_protocol, char** res_resolution);
char* metaDB_getPlaylistContent(virdir_context* ctx, const char* url, char* type, int* length);
int metaDB_HasMovieInfo(struct sqlite3* db, const char* path);
void metaDB_updateItemMovieInfo(struct sqlite3* db, cds_object* item, int lookup);

#ifdef __cplusplus
}
#endif
#endif
