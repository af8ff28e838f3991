/* The components this server does not build yet, answering as they would
 * with nothing to offer: optional UPnP actions answer 602, lookups find
 * nothing, the row writers store nothing. A component that is built replaces
 * its entries here (the linker then reports any left behind twice). */
#include "unbuilt.h"

#define UNBUILT_ACTION(name) \
    int name(VUPnPService*, VUPnPAction*) { return 602; }

extern "C" {

int dms_avx_service_start(const char*, DlnaHandle) { return 0; }
int dms_avx_service_stop(void) { return 0; }
int dms_avx_add_instance(uint32_t, uint32_t) { return 0; }
int dms_avx_delete_instance(uint32_t) { return 0; }
UNBUILT_ACTION(transport_actions)
UNBUILT_ACTION(dms_avx_get_device_capabilities)
UNBUILT_ACTION(dms_avx_get_media_info)
UNBUILT_ACTION(dms_avx_get_position_info)
UNBUILT_ACTION(dms_avx_get_transport_info)
UNBUILT_ACTION(dms_avx_get_transport_settings)
UNBUILT_ACTION(dms_avx_next)
UNBUILT_ACTION(dms_avx_pause)
UNBUILT_ACTION(dms_avx_play)
UNBUILT_ACTION(dms_avx_previous)
UNBUILT_ACTION(dms_avx_seek)
UNBUILT_ACTION(dms_avx_set_transport_uri)
UNBUILT_ACTION(dms_avx_set_play_mode)
UNBUILT_ACTION(dms_avx_stop)
UNBUILT_ACTION(dms_avx_record)
UNBUILT_ACTION(mrr_is_authorized)
UNBUILT_ACTION(mrr_register_device)
UNBUILT_ACTION(mrr_is_validated)

void metaDB_updateMediaPerm(struct sqlite3*, const char*, uint32_t, uint32_t, uint32_t) {}
void metaDB_updateMediaPrefix(struct sqlite3*, const char*, const uint8_t*, uint32_t) {}
void update_security_attributes(struct virdir_context*, struct cds_object*) {}
int metaDB_getMediaPrefix(struct sqlite3*, const char*, uint8_t*) { return 0; }

void metaDB_deleteMediaRes(struct sqlite3*, int) {}
int metaDB_getMediaResCount(struct sqlite3*, int) { return 0; }
int metaDB_getMediaResNextId(struct sqlite3*, int, int) { return 0; }
void metaDB_getMediaResByResId(struct sqlite3*, int, char**, char**, char**) {}

int metaDB_scan_playlist(struct sqlite3*, const char*, const char*, const char*) { return 0; }
void metaDB_setupAudioPlaylist(virdir_context*, uint32_t) {}
char* metaDB_getPlaylistContent(virdir_context*, const char*, char*, int*) { return nullptr; }

}  // extern "C"
