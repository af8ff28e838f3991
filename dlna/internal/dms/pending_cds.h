/* Functions the UPnP service records and the ContentDirectory call that
 * other components provide: the AVTransport and MediaReceiverRegistrar
 * action handlers and the recording-service hooks. */
#ifndef DMS_PENDING_CDS_H
#define DMS_PENDING_CDS_H
#include "vupnp.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Declares, with C linkage, the action handlers and hooks that link the service records and the
   ContentDirectory to their providers. The handlers share one signature, taking the service and
   the action and returning an int status, so they can be held in the same kind of function
   pointer. The remaining calls work on a database handle and a file path, or on connection
   instance numbers. */
int transport_actions(VUPnPService* service, VUPnPAction* action);
int dms_avx_get_device_capabilities(VUPnPService* service, VUPnPAction* action);
int dms_avx_get_media_info(VUPnPService* service, VUPnPAction* action);
int dms_avx_get_position_info(VUPnPService* service, VUPnPAction* action);
int dms_avx_get_transport_info(VUPnPService* service, VUPnPAction* action);
int dms_avx_get_transport_settings(VUPnPService* service, VUPnPAction* action);
int dms_avx_next(VUPnPService* service, VUPnPAction* action);
int dms_avx_pause(VUPnPService* service, VUPnPAction* action);
int dms_avx_play(VUPnPService* service, VUPnPAction* action);
int dms_avx_previous(VUPnPService* service, VUPnPAction* action);
int dms_avx_seek(VUPnPService* service, VUPnPAction* action);
int dms_avx_set_transport_uri(VUPnPService* service, VUPnPAction* action);
int dms_avx_set_play_mode(VUPnPService* service, VUPnPAction* action);
int dms_avx_stop(VUPnPService* service, VUPnPAction* action);
int dms_avx_record(VUPnPService* service, VUPnPAction* action);

/* These must stay identical to the declarations in mrr.h, or a source including both headers will
   not compile. */
int mrr_is_authorized(VUPnPService* service, VUPnPAction* action);
int mrr_register_device(VUPnPService* service, VUPnPAction* action);
int mrr_is_validated(VUPnPService* service, VUPnPAction* action);

/* Protection attributes and stream prefixes of files (media database). */
struct sqlite3;
void metaDB_updateMediaPerm(struct sqlite3* db, const char* fullpath, uint32_t secured,
                            uint32_t streamingEncrypted, uint32_t fileEncrypted);
/* The prefix is binary data with an explicit length, so zero bytes in it do not end it. The void
   result gives the caller no failure status. */
void metaDB_updateMediaPrefix(struct sqlite3* db, const char* fullpath, const uint8_t* data,
                              uint32_t length);

/* AVTransport instances of prepared connections. */
int dms_avx_add_instance(uint32_t instance_id, uint32_t connection_id);
/* The instance id alone selects what to delete; the connection id is needed only when adding. */
int dms_avx_delete_instance(uint32_t instance_id);

#ifdef __cplusplus
}
#endif
#endif
