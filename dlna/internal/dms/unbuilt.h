/* Entry points of the components this server does not build yet (transcoded
 * resources, protection attributes and stream prefixes). Each
 * answers as that component would with nothing to offer; see unbuilt.cpp. */
#ifndef DMS_UNBUILT_H
#define DMS_UNBUILT_H
#include <stdint.h>

#include "dirdbase.h"
#include "dlna_stream.h"
#include "metadb_media.h"
#include "vupnp.h"

#ifdef __cplusplus
extern "C" {
#endif

struct sqlite3;

/* Protection attributes and stream prefixes of files. */
void metaDB_updateMediaPerm(struct sqlite3* db, const char* fullpath, uint32_t secured,
                            uint32_t streamingEncrypted, uint32_t fileEncrypted);
void metaDB_updateMediaPrefix(struct sqlite3* db, const char* fullpath, const uint8_t* data,
                              uint32_t length);
/* Refreshes secured, streamingEncrypted, fileEncrypted and dtcp_protected of
 * the item from the media database. */
void update_security_attributes(struct virdir_context* ctx, struct cds_object* item);
/* The stream prefix stored for path into buffer (at most 192 bytes); its
 * length, 0 when none. */
int metaDB_getMediaPrefix(struct sqlite3* db, const char* path, uint8_t* buffer);

/* Transcoded resources. */
void metaDB_deleteMediaRes(struct sqlite3* db, int media_id);
int metaDB_getMediaResCount(struct sqlite3* db, int media_id);
int metaDB_getMediaResNextId(struct sqlite3* db, int media_id, int current_res_media_id);
void metaDB_getMediaResByResId(struct sqlite3* db, int res_media_id, char** res_url,
                               char** res_mime_protocol, char** res_resolution);

#ifdef __cplusplus
}
#endif
#endif
