/* Functions the profiling and tag components call that other components
 * provide and no header of theirs declares yet. */
#ifndef DMS_PENDING_PROFILES_H
#define DMS_PENDING_PROFILES_H

#ifdef __cplusplus
extern "C" {
#endif

struct sqlite3;

/* The media row of an MP3 file with its tag values (any text may be NULL). */
void metaDB_addMp3Media(struct sqlite3* db, const char* path, const char* mime_class,
                        const char* url, const char* artist, const char* album_title,
                        const char* genre, const char* date, const char* tracknum);

#ifdef __cplusplus
}
#endif
#endif
