/* Calls of the server core into components that do not declare them yet:
 * the AVTransport record monitor, the HTTP listener layer and the
 * connection-context end-of-stream handler. */
#ifndef DMS_PENDING_CORE_H
#define DMS_PENDING_CORE_H
#include <stdint.h>

#include "DMS.h"

#ifdef __cplusplus
extern "C" {
#endif

/* AVTransport: keeps the streaming handle, starts / joins the record monitor. */
int dms_avx_service_start(const char* recordedDir, DlnaHandle aalHandle);
int dms_avx_service_stop(void);

/* HTTP layer: one listener per interface into *listeners; 0, or 2003 when a
 * listener cannot be created (the table is then released and NULL). Close
 * withdraws every registration from the connection loop (and closes its
 * socket) before it releases the table: a link change or a stop must leave
 * no listener behind. */
int http_streamer_init(DmsContext* ctx, VUPnPConnection*** listeners);
int http_streamer_close(VUPnPConnection** listeners);

/* Connection contexts: the end of a stream or of an HLS segment. */
void _dlnaGlobalEndOfStreamingCallback(void* appCtx, int32_t code);

#ifdef __cplusplus
}
#endif
#endif
