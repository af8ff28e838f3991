/* HLS segment requests: each gets exactly one response, a 200 whose body is
 * the segment's transport stream, delimited by the end of the connection.
 * The first request of a client opens the HLS session and keeps its thread
 * until the session ends; later requests of that client for the same item
 * send their header and hand their socket to the running session (615).
 * A channel item is served the same way from its live input: its segments
 * are counted from the client's first request and never end. */
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Http_hls.h"
#include "Http_internal.h"
#include "conn_ctx.h"
#include "dirdbase.h"
#include "dms_msg.h"
#include "stream_source.h"
#include "vupnp.h"

namespace {

constexpr int kWaitPassMs = 50;
constexpr int kChannelChangeMs = 500;
constexpr uint32_t kAnySegment = UINT32_MAX;

uint32_t bytes_per_segment(int32_t bitRate, uint32_t seconds)
{
    uint64_t b = static_cast<uint64_t>(bitRate) / 8 * seconds;
    b -= b % 188;
    return b > UINT32_MAX ? UINT32_MAX - UINT32_MAX % 188 : static_cast<uint32_t>(b);
}

// The one response header of a segment: a segment is exactly its bytes per
// segment (0: the item's last, which takes what is left and ends with the
// connection).
int send_segment_header(HttpContext* http, uint32_t length)
{
    char date[128];
    VUPnP_GetRfc1123Date(date, sizeof date);
    char size[48] = "";
    if (length) snprintf(size, sizeof size, "Content-Length: %u\r\n", length);
    char block[HTTP_HEADER_BLOCK];
    snprintf(block, sizeof block, "Content-Type: video/MP2T\r\nSERVER: %s\r\n%sCache-Control: no-cache\r\nDate:  %s\r\n\r\n",
             VUPnP_GetDescription(), size, date);
    Http_SetConnectionClose(http);
    return Http_SendResponse(http, 200, block, nullptr);
}

struct Handoff {
    const char* requestUri;
    const char* hlsUri;
    HttpContext* http;
    uint32_t segment;
    uint32_t segmentSeconds;
    bool last = false;  // the item's last segment: no length announced
    int sendError = 0;
};

enum HandoffResult { kNoSession = 0, kOtherItem = 1, kSendFailed = 2, kRefused = 3, kHandedOver = 4 };

// Runs under the list mutex: the running session of the same item takes the socket.
int hand_over(conn_ctx* cc, uint8_t status, void* arg)
{
    auto* h = static_cast<Handoff*>(arg);
    DlnaSessionHandle ses = __atomic_load_n(&cc->ses_ctx, __ATOMIC_ACQUIRE);
    if (status != 1 || !ses) return kNoSession;
    const char* running = Http_GetRequestUri(static_cast<HttpContext*>(cc->hContext));
    if (!running || strcmp(running, h->requestUri) != 0) {
        vthread_SetEvent(cc->ctx_eos_event);  // the client changed item: its old stream ends
        return kOtherItem;
    }
    SessionUpdateSettings up{};
    up.newConnection = 1;
    up.clientSocket = h->http->socket;
    up.segmentNumber = h->segment;
    HlsXcodeParams cur{}, next{};
    parseHlsParamsFromHlsUri(cc->uri, &cur);
    parseHlsParamsFromHlsUri(h->hlsUri, &next);
    up.newBitRate = static_cast<uint32_t>(next.BitRate);
    up.bytesPerSegment = bytes_per_segment(next.BitRate, h->segmentSeconds);
    if (strcmp(cc->uri, h->hlsUri) != 0 && cur.BitRate != next.BitRate) up.bitRateChanged = 1;
    int sent = send_segment_header(h->http, h->last ? 0 : up.bytesPerSegment);
    if (sent != 0) {
        DMS_MSG("prepare_hlsSession():Sending HTTP Response Header err:%d\n", sent);
        h->sendError = sent;
        return kSendFailed;
    }
    if (DlnaSessionSetSettings(ses, &up) != 0) {
        DMS_MSG("prepare_hlsSession(): Update HLS session failed\n");
        return kRefused;
    }
    if (up.bitRateChanged) {
        if (char* copy = strdup(h->hlsUri)) {
            free(cc->uri);
            cc->uri = copy;
        }
    }
    DMS_MSG("prepare_hlsSession(): HLS session is updated\n");
    return kHandedOver;
}

// Waits until the other item's stream of this client has left the list.
void wait_channel_change(uint32_t ip, const char* requestUri)
{
    DMS_MSG("prepare_hlsSession():Channel change for HLS session, however prev session to same client (ipaddr 0x%x) "
            "still exists, sleeping 500msec\n", ip);
    for (int waited = 0; waited < kChannelChangeMs; waited += kWaitPassMs) {
        Handoff probe{requestUri, "", nullptr, kAnySegment, 0};
        int r = conn_ctx_with_hls(ip, [](conn_ctx* cc, uint8_t status, void* arg) {
            auto* p = static_cast<Handoff*>(arg);
            const char* running = Http_GetRequestUri(static_cast<HttpContext*>(cc->hContext));
            return status == 1 && running && strcmp(running, p->requestUri) != 0 ? 1 : 0;
        }, &probe);
        if (r != 1) return;
        usleep(kWaitPassMs * 1000);
    }
}

// The stream source of a new session with the variant's rate and size; 0, or
// the status to answer.
int rewrite_source(const char* dmsUri, const char* hlsUri, char** out)
{
    HlsXcodeParams next{}, cur{};
    parseHlsParamsFromHlsUri(hlsUri, &next);
    parseHlsParamsFromDmsUri(dmsUri, &cur);
    DMS_MSG("prepare_hlsSession(): newHlsXcodeParams.BitRate(%d), curHlsXcodeParams.BitRate(%d)\n", next.BitRate,
            cur.BitRate);
    struct Step {
        int32_t want, have;
        char* (*fn)(const char*, int32_t);
        const char* what;
    };
    const Step steps[] = {{next.BitRate, cur.BitRate, updateDmsUriXcodeParamsBitRate, "bitrate"},
                          {next.XcdWidth, cur.XcdWidth, updateDmsUriXcodeParamsWidth, "width"},
                          {next.XcdHeight, cur.XcdHeight, updateDmsUriXcodeParamsHeight, "height"}};
    char* text = nullptr;
    for (const Step& s : steps) {
        if (s.want == s.have) continue;
        char* r = s.fn(text ? text : dmsUri, s.want);
        free(text);
        if (!r) {
            DMS_MSG("prepare_hlsSession(): failed to update the dms URI for HLS sessions (%s)\n", s.what);
            return 500;
        }
        text = r;
    }
    *out = text;
    return 0;
}

// 0: open a new session (rewritten source in *rewritten); 615: handed over;
// else the answer already sent or the status to send (negative: header out).
int prepare(const char* requestUri, uint32_t ip, HttpContext* http, const char* dmsUri, const char* hlsUri,
            uint32_t segment, bool last, bool* headerSent, char** rewritten)
{
    *rewritten = nullptr;
    *headerSent = false;
    DlnaHlsXcdCapabilities* caps = nullptr;
    uint32_t spare = 0;
    if (DlnaGetHlsXcdCapabilities(&caps, &spare) != 0 || !caps || caps->segmentDurationSeconds == 0) {
        DMS_MSG("prepare_hlsSession(): HLS Session is not supported for this build or platform \n");
        HttpSendErrorResponse(http, 406);
        return 406;
    }
    DMS_MSG("prepare_hlsSession(): uri(%s), hlsUri(%s)\n", requestUri, hlsUri);
    HlsXcodeParams next{};
    if (parseHlsParamsFromHlsUri(hlsUri, &next) != 0) {
        HttpSendErrorResponse(http, 400);
        return 400;
    }
    Handoff h{requestUri, hlsUri, http, segment, caps->segmentDurationSeconds, last};
    int r = conn_ctx_with_hls(ip, hand_over, &h);
    if (r == kHandedOver) return HTTP_HLS_HANDED_OVER;
    if (r == kSendFailed) return h.sendError ? h.sendError : -1;
    if (r == kRefused) *headerSent = true;  // the session ended meanwhile: serve it anew
    if (r == kOtherItem) wait_channel_change(ip, requestUri);
    if (rewrite_source(dmsUri, hlsUri, rewritten) != 0) {
        if (!*headerSent) HttpSendErrorResponse(http, 500);
        return 500;
    }
    return 0;
}

struct Segment {
    HttpContext* http;
    cds_object* item;
    std::string requestUri, hlsUri;
    uint32_t number = 0;
    uint32_t length = 0;  // bytes of the segment, 0 for the item's last
    uint32_t ip = 0;
    uint16_t port = 0;
    bool live = false;  // a channel: its live input from segment number on
};

// The HLS stream source of the segment's item: its file from the segment's
// time, or the channel's live input counted from the segment; 0, or the
// status to answer.
int segment_source(const Segment& s, uint32_t dur, char* source, size_t cap)
{
    const cds_object* item = s.item;
    const double start = static_cast<double>(s.number) * dur;
    char base[STREAM_SOURCE_MEDIA_CAP];
    if (s.live) {
        std::string text;
        if (int status = dmshttp::channel_source(item->channel_info, &text)) return status;
        if (!text.empty() && text.back() != ';') text += ';';
        text += "TimeOffset=" + std::to_string(s.number * static_cast<uint64_t>(dur)) + ";";
        if (text.size() >= sizeof base) return 500;
        memcpy(base, text.c_str(), text.size() + 1);
    } else {
        const uint64_t size = item->file_info.itemSize;
        if (stream_source_media_file(base, sizeof base, item->file_info.fullpath, item->file_info.fileEncrypted ? 1 : 0,
                                     getenv("metaInfoDir"), 0, size ? size - 1 : 0, item->file_info.dtcp_protected ? 1 : 0,
                                     0, start, 0) < 0)
            return 500;
    }
    return hls_stream_source(source, cap, base, gDmsContext.xcodeSetting[0]) < 0 ? 500 : 0;
}

// This request opens the client's session and runs it until it ends.
int run_session(Segment& s, const char* source, bool headerSent)
{
    conn_ctx* cc = conn_ctx_create(s.ip, s.port, s.http);
    if (cc) cc->uri = strdup(s.hlsUri.c_str());
    if (!cc || !cc->uri) {
        printf("conn_ctx ,malloc failed\n");
        conn_ctx_free(cc);
        return headerSent ? HTTP_SESSION_START_FAILED : HttpSendErrorResponse(s.http, 400);
    }
    cc->id = s.item->id;
    cc->hls_segment_num = s.number;
    SessionOpenSettings open{};
    open.clientSocket = s.http->socket;
    open.streamSource = source;
    open.appCtx = cc;
    open.hlsSegment = 1;
    open.liveChannel = s.live ? 1 : 0;
    open.autoRewind = getenv("autoRewind") ? 1 : 0;
    DMS_MSG("HttpTxProcessHeadOrGet():before  session open  id = %d\n", cc->id);
    DlnaSessionHandle ses = s.live ? dmshttp::open_channel_session(&open)
                                   : DlnaSessionOpen(__atomic_load_n(&httpAalHandle, __ATOMIC_ACQUIRE), &open);
    if (!ses) {
        printf("\nHttpTxProcessHeadOrGet(): Internal Error: Failed to open IP Streaming Session ...1\n");
        conn_ctx_free(cc);
        return headerSent ? HTTP_SESSION_START_FAILED : HttpSendErrorResponse(s.http, 500);
    }
    // Listed before its header goes out: a client asks for the next segment as
    // soon as this header arrives, and that request must find the session.
    __atomic_store_n(&cc->ses_ctx, ses, __ATOMIC_RELEASE);
    add_to_conn_ctx_list(cc, s.ip, s.port, 1);
    DMS_MSG("HttpTxProcessHeadOrGet(): conn_ctx with ip = %lu added to list\n", (unsigned long)s.ip);
    int result = HTTP_HLS_HANDED_OVER;  // once started, the session owns the socket
    psi_info psi{};
    psi.psiValid = 1;
    if (!headerSent && send_segment_header(s.http, s.length) != 0) {
        result = HTTP_SESSION_START_FAILED;
    } else if (DlnaSessionStart(ses, &psi) != 0) {
        DMS_MSG("\nHttpTxProcessHeadOrGet(): DlnaSessionStart() failed to start streaming session\n");
        result = HTTP_SESSION_START_FAILED;
    } else {
        dmshttp::wait_for_stream(cc);
    }
    set_conn_status(s.ip, s.port, 0);  // no hand-over reaches the session from here on
    DlnaSessionStop(ses);
    DlnaSessionClose(ses);
    DMS_MSG("HttpTxProcessHeadOrGet(): exit item = %d ses_ctx = %p\n", cc->id, ses);
    __atomic_store_n(&cc->ses_ctx, static_cast<DlnaSessionHandle>(nullptr), __ATOMIC_RELEASE);
    conn_ctx_finish(cc);
    return result;
}

}  // namespace

