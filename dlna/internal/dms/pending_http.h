/* Calls of the HTTP side into components that do not declare them yet: the
 * protection-attribute refresh of an item and the stream-prefix read. */
#ifndef DMS_PENDING_HTTP_H
#define DMS_PENDING_HTTP_H
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct virdir_context;
struct cds_object;
struct sqlite3;

/* Refreshes secured, streamingEncrypted, fileEncrypted and dtcp_protected of
 * the item from the media database. */
void update_security_attributes(struct virdir_context* ctx, struct cds_object* item);
/* The stream prefix stored for path into buffer (at most 192 bytes); its
 * length, 0 when none. */
int metaDB_getMediaPrefix(struct sqlite3* db, const char* path, uint8_t* buffer);

#ifdef __cplusplus
}
#endif
#endif
