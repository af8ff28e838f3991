/* Functions the scanner calls that other components provide and no header
 * of theirs declares yet: media rows and artwork links, playlist files and
 * their publication, music groups, per-file enrichment and transcoded-resource
 * rows. */
#ifndef DMS_PENDING_SCAN_H
#define DMS_PENDING_SCAN_H
#include <stdint.h>

#include "dirdbase.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Gives the scanner the calls that record what it finds, using C linkage. Many take the sqlite3
   handle directly and identify a file by its path, while the playlist setup and music group calls
   take the virdir_context and container numbers instead. The enrichment calls at the end also
   receive the cds_object of the file being handled. The forward declaration is enough here because
   the handle is passed only as a pointer. */
struct sqlite3;

int metaDB_isArt(struct sqlite3* db, const char* path);
int metaDB_isFileInsertedItem(struct sqlite3* db, const char* path);
int artworkDB_addArt(struct sqlite3* db, const char* path);
int metaDB_updateArtworkUri(struct sqlite3* db, const char* art_path, const char* url);
int metaDB_modifyMediaArtworkUri(struct sqlite3* db, const char* art_path, const char* url);
int metaDB_updateMediaUri(struct sqlite3* db, const char* media_path, const char* url);
int metaDB_addImageMedia(struct sqlite3* db, const char* media_path, const char* mime_class,
                         const char* url);
void metaDB_itemInfoIsUpdated(struct sqlite3* db, const char* path);
/* Works by the numeric media id, unlike the path-based calls above, so the caller must already
   know the id. */
void metaDB_deleteMediaRes(struct sqlite3* db, int media_id);

int metaDB_scan_playlist(struct sqlite3* db, const char* path, const char* name, const char* ext);
void metaDB_setupAudioPlaylist(virdir_context* ctx, uint32_t container_id);
char** metaDB_getListOfMusicSubContainer(virdir_context* ctx, uint32_t parent_id,
                                         const char* column);
/* The column and value arguments together describe the group, and the result is an unsigned
   number, so a negative error code cannot be returned as such. */
uint32_t metaDB_setupAudioGroup(virdir_context* ctx, uint32_t parent_id, uint32_t group_id,
                                const char* column, const char* value);

void get_mp3_tag_info(struct sqlite3* db, cds_object* item, const char* path);
void add_multi_resource(struct sqlite3* db, cds_object* item, const char* transcoded_dir);
void Generate_Video_Thumbnail(struct sqlite3* db, cds_object* item, const char* path);

#ifdef __cplusplus
}
#endif
#endif
