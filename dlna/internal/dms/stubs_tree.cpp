/* Weak stand-ins, so that the library links, for functions of other
 * components that the directory database calls; their owners' definitions
 * replace them. */
#include <cstdlib>
#include <cstring>

#include "CDS.h"
#include "metadb.h"
#include "pending_tree.h"

extern "C" {

// Keeps the directory database linkable with simple answers: media resource, playlist and movie
// lookups find nothing, and the update calls change nothing. Text to be encoded comes back as an
// unencoded heap copy, a stop request only sets the shared scan state without waiting, and object
// lookup really searches the tree.
__attribute__((weak)) char* url_encode(const char* text) { return text ? strdup(text) : nullptr; }

__attribute__((weak)) void* bgScan_task(void*) { return nullptr; }
__attribute__((weak)) void dms_scan_request_stop(void) { scan_state = SCAN_STATE_STOP; }

__attribute__((weak)) struct cds_object* dbget_object(struct virdir_context* ctx, uint32_t id)
{
    if (!ctx) return nullptr;
    // Held until return, so it covers both searches but not the caller's later use of the object.
    dirdb_read_guard hold;
    // Containers are tried first; the item search runs only when no container has the id.
    cds_object* found = get_container(ctx->DirRoot, id);
    return found ? found : search_item_byId(ctx->DirRoot, id);
}

__attribute__((weak)) void add_search_object(buffer*, const char*, struct cds_object*, void*,
                                             uint8_t, uint32_t, uint32_t*, uint32_t*)
{
}

__attribute__((weak)) int metaDB_getMediaResCount(struct sqlite3*, int) { return 0; }
__attribute__((weak)) int metaDB_getMediaResNextId(struct sqlite3*, int, int) { return 0; }
// The three output pointers are left unwritten.
__attribute__((weak)) void metaDB_getMediaResByResId(struct sqlite3*, int, char**, char**, char**)
{
}
__attribute__((weak)) char* metaDB_getPlaylistContent(virdir_context*, const char*, char*, int*)
{
    return nullptr;
}
__attribute__((weak)) int metaDB_HasMovieInfo(struct sqlite3*, const char*) { return 0; }
__attribute__((weak)) void metaDB_updateItemMovieInfo(struct sqlite3*, cds_object*, int) {}

}  // extern "C"
