/* Entry points of the components this server does not build yet (media rows
 * and artwork links, transcoded resources,
 * music groups, protection attributes and stream prefixes). Each
 * answers as that component would with nothing to offer; see unbuilt.cpp. */
#ifndef DMS_UNBUILT_H
#define DMS_UNBUILT_H
#include <stdint.h>

#include "dirdbase.h"
#include "dlna_stream.h"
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

/* Media rows and artwork links. */
int artworkDB_config(struct sqlite3* db); /* 0 when read whole, 1 otherwise */
int metaDB_isArt(struct sqlite3* db, const char* path);
int metaDB_isFileInsertedItem(struct sqlite3* db, const char* path);
int artworkDB_addArt(struct sqlite3* db, const char* path);
int metaDB_updateArtworkUri(struct sqlite3* db, const char* art_path, const char* url);
int metaDB_modifyMediaArtworkUri(struct sqlite3* db, const char* art_path, const char* url);
int metaDB_updateMediaUri(struct sqlite3* db, const char* media_path, const char* url);
int metaDB_addImageMedia(struct sqlite3* db, const char* media_path, const char* mime_class,
                         const char* url);
void metaDB_addMp3Media(struct sqlite3* db, const char* path, const char* mime_class,
                        const char* url, const char* artist, const char* album_title,
                        const char* genre, const char* date, const char* tracknum);
void metaDB_itemInfoIsUpdated(struct sqlite3* db, const char* path);
int metaDB_HasMovieInfo(struct sqlite3* db, const char* path);
void metaDB_updateItemMovieInfo(struct sqlite3* db, cds_object* item, int lookup);

/* Transcoded resources. */
void metaDB_deleteMediaRes(struct sqlite3* db, int media_id);
int metaDB_getMediaResCount(struct sqlite3* db, int media_id);
int metaDB_getMediaResNextId(struct sqlite3* db, int media_id, int current_res_media_id);
void metaDB_getMediaResByResId(struct sqlite3* db, int res_media_id, char** res_url,
                               char** res_mime_protocol, char** res_resolution);

/* Music groups. */
char** metaDB_getListOfMusicSubContainer(virdir_context* ctx, uint32_t parent_id,
                                         const char* column);
uint32_t metaDB_setupAudioGroup(virdir_context* ctx, uint32_t parent_id, uint32_t group_id,
                                const char* column, const char* value);

#ifdef __cplusplus
}
#endif
#endif
