/* Playlist files (M3U, extended M3U, PLS) in the media database: reading
 * them at scan time into the playlist tables, publishing them once under the
 * Playlists container with their entries resolved to content URLs, and
 * building a playlist's body in its own format for the HTTP side. */
#ifndef DMS_METADB_PLAYLIST_H
#define DMS_METADB_PLAYLIST_H
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct sqlite3;
struct virdir_context;

/* Longest entry path and title kept from a playlist file (characters). */
#define PLAYLIST_LINE_MAX 1023
#define PLAYLIST_TITLE_MAX 127

/* Reads one playlist file (ext: its lower-case extension) into the
 * playlist tables; the number of entries registered, -1 when the file was
 * not read (unreadable, not a regular file, unsupported or known already). */
int metaDB_scan_playlist(struct sqlite3* db, const char* path, const char* name, const char* ext);
/* The new playlist's id, 0 when it could not be registered. */
int32_t metaDB_addPlaylist(struct sqlite3* db, const char* path, const char* name,
                           const char* type);
/* Stores one entry; 0 or the SQLite error code. */
int metaDB_addPlaylistItem(struct sqlite3* db, int32_t playlist_id, const char* entry,
                           const char* title, int duration);
/* Removes the blanks (0x20) at the end of text, in place. */
void skip_tailSpace(char* text);

/* Publishes every registered playlist not yet published under container_id. */
void metaDB_setupAudioPlaylist(struct virdir_context* ctx, uint32_t container_id);
/* After a later rescan (which gives the files new ids): the entries of the
 * published playlists resolved again against the scanned files; an entry
 * whose file is gone is left out of the body from then on. */
void metaDB_refreshPlaylists(struct virdir_context* ctx);
/* The content URL of the scanned file an entry of the playlist at
 * playlist_path names (new text), or NULL. entry's backslashes may be turned
 * into slashes in place. */
char* metaDB_getMatchedItemUrl(struct virdir_context* ctx, const char* playlist_path,
                               char* entry);
/* The stored full path that ends with path's last component and shares the
 * longest tail with path (new text), or NULL. */
char* metadb_searchFile(struct sqlite3* db, const char* path);
/* Equal characters at the ends of a and b, at most the shorter length - 1. */
int32_t rev_strcmp(const char* a, const char* b);

/* The body of the playlist published at url (new text, *length bytes), its
 * type cut to 3 characters into type (4 bytes); NULL when none. */
char* metaDB_getPlaylistContent(struct virdir_context* ctx, const char* url, char* type,
                                int* length);
char* metaDB_buildPlaylistContent(struct sqlite3* db, int32_t playlist_id, const char* type,
                                  int* length);

#ifdef __cplusplus
}
#endif
#endif
