/* The components this server does not build yet, answering as they would
 * with nothing to offer: optional UPnP actions answer 602, lookups find
 * nothing, the row writers store nothing. A component that is built replaces
 * its entries here (the linker then reports any left behind twice). */
#include "unbuilt.h"

#define UNBUILT_ACTION(name) \
    int name(VUPnPService*, VUPnPAction*) { return 602; }

extern "C" {

void metaDB_updateMediaPerm(struct sqlite3*, const char*, uint32_t, uint32_t, uint32_t) {}
void metaDB_updateMediaPrefix(struct sqlite3*, const char*, const uint8_t*, uint32_t) {}
void update_security_attributes(struct virdir_context*, struct cds_object*) {}
int metaDB_getMediaPrefix(struct sqlite3*, const char*, uint8_t*) { return 0; }

void metaDB_deleteMediaRes(struct sqlite3*, int) {}
int metaDB_getMediaResCount(struct sqlite3*, int) { return 0; }
int metaDB_getMediaResNextId(struct sqlite3*, int, int) { return 0; }
void metaDB_getMediaResByResId(struct sqlite3*, int, char**, char**, char**) {}

}  // extern "C"
