/* The components this server does not build yet, answering as they would
 * with nothing to offer: optional UPnP actions answer 602, lookups find
 * nothing, the row writers store nothing. A component that is built replaces
 * its entries here (the linker then reports any left behind twice). */
#include "unbuilt.h"

#define UNBUILT_ACTION(name) \
    int name(VUPnPService*, VUPnPAction*) { return 602; }

extern "C" {

int artworkDB_config(struct sqlite3*) { return 1; }
int metaDB_isArt(struct sqlite3*, const char*) { return 0; }
int metaDB_isFileInsertedItem(struct sqlite3*, const char*) { return 0; }
int artworkDB_addArt(struct sqlite3*, const char*) { return 0; }
int metaDB_updateArtworkUri(struct sqlite3*, const char*, const char*) { return 0; }
int metaDB_modifyMediaArtworkUri(struct sqlite3*, const char*, const char*) { return 0; }
int metaDB_updateMediaUri(struct sqlite3*, const char*, const char*) { return 0; }
int metaDB_addImageMedia(struct sqlite3*, const char*, const char*, const char*) { return 0; }
void metaDB_addMp3Media(struct sqlite3*, const char*, const char*, const char*, const char*,
                        const char*, const char*, const char*, const char*) {}
void metaDB_itemInfoIsUpdated(struct sqlite3*, const char*) {}
int metaDB_HasMovieInfo(struct sqlite3*, const char*) { return 0; }
void metaDB_updateItemMovieInfo(struct sqlite3*, cds_object*, int) {}

int metaDB_scan_playlist(struct sqlite3*, const char*, const char*, const char*) { return 0; }
void metaDB_setupAudioPlaylist(virdir_context*, uint32_t) {}
char* metaDB_getPlaylistContent(virdir_context*, const char*, char*, int*) { return nullptr; }
char** metaDB_getListOfMusicSubContainer(virdir_context*, uint32_t, const char*) { return nullptr; }
uint32_t metaDB_setupAudioGroup(virdir_context*, uint32_t, uint32_t, const char*, const char*) {
    return 0;
}

}  // extern "C"
