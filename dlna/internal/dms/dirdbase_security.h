/* Protection attributes of items and the lookups of a transcoded rendition's
 * main item by the rendition's URL. */
#ifndef DMS_DIRDBASE_SECURITY_H
#define DMS_DIRDBASE_SECURITY_H
#include <stddef.h>
#include <stdint.h>

#include "dirdbase.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Refreshes secured, streamingEncrypted, fileEncrypted and dtcp_protected of
 * item, the caller's own copy, from the media database: a file that is not
 * to be encrypted loses DTCP-IP (restore_protocol_info). When the lookup
 * fails the item keeps its protection and is marked secured. */
void update_security_attributes(virdir_context* ctx, cds_object* item);
/* Rebuilds protocol, DlnaFeatures and proto_mime without DTCP-IP. */
void restore_protocol_info(cds_object* item);
/* Sets the three flags on the stored items of path (what Browse and Search
 * read); the number of items changed. */
int dirdb_apply_media_perm(virdir_context* ctx, const char* path, uint32_t secured,
                           uint32_t streamingEncrypted, uint32_t fileEncrypted);

/* The item (file or channel) whose transcoded resource is published under the
 * URL path, with the resource's setting index; NULL when none. Database
 * mode: a new record the caller releases; list mode: the tree's own. */
cds_object* get_xcodeMainFileFromUri(virdir_context* ctx, const char* path, int* setting_index);
cds_object* get_xcodeMainChannelFromUri(virdir_context* ctx, const char* path, int* setting_index);
/* For the HTTP side: a private copy of the main item of the rendition the
 * request target names (either kind), or NULL, with the rendition's setting
 * index and protocolInfo (cap bytes). Release with cds_object_free_copy. */
cds_object* dirdb_copy_xcode_main_item(virdir_context* ctx, const char* path, int* setting_index,
                                       char* protocol, size_t cap);

#ifdef __cplusplus
}
#endif
#endif
