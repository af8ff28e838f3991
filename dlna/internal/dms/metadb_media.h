/* Media rows and artwork links of the media database: pictures and second
 * resources registered with their URLs, linked to the media they belong to,
 * MP3 tag values, the changed marks, the artwork configuration files and the
 * automatic poster matching, and the music groups. Callable from C. */
#ifndef DMS_METADB_MEDIA_H
#define DMS_METADB_MEDIA_H
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct sqlite3;
typedef struct cds_object cds_object;
typedef struct virdir_context virdir_context;

/* ---- Artwork registry ---- */

/* 0 when registered (now or before), else the SQLite error code. */
int artworkDB_addArt(struct sqlite3* db, const char* path);
/* The artwork id of path; 0 when it is no artwork or the lookup failed
 * (a failure is logged and never makes a file artwork). */
int metaDB_isArt(struct sqlite3* db, const char* path);
int metaDB_updateArtworkUri(struct sqlite3* db, const char* art_path, const char* url);
int metaDB_modifyMediaArtworkUri(struct sqlite3* db, const char* art_path, const char* url);
/* Marks changed every media row that links art_path (album art, icon or
 * second resource), so that the post-scan refresh applies a new URL. */
void metaDB_markArtworkUsersChanged(struct sqlite3* db, const char* art_path);

/* ---- Links: 0 written, 1 the same already / unknown artwork, else the
 * SQLite error code of the artwork lookup. ---- */
int artworkDB_addMediaArt(struct sqlite3* db, const char* media_path, const char* art_path);
int artworkDB_addMediaMultiRes(struct sqlite3* db, const char* media_path, const char* res_path);
int artworkDB_addMediaIcon(struct sqlite3* db, const char* media_path, const char* icon_path);

/* ---- Media URL and tags ---- */
int metaDB_updateMediaUri(struct sqlite3* db, const char* media_path, const char* url);
int metaDB_addImageMedia(struct sqlite3* db, const char* media_path, const char* mime_class,
                         const char* url);
void metaDB_addMp3Media(struct sqlite3* db, const char* path, const char* mime_class,
                        const char* url, const char* artist, const char* album_title,
                        const char* genre, const char* date, const char* tracknum);

/* ---- Readers ---- */
int metaDB_HasMovieInfo(struct sqlite3* db, const char* path);
/* New URL text ("upnp:albumArtURI", "upnp:icon" or "res") or NULL. */
char* metaDB_getMovieInfo(struct sqlite3* db, const char* media_path, const char* tag);
void metaDB_updateItemMovieInfo(struct sqlite3* db, cds_object* item, int lookup);
int metaDB_hasArtworkUri(struct sqlite3* db, const char* path);
int metaDB_isFileInsertedItem(struct sqlite3* db, const char* path);
/* Calls back with each published URL of a second resource linked to the
 * media path (in link order); the number of URLs. */
int metaDB_forEachMultiResUri(struct sqlite3* db, const char* media_path,
                              void (*cb)(const char* url, void* arg), void* arg);

/* ---- Changed marks ---- */
void metaDB_itemInfoIsChanged(struct sqlite3* db, const char* path);
void metaDB_itemInfoIsUpdated(struct sqlite3* db, const char* path);
int localMeta_scan(struct sqlite3* db);

/* ---- Configuration files and poster matching ---- */

/* Paths of the artwork and multi-resource configuration files; NULL keeps
 * the current one. Defaults "/var/artwork.conf" and "/var/multires.conf". */
void metaDB_setArtworkConfPaths(const char* artwork_conf, const char* multires_conf);
const char* metaDB_artworkConfPath(void);
const char* metaDB_multiresConfPath(void);
/* 0 when read whole; 1 when missing, a named file is missing or a path is
 * longer than 127 characters (reading stops there). */
int artworkDB_config(struct sqlite3* db);
int MultiResDB_config(struct sqlite3* db);
int metaDB_autoVideoArtworks(struct sqlite3* db, const char* albumart_dir);
void metaDB_imageIcon_generator(struct sqlite3* db, const char* directory, void* arg);

/* ---- Music groups ---- */

/* The distinct values of the column among the parent's children, NULL
 * terminated; NULL on failure. The caller frees each text and the array. */
char** metaDB_getListOfMusicSubContainer(virdir_context* ctx, uint32_t parent_id,
                                         const char* column);
/* Records the members of a group; the number of members. Members already
 * recorded for the group (an earlier, interrupted grouping) are kept with
 * their fake ids and counted, never recorded twice. */
uint32_t metaDB_setupAudioGroup(virdir_context* ctx, uint32_t parent_id, uint32_t group_id,
                                const char* column, const char* value);

#ifdef __cplusplus
}
#endif
#endif
