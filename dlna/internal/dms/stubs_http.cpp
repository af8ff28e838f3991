/* Weak stand-ins for the calls of the HTTP side into components that are not
 * linked yet; each owner's definition replaces its stand-in. */
#include "pending_http.h"

extern "C" {

__attribute__((weak)) void update_security_attributes(struct virdir_context*, struct cds_object*) {}

__attribute__((weak)) int metaDB_getMediaPrefix(struct sqlite3*, const char*, uint8_t*) { return 0; }

}  // extern "C"
