/* Steps of item building shared by the item builder and the directory walk
 * (which builds items on probe workers and inserts them in walk order). */
#ifndef DMS_DIRDBASE_ITEM_INTERNAL_H
#define DMS_DIRDBASE_ITEM_INTERNAL_H
#include "dirdbase_scan.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A file item with id, title, restricted, path, URL and size, not yet
 * probed; NULL (with a log line) for a path that does not fit its field or
 * that holds ';', CR or LF. */
cds_object* dirdb_new_file_item(virdir_context* ctx, uint32_t id, const char* fullpath,
                                uint64_t size, const char* title, const char* restricted);
/* populate_item_and_file_info; merge 0 leaves the server-wide lists alone
 * (the caller merges later with dirdb_merge_protocol). Safe to run on
 * several threads at once for different items. */
int dirdb_populate_item(virdir_context* ctx, cds_object* item, int recording, int merge);
/* 1 when built, 0 when the file cannot be published. */
int dirdb_populate_with_ext(virdir_context* ctx, cds_object* item, int recording,
                            const char* ext);
/* get_dlna_profile, serialised: profiling may rewrite shared records. */
struct dlna_profile* dirdb_profile_of(psi_info* psi, const char* fullpath);

#ifdef __cplusplus
}
#endif
#endif
