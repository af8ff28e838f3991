/* Functions and switches the media database uses that other components
 * provide and no header of theirs declares yet: the artwork configuration
 * reader. */
#ifndef DMS_PENDING_DB_H
#define DMS_PENDING_DB_H
#include <sqlite3.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Reads "/var/artwork.conf"; 0 when read whole, 1 otherwise. */
int artworkDB_config(sqlite3* db);

#ifdef __cplusplus
}
#endif
#endif
