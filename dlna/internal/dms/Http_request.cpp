/* The media request handler: classifies a GET or HEAD target, finds the
 * content item, applies ranges, play speed and time seek, opens a streaming
 * session, answers with the DLNA headers and, for a GET, waits on the
 * connection's thread until the stream has ended or the server stops. */
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "CDS.h"
#include "Http_hls.h"
#include "Http_internal.h"
#include "conn_ctx.h"
#include "dirdbase.h"
#include "dms_msg.h"
#include "dms_utils.h"
#include "metadb.h"
#include "dirdbase_security.h"
#include "stream_source.h"

namespace dmshttp {

uint32_t read_prefix(const char* path, SessionOpenSettings* open)
{
    if (!gDmsContext.addStreamHeader || !gDmsContext.metaDbPath) return 0;
    sqlite3* db = metaDB_open(gDmsContext.metaDbPath);
    if (!db) return 0;
    uint8_t buf[512] = {};
    int len = metaDB_getMediaPrefix(db, path, buf);
    metaDB_close(db);
    if (len <= 0 || len > DLNA_STREAM_PREFIX_MAX) return 0;  // a longer prefix is left out
    memcpy(open->prefixBytes, buf, static_cast<size_t>(len));
    open->streamPrefix = 1;
    open->prefixLength = static_cast<uint32_t>(len);
    return open->prefixLength;
}

namespace {

constexpr int kWaitPassMs = 50;

constexpr char kContentPrefix[] = "/cds/ContentDir/";
constexpr int kByteRangeUnsatisfiable = -416;

struct ItemHolder {
    cds_object* item = nullptr;
    ~ItemHolder() { cds_object_free_copy(item); }
};

std::string_view last_segment(const char* url)
{
    std::string_view path(url);
    path = path.substr(0, path.find('?'));
    size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// An HLS segment request names the item's id with "_variant..._Seg<n>.ts" in
// place of its own title; a title that merely holds "_Seg" is the item itself.
// The offset of the last "_variant" of an HLS target, -1 for none, -2 for a
// "_Seg" request without a variant.
long hls_variant_at(const char* uri, const cds_object* item)
{
    std::string_view seg = last_segment(uri);
    if (seg == last_segment(item->file_info.url) || seg.find("_Seg") == std::string_view::npos) return -1;
    std::string target(uri);
    size_t v = target.rfind("_variant", target.rfind("_Seg"));
    if (v == std::string::npos || v < target.size() - seg.size()) return -2;
    return static_cast<long>(v);
}

// Ids are handed out anew by scans, so "<id>_<another title>" is a stale link
// to whatever now holds the id: a content URL names a file item only with
// the item's own path (compared as given, or decoded).
bool names_item(const char* uri, const cds_object* item)
{
    if (item->dlna_info.itemType != DMS_ITEM_FILE) return true;
    const char* own = strstr(item->file_info.url, kContentPrefix);
    if (!own) return true;
    const char* query = strchr(uri, '?');
    std::string asked(uri, query ? static_cast<size_t>(query - uri) : strlen(uri));
    if (asked == own) return true;
    std::string mine(own);
    urldecode(asked.data());
    urldecode(mine.data());
    return strcmp(asked.c_str(), mine.c_str()) == 0;
}

bool secured_and_refused(cds_object* item, uint32_t ip)
{
    if (!gDmsContext.client_auth) return false;
    update_security_attributes(get_pdirdbase(), item);
    if (!item->file_info.secured) return false;
    return !cds_client_authorised(ip, "HttpTxProcessHeadOrGet");
}

std::string mime_of(cds_object* item)
{
    if (strlen(item->dlna_info.proto_mime) >= 3) return item->dlna_info.proto_mime;
    char* m = GetMimeFromProtocol(item);
    std::string out = m ? m : "application/octet-stream";
    free(m);
    return out;
}

// Range, play speed and time seek of a file item: 200 to go on, or the status to answer.
int read_request_ranges(MediaRequest& r)
{
    cds_object* it = r.item;
    int rc = HttpProcessRangeField(r.http, it, &r.begin, &r.end, &r.length);
    if (rc == 200) {
        r.rangeServed = true;
    } else if (rc == 416) {
        DMS_MSG("HttpTxProcessHeadOrGet(): Invalid range header!\n");
        return kByteRangeUnsatisfiable;
    } else if (rc != 404) {
        DMS_MSG("HttpTxProcessHeadOrGet(): not-parsable range header!\n");
        return 400;
    }
    if (r.rangeServed) return 200;
    DMS_MSG("HttpTxProcessHeadOrGet(): No range field, check playSpeed...\n");
    rc = HttpProcessPlaySpeed(r.http, it, &r.tr);
    if (rc != 200) {
        printf("HttpTxProcessHeadOrGet():  process play speed error for object(%s)\n", it->title);
        return rc;
    }
    if (r.tr.playSpeedDen != 1) return 406;  // no fractional speed is streamed
    rc = HttpProcessTimeRange(r.http, it, &r.tr);
    if (rc == 200) {
        r.timeRange = true;
    } else if (rc == 404) {
        r.end = it->file_info.itemSize ? it->file_info.itemSize - 1 : 0;
    } else {
        printf("HttpTxProcessHeadOrGet(): Range header not found for object(%s)\n", it->title);
        return rc;
    }
    return 200;
}

// The transcode setting's fields go before the source's closing CR LF.
bool add_transcode_fields(char* source, size_t cap, const std::string& fields)
{
    std::string t(source);
    while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
    t += fields + "\r\n";
    if (t.size() >= cap) return false;
    memcpy(source, t.c_str(), t.size() + 1);
    return true;
}

// Opens, answers and (GET) runs the session of a file item.
int stream_file(MediaRequest& r, uint32_t ip, uint16_t port)
{
    cds_object* it = r.item;
    double t0 = r.tr.startNpt[0] ? NptTimeToSeconds(r.tr.startNpt) : 0.0;
    double t1 = r.tr.endNpt[0] ? NptTimeToSeconds(r.tr.endNpt) : 0.0;
    const char* infoDir = getenv("metaInfoDir");
    char source[STREAM_SOURCE_MEDIA_CAP];
    if (stream_source_media_file(source, sizeof source, it->file_info.fullpath, it->file_info.fileEncrypted ? 1 : 0,
                                 infoDir, r.begin, r.end, it->file_info.dtcp_protected ? 1 : 0, r.tr.playSpeed, t0,
                                 t1) < 0)
        return HttpSendErrorResponse(r.http, 500);
    if (!infoDir || !infoDir[0]) DMS_MSG("HttpTxProcessHeadOrGet(file): pure item's url ==> %s\n", source);
    if (r.transcoded && !add_transcode_fields(source, sizeof source, r.xcodeFields)) {
        printf("HttpTxProcessHeadOrGet(): the stream source of %s does not fit\n", it->file_info.fullpath);
        return HttpSendErrorResponse(r.http, 500);
    }
    conn_ctx* cc = conn_ctx_create(ip, port, r.http);
    if (!cc) {
        printf("conn_ctx ,malloc failed\n");
        return HttpSendErrorResponse(r.http, 400);
    }
    cc->id = it->id;
    SessionOpenSettings open{};
    open.clientSocket = r.http->socket;
    open.streamSource = source;
    open.appCtx = cc;
    open.autoRewind = getenv("autoRewind") ? 1 : 0;
    r.prefixLength = read_prefix(it->file_info.fullpath, &open);
    DMS_MSG("HttpTxProcessHeadOrGet():before  session open  id = %d\n", it->id);
    DlnaSessionHandle ses = DlnaSessionOpen(__atomic_load_n(&httpAalHandle, __ATOMIC_ACQUIRE), &open);
    if (!ses) {
        printf("\nHttpTxProcessHeadOrGet(): Internal Error: Failed to open IP Streaming Session ...1\n");
        conn_ctx_finish(cc);
        return HttpSendErrorResponse(r.http, 500);
    }
    int result = 0;
    char block[HTTP_HEADER_BLOCK];
    int status = 200;
    if (DlnaSessionAcquirePsiInfo(ses, &r.psi) != 0) {
        DMS_MSG("\nHttpTxProcessHeadOrGet():  Internal Error: Failed to obtain PSI info for a Streaming Session");
        status = 500;
    } else if (!r.transcoded && r.psi.contentLength != it->file_info.itemSize &&
               !(r.growing && r.psi.contentLength > it->file_info.itemSize)) {
        status = 503;  // replaced between the look and the open: the client asks again
    } else {
        DMS_MSG("HttpTxProcessHeadOrGet(): after  sopen and aquirePSI uri = %d\n", it->id);
        status = build_media_headers(r, block);
    }
    if (status != 200) {
        DlnaSessionClose(ses);
        conn_ctx_finish(cc);
        return HttpSendErrorResponse(r.http, status);
    }
    if (r.transcoded) Http_SetConnectionClose(r.http);  // no length: the end of the stream is the connection's
    int code = r.rangeServed ? 206 : 200;
    if (code == 206) DMS_MSG("HttpTxProcessHeadOrGet():  HTTP_PARTIAL_XFER\n");
    DMS_MSG("HttpTxProcessHeadOrGet(): Response headers ...\n%s", block);
    int sent = Http_SendResponse(r.http, code, block, nullptr);
    if (sent != 0) DMS_MSG("HttpTxProcessHeadOrGet(): Sending HTTP Response Header err:%d\n", sent);
    if (r.isGet && sent == 0) {
        DMS_MSG("HttpTxProcessHeadOrGet(): To send media content...\n");
        __atomic_store_n(&cc->ses_ctx, ses, __ATOMIC_RELEASE);
        if (DlnaSessionStart(ses, &r.psi) != 0) {
            DMS_MSG("\nHttpTxProcessHeadOrGet(): DlnaSessionStart() failed to start streaming session\n");
            result = HTTP_SESSION_START_FAILED;
        } else {
            wait_for_stream(cc);
            DlnaSessionStop(ses);
            DMS_MSG("HttpTxProcessHeadOrGet(): DLNA streaming session is closed\n");
            // A stream cut short by a stop leaves the client mid-body: the connection ends.
            if (dms_shutting_down()) result = HTTP_SESSION_START_FAILED;
        }
    }
    DlnaSessionClose(ses);  // the end-of-stream callback has run when this returns
    if (result == 0) result = static_cast<int>(__atomic_load_n(&cc->exit_status, __ATOMIC_ACQUIRE));
    DMS_MSG("HttpTxProcessHeadOrGet(): exit item = %d ses_ctx = %p\n", it->id, ses);
    __atomic_store_n(&cc->ses_ctx, static_cast<DlnaSessionHandle>(nullptr), __ATOMIC_RELEASE);
    conn_ctx_finish(cc);
    if (sent != 0 && result == 0) result = sent;
    return result;
}

// A zero-length file: the headers alone, no session.
int answer_empty_file(MediaRequest& r)
{
    char block[HTTP_HEADER_BLOCK];
    int status = build_media_headers(r, block);
    if (status != 200) return HttpSendErrorResponse(r.http, status);
    return Http_SendResponse(r.http, 200, block, nullptr);
}

int serve_item(MediaRequest& r)
{
    cds_object* it = r.item;
    uint32_t ip = 0;
    uint16_t port = 0;
    if (getPeerName(r.http->socket, &ip, nullptr, &port) != 0) {
        DMS_MSG("HttpTxProcessHeadOrGet(file):getpeername failed\n");
        return HttpSendErrorResponse(r.http, 400);
    }
    if (secured_and_refused(it, ip)) {
        char peer[32] = "";
        getPeerName(r.http->socket, nullptr, peer, nullptr);
        DMS_MSG("HttpTxProcessHeadOrGet(): secured item(%s) refused for %s\n", it->title, peer);
        return HttpSendErrorResponse(r.http, 403);
    }
    if (r.hlsAt >= 0) return hls_serve_segment(r.http, it, r.target, r.hlsAt, r.isGet ? 1 : 0);
    if (it->dlna_info.itemType != DMS_ITEM_FILE) {
        r.mime = mime_of(it);
        return serve_channel(r, ip, port);
    }
    if (r.transcoded) return stream_file(r, ip, port);  // from the start, as long as it lasts
    r.mime = mime_of(it);
    if (int gone = file_as_it_is_now(it, &r.growing)) return HttpSendErrorResponse(r.http, gone);
    r.length = it->file_info.itemSize;
    int rc = read_request_ranges(r);
    if (rc == kByteRangeUnsatisfiable) return send_range_not_satisfiable(r.http, it->file_info.itemSize);
    if (rc != 200) return HttpSendErrorResponse(r.http, rc);
    if (it->file_info.itemSize == 0) return answer_empty_file(r);
    return stream_file(r, ip, port);
}

}  // namespace

// Waits until the stream ends (its event) or the server stops.
void wait_for_stream(conn_ctx* cc)
{
    for (;;) {
        if (vthread_WaitForEventCond(cc->ctx_eos_event, kWaitPassMs, 0) == 0) {
            vthread_ResetEvent(cc->ctx_eos_event);
            return;
        }
        if (dms_shutting_down()) {
            DMS_MSG("\nHttpTxProcessHeadOrGet():  shutdown: exit streaming session\n");
            return;
        }
    }
}

}  // namespace dmshttp

extern "C" int HttpTxProcessHeadOrGet(HttpContext* ctx, uint8_t isGet)
{
    char* uri = Http_GetRequestUri(ctx);
    if (!uri) return HttpSendErrorResponse(ctx, 400);
    DMS_MSG("HttpTxProcessHeadOrGet(%s)\n", uri);
    virdir_context* db = get_pdirdbase();
    dmshttp::ItemHolder hold;
    dmshttp::MediaRequest r;
    r.http = ctx;
    r.isGet = isGet != 0;
    size_t vAt = 0, vLen = 0;  // an HLS resource's playlist is no rendition to stream
    int rendition = hls_playlist_variant(uri, &vAt, &vLen) == 0 ? 404 : dmshttp::find_rendition(uri, r);
    if (rendition == 0) {
        hold.item = r.item;
        return dmshttp::serve_item(r);
    }
    if (rendition != 404) return HttpSendErrorResponse(ctx, rendition);
    int32_t parent = -1;
    cds_object* item = dmshttp::item_by_url_cached(db, uri, &parent);
    const bool contentUrl = strncmp(uri, dmshttp::kContentPrefix, sizeof dmshttp::kContentPrefix - 1) == 0;
    if (!item) {
        if (contentUrl) return HttpSendErrorResponse(ctx, 404);  // no such id (also one past 2^32)
        if (strstr(uri, "&msys=")) {
            DMS_MSG("HttpTxProcessHeadOrGet(): Sat-IP client request url: %s\n", uri);
            return ProcessSatIPClientRequest(ctx, uri);
        }
        DMS_MSG("HttpTxProcessHeadOrGet(): It(%s) is not a valid item object\n", uri);
        return SendHtmlFile(ctx, uri);
    }
    const long hlsAt = dmshttp::hls_variant_at(uri, item);
    if (hlsAt == -2) {
        printf("internal error in HLS variant playlist format, returning errror\n");
        return HttpSendErrorResponse(ctx, 500);
    }
    if (parent == static_cast<int32_t>(PLAYLIST_CONTAINER_ID)) return http_answer_playlist(ctx, uri);
    if (contentUrl && hlsAt < 0 && !dmshttp::names_item(uri, item)) {
        DMS_MSG("HttpTxProcessHeadOrGet(): %s is not the URL of item %u (%s)\n", uri,
                item->id, item->file_info.url);
        return HttpSendErrorResponse(ctx, 404);
    }
    r.item = item;
    r.target = uri;
    r.hlsAt = hlsAt;
    return dmshttp::serve_item(r);
}