extern "C" {

int prepare_hlsSession(const char* requestUri, uint32_t clientIp, HttpContext* ctx, const char* dmsUri,
                       const char* hlsUri, char** rewrittenUri)
{
    bool headerSent = false;
    char* text = nullptr;
    int r = prepare(requestUri, clientIp, ctx, dmsUri, hlsUri, kAnySegment, true, &headerSent, &text);
    if (rewrittenUri) *rewrittenUri = text;
    else free(text);
    return r;
}

int hls_serve_segment(HttpContext* ctx, cds_object* item, char* target, long variantAt, uint8_t isGet)
{
    Segment s;
    s.http = ctx;
    s.item = item;
    long segAt = hls_segment_suffix(target, &s.number);
    if (segAt < 0 || segAt <= variantAt) {
        DMS_MSG("HLS segment request: malformed segment in %s\n", target);
        return HttpSendErrorResponse(ctx, 400);
    }
    s.hlsUri.assign(target + variantAt + 1, static_cast<size_t>(segAt - variantAt - 1));
    target[variantAt] = '\0';  // the running session of a client is found by this request URI
    s.requestUri = target;
    DMS_MSG("HLS segment request: requestUri(%s), hlsUri(%s)\n", s.requestUri.c_str(), s.hlsUri.c_str());
    char peer[32] = "";
    if (getPeerName(ctx->socket, &s.ip, peer, &s.port) != 0) {
        DMS_MSG("HttpTxProcessHeadOrGet(file):getpeername failed\n");
        return HttpSendErrorResponse(ctx, 400);
    }
    s.live = item->dlna_info.itemType == DMS_ITEM_CHANNEL;
    if (item->dlna_info.itemType != DMS_ITEM_FILE && !s.live) return HttpSendErrorResponse(ctx, 500);
    DlnaHlsXcdCapabilities* caps = nullptr;
    uint32_t spare = 0;
    const uint32_t dur = DlnaGetHlsXcdCapabilities(&caps, &spare) == 0 && caps ? caps->segmentDurationSeconds : 0;
    if (!s.live && dur && item->file_info.itemDuration > 0 &&
        static_cast<double>(s.number) * dur >= item->file_info.itemDuration)
        return HttpSendErrorResponse(ctx, 404);  // past the end of the item
    char source[STREAM_SOURCE_MEDIA_CAP];
    if (int status = segment_source(s, dur, source, sizeof source)) return HttpSendErrorResponse(ctx, status);
    HlsXcodeParams p{};
    const bool last = !s.live && dur && item->file_info.itemDuration > 0 &&
                      static_cast<double>(s.number + 1) * dur >= item->file_info.itemDuration - 0.001;
    if (dur && parseHlsParamsFromHlsUri(s.hlsUri.c_str(), &p) == 0 && !last) s.length = bytes_per_segment(p.BitRate, dur);
    if (!isGet) {
        if (!dur) return HttpSendErrorResponse(ctx, 406);
        if (parseHlsParamsFromHlsUri(s.hlsUri.c_str(), &p) != 0) return HttpSendErrorResponse(ctx, 400);
        return send_segment_header(ctx, s.length);
    }
    bool headerSent = false;
    char* rewritten = nullptr;
    int r = prepare(s.requestUri.c_str(), s.ip, ctx, source, s.hlsUri.c_str(), s.number, last, &headerSent, &rewritten);
    if (r != 0) {
        free(rewritten);
        return r == 400 || r == 406 || (r == 500 && !headerSent) ? 0 : r;
    }
    DMS_MSG("VlmLogMsg(File): HLS session is prepared\n");
    r = run_session(s, rewritten ? rewritten : source, headerSent);
    free(rewritten);
    return r;
}

}  // extern "C"
