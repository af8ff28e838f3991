/* Entry points of the components this server does not build yet (media rows
 * and artwork links, playlists, music groups). Each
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

/* Playlists and music groups. */
int metaDB_scan_playlist(struct sqlite3* db, const char* path, const char* name, const char* ext);
void metaDB_setupAudioPlaylist(virdir_context* ctx, uint32_t container_id);
char* metaDB_getPlaylistContent(virdir_context* ctx, const char* url, char* type, int* length);
char** metaDB_getListOfMusicSubContainer(virdir_context* ctx, uint32_t parent_id,
                                         const char* column);
uint32_t metaDB_setupAudioGroup(virdir_context* ctx, uint32_t parent_id, uint32_t group_id,
                                const char* column, const char* value);

#ifdef __cplusplus
}
#endif
#endif
