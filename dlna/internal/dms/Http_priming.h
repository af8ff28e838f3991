/* Channel priming of the media request handler (the "VLM-Channel-Type" and
 * "ClientPort" request headers of channel requests). */
#ifndef DMS_HTTP_PRIMING_H
#define DMS_HTTP_PRIMING_H
#include <stdint.h>

#include "Http_streamer.h"

#ifdef __cplusplus
extern "C" {
#endif

/* -1 when the channel's stream is to be opened, with *mode 1 for a primed
 * stream, else 0; otherwise the request was answered here (a bare 200 after
 * the primed mark of the client's stream on ClientPort changed, or 400) and
 * the send result is returned. ip and port are the client's. */
int HttpChannelPriming(HttpContext* ctx, uint32_t ip, uint16_t port, int* mode);

#ifdef __cplusplus
}
#endif
#endif
