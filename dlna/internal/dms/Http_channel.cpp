/* Live channel requests of the media request handler: the channel's transfer
 * text (its WAN address filled in), priming, the connection context that lets
 * other threads end or preempt the stream, the session opened with retries,
 * the headers from the channel's stored stream fields, and the wait for the
 * end of the stream. */
#include <unistd.h>

#include <chrono>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Http_internal.h"
#include "Http_priming.h"
#include "conn_ctx.h"
#include "dms_msg.h"
#include "vhost.h"

namespace dmshttp {

// The transfer text of a WAN channel stored with 0.0.0.0 gets the address of
// its interface.
int channel_source(const cds_channel_info& c, std::string* source)
{
    *source = c.xferurl;
    if (strcmp(c.ipaddr, "0.0.0.0") != 0) return 0;
    if (strcmp(c.netType, "WAN") != 0) return 500;
    char addr[32] = "";
    // With no address to fill in, the stored text is used as it is and the call still counts as a
    // success.
    if (host_getipaddress(c.wanInterface, addr, 31) != 0) return 0;
    size_t key = source->find("Address=");
    if (key == std::string::npos) {
        DMS_MSG("HttpTxProcessHeadOrGet(1): Parse(%s) WAN IP failed\n", source->c_str());
        return 400;
    }
    size_t value = key + strlen("Address=");
    // The value must be closed by a semicolon, otherwise its end is unknown and the text is
    // refused with 400.
    size_t semi = source->find(';', value);
    if (semi == std::string::npos) {
        DMS_MSG("HttpTxProcessHeadOrGet(3): Parse(%s) WAN IP failed\n", source->c_str());
        return 400;
    }
    source->replace(value, semi - value, addr);
    return 0;
}

namespace {

// Twenty pauses of 100 ms make 2 seconds of waiting. The 2.5 second window also counts the time
// spent inside the opens, so slow opens get fewer retries.
constexpr int kOpenRetries = 20;
constexpr int kRetryPauseMs = 100;
constexpr auto kRetryWindow = std::chrono::milliseconds(2500);

}  // namespace

// Tries once at once, then retries within the limits above. Returns NULL when no attempt succeeds;
// the caller then still owns its connection context and has to finish it.
DlnaSessionHandle open_channel_session(SessionOpenSettings* open)
{
    DlnaHandle h = __atomic_load_n(&httpAalHandle, __ATOMIC_ACQUIRE);
    const auto t0 = std::chrono::steady_clock::now();
    DlnaSessionHandle ses = DlnaSessionOpen(h, open);
    if (ses) return ses;
    printf("\nHttpTxProcessHeadOrGet(): Internal Error: Failed to open IP Streaming Session ...1\n");
    // An open that itself waited for its input (an HLS session's) is not tried again and again.
    auto in_window = [t0] { return std::chrono::steady_clock::now() - t0 < kRetryWindow; };
    // The shutdown test is repeated before each retry so that a stopping server is not held up by
    // a channel that will not open.
    for (int i = 1; i <= kOpenRetries && !dms_shutting_down() && in_window(); i++) {
        usleep(kRetryPauseMs * 1000);
        ses = DlnaSessionOpen(h, open);
        DMS_MSG(ses ? "HttpTxProcessHeadOrGet(): success(%d)/n" : "HttpTxProcessHeadOrGet(): fail(%d)/n", i);
        if (ses) return ses;
    }
    DMS_MSG("\nHttpTxProcessHeadOrGet():  DlnaSessionOpen Failed again");
    return nullptr;
}

namespace {

// Builds the stream description from the fields stored with the channel, without probing the
// stream. Zeroing first leaves whatever the channel does not supply at 0.
void psi_from_channel(const cds_channel_info& c, psi_info* p)
{
    memset(p, 0, sizeof *p);
    p->psiValid = c.psiValid;
    p->videoCodec = static_cast<uint32_t>(c.videoCodec);
    p->audioCodec = static_cast<uint32_t>(c.audioCodec);
    p->videoPid = static_cast<uint32_t>(c.videoPid);
    p->extraVideoPid = static_cast<uint32_t>(c.extraVideoPid);
    p->audioPid = static_cast<uint32_t>(c.audioPid);
    p->pcrPid = static_cast<uint32_t>(c.pcrPid);
    p->pmtPid = static_cast<uint32_t>(c.pmtPid);
    // A stored type of 0 falls back to the transport stream type.
    p->mpegType = static_cast<uint32_t>(c.mpegType ? c.mpegType : DlnaTransportType_eTs);
    p->videoWidth = c.videoWidth;
    p->videoHeight = c.videoHeight;
}

// Sends the headers and, for a GET, runs the session until its end.
int run_session(MediaRequest& r, conn_ctx* cc, DlnaSessionHandle ses)
{
    char block[HTTP_HEADER_BLOCK];
    int status = build_media_headers(r, block);
    // The minus sign tells serve_channel that no response has gone out yet and that it has to send
    // this status: 406 travels as -406.
    if (status != 200) return -status;
    DMS_MSG("HttpTxProcessHeadOrGet(): Response headers ...\n%s", block);
    int sent = Http_SendResponse(r.http, 200, block, nullptr);
    if (sent != 0) DMS_MSG("HttpTxProcessHeadOrGet(): Sending HTTP Response Header err:%d\n", sent);
    // A HEAD request ends here with 0, and a failed header send ends here with its code; in
    // neither case is the session started.
    if (!r.isGet || sent != 0) return sent;
    DMS_MSG("HttpTxProcessHeadOrGet(): To send media content...\n");
    // The session was opened on the client's own socket, so it may start only after the headers
    // have been sent.
    if (DlnaSessionStart(ses, &r.psi) != 0) {
        DMS_MSG("\nHttpTxProcessHeadOrGet(): DlnaSessionStart() failed to start streaming session\n");
        return HTTP_SESSION_START_FAILED;
    }
    DMS_MSG("HttpTxProcessHeadOrGet(): Wait for ctx_eos_event, id = %d\n", r.item->id);
    // Blocks this connection's thread until the stream is ended, either by itself or by another
    // thread through the connection context. The session is stopped here but closed by the caller.
    wait_for_stream(cc);
    DMS_MSG("HttpTxProcessHeadOrGet(): ctx_eos_event is got, id= %d\n", r.item->id);
    DlnaSessionStop(ses);
    DMS_MSG("HttpTxProcessHeadOrGet(): DLNA streaming session is closed\n");
    return 0;
}

}  // namespace

int serve_channel(MediaRequest& r, uint32_t ip, uint16_t port)
{
    cds_object* it = r.item;
    const cds_channel_info& c = it->channel_info;
    std::string source;
    DMS_MSG("HttpTxProcessHeadOrGet(): pure item's uri ==> %s\n", c.xferurl);
    // The checks up to priming come before any context or session exists, so they can answer and
    // return without clean-up.
    if (int status = channel_source(c, &source)) return HttpSendErrorResponse(r.http, status);
    DMS_MSG("HttpTxProcessHeadOrGet(): No range field, check playSpeed...\n");
    int rc = HttpProcessPlaySpeed(r.http, it, &r.tr);
    if (rc != 200) {
        printf("HttpTxProcessHeadOrGet():  process play speed error for object(%s)\n", it->title);
        return HttpSendErrorResponse(r.http, rc);
    }
    int mode = 0;
    int answered = HttpChannelPriming(r.http, ip, port, &mode);
    // Only -1 means that priming left the request unanswered; any other value is the final result,
    // and no session is opened.
    if (answered != -1) return answered;
    // Created before the session because the open settings carry it as appCtx. From here on each
    // way out must pass conn_ctx_finish.
    conn_ctx* cc = conn_ctx_create(ip, port, r.http);
    if (!cc) {
        printf("conn_ctx ,malloc failed\n");
        return HttpSendErrorResponse(r.http, 400);
    }
    DMS_MSG("HttpTxProcessHeadOrGet(): primed_selected(%d), isXcodeObject(%d)\n", 0, 0);
    DMS_MSG("HttpTxProcessHeadOrGet():before  session open  id = %d\n", it->id);
    SessionOpenSettings open{};
    open.clientSocket = r.http->socket;
    // Points into the local string source, which therefore must stay unchanged while the settings
    // are in use.
    open.streamSource = source.c_str();
    open.liveChannel = 1;
    open.appCtx = cc;
    open.autoRewind = getenv("autoRewind") ? 1 : 0;
    r.prefixLength = read_prefix(c.fullpath, &open);
    DlnaSessionHandle ses = open_channel_session(&open);
    if (!ses) {
        conn_ctx_finish(cc);
        return HttpSendErrorResponse(r.http, 500);
    }
    cc->id = it->id;
    cc->primed = mode != 0 ? 1 : 0;
    // The id, the primed mark and the session are set before the context joins the list, so a
    // thread that finds it there sees them filled in. The release store pairs with acquire loads
    // of the session.
    __atomic_store_n(&cc->ses_ctx, ses, __ATOMIC_RELEASE);
    DMS_MSG("HttpTxProcessHeadOrGet(): session_ctx is set for conn_ctx - %d, \n", it->id);
    add_to_conn_ctx_list(cc, ip, port, 1);
    DMS_MSG("HttpTxProcessHeadOrGet(): conn_ctx with ip = %lu added to list\n", (unsigned long)ip);
    psi_from_channel(c, &r.psi);
    DMS_MSG("HttpTxProcessHeadOrGet(): after  sopen and aquirePSI uri = %d\n", it->id);
    int result = run_session(r, cc, ses);
    DlnaSessionClose(ses);
    // Only a run without an error of its own takes over the exit status that was left in the
    // context while the stream ran.
    if (result == 0) result = static_cast<int>(__atomic_load_n(&cc->exit_status, __ATOMIC_ACQUIRE));
    DMS_MSG("HttpTxProcessHeadOrGet(): exit item = %d ses_ctx = %p\n", it->id, ses);
    __atomic_store_n(&cc->ses_ctx, static_cast<DlnaSessionHandle>(nullptr), __ATOMIC_RELEASE);
    conn_ctx_finish(cc);
    // Negative results are HTTP statuses with the sign turned, so -406 is answered as 406. Others
    // go back to the caller unchanged.
    if (result < 0) return HttpSendErrorResponse(r.http, -result);
    return result;
}

}  // namespace dmshttp
