/* Per-file enrichment of scanned items: music tags of MP3 files, the
 * transcoded renditions and thumbnail of a video, and an item's HLS
 * resources. */
#ifndef DIRDBASE_ENRICH_H
#define DIRDBASE_ENRICH_H
#include "dirdbase.h"

#ifdef __cplusplus
extern "C" {
#endif

struct sqlite3;

/* Fills the item's title, artist, album, genre, date and track from the
 * file's ID3 tags (ID3v2 first, then ID3v1); best effort. */
void get_mp3_tag_info(struct sqlite3* db, cds_object* item, const char* path);
void add_multi_resource(struct sqlite3* db, cds_object* item, const char* transcoded_dir);
/* Makes (or reuses) the video's thumbnail "<albumart_path>/<inode>_<name>.jpg"
 * and links it as album art; a picture that is not a whole JPEG is made
 * again, and none is linked when none could be made. */
void Generate_Video_Thumbnail(struct sqlite3* db, cds_object* item, const char* path);
/* Makes the thumbnail of a video item while it is built (on a probe worker),
 * so that Generate_Video_Thumbnail only registers and links it. */
void dirdb_prepare_thumbnail(cds_object* item);
/* 1 when the file exists and decodes as a whole, non-empty JPEG. */
int dirdb_is_whole_jpeg(const char* path);
int get_hlsResCount(const char* url);
int get_hlsResFromOrigUrl(const char* url, int n, char* text, int length);

#ifdef __cplusplus
}
#endif
#endif
