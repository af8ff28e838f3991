/* Channel priming: the "VLM-Channel-Type" request header of a channel
 * request opens a primed stream, or changes the primed mark of a stream the
 * same client already runs (named by its address and the "ClientPort"
 * header), answering with a bare 200 or 400. */
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Http_priming.h"
#include "conn_ctx.h"
#include "dms_msg.h"

namespace {

// The ClientPort value: a decimal port 1..65535; -1 when it is not one, 0 when absent.
int client_port(HttpContext* ctx)
{
    const char* v = Http_GetHeaderValue(ctx, "ClientPort");
    if (!v) {
        DMS_MSG("HttpTxProcessHeadOrGet():ClientPort header is not set\n");
        return 0;
    }
    while (*v == ' ') v++;
    char* end = nullptr;
    long n = strtol(v, &end, 10);
    while (end && *end == ' ') end++;
    if (!v[0] || v[0] < '0' || v[0] > '9' || !end || *end || n < 1 || n > 65535) {
        DMS_MSG("HttpTxProcessHeadOrGet(): ClientPort(%s) is not a port\n", v);
        return -1;
    }
    return static_cast<int>(n);
}

}  // namespace

extern "C" int HttpChannelPriming(HttpContext* ctx, uint32_t ip, uint16_t port, int* mode)
{
    *mode = 0;
    const char* type = Http_GetHeaderValue(ctx, "VLM-Channel-Type");
    if (!type) return -1;
    if (strcmp(type, "PrimingChannel") == 0) {
        DMS_MSG("HttpTxProcessHeadOrGet():VLM-Channel-Type : priming chanel set\n");
        *mode = 1;
        return -1;
    }
    int target_mode = 0;
    bool decode = strcmp(type, "DecodeChannel") == 0;
    if (strcmp(type, "RePrimingChannel") == 0) {
        DMS_MSG("HttpTxProcessHeadOrGet():VLM-Channel-Type : RePrimingChannel set\n");
        target_mode = 2;
    } else if (!decode) {
        DMS_MSG("HttpTxProcessHeadOrGet():VLM-Channel-Type found: %s\n", type);
    }
    int target = client_port(ctx);
    if (target < 0) return HttpSendErrorResponse(ctx, 400);
    if (target > 0 && decode) DMS_MSG("HttpTxProcessHeadOrGet():VLM-Channel-Type : Main chanel set %d\n", target);
    if (target > 0 && target_mode == 2)
        DMS_MSG("HttpTxProcessHeadOrGet():VLM-Channel-Type : RePrimingChannel set %d\n", target);
    // Keyed by this request's own address: a client changes only its own streams.
    if (!set_channel_prime_status(ip, static_cast<uint32_t>(target), static_cast<uint8_t>(target_mode))) {
        DMS_MSG("HttpTxProcessHeadOrGet():priming status set FAILED for ip = %lu:%d\n", (unsigned long)ip, port);
        return HttpSendErrorResponse(ctx, 400);
    }
    DMS_MSG("HttpTxProcessHeadOrGet():priming status set for ip = %lu:%d\n", (unsigned long)ip, port);
    int sent = Http_SendResponse(ctx, 200, nullptr, nullptr);
    if (sent != 0) DMS_MSG("HttpTxProcessHeadOrGet():Sending HTTP Response Header err:%d\n", sent);
    DMS_MSG("HttpTxProcessHeadOrGet():VLM-Channel-Type : sent the response back\n");
    return sent;
}
