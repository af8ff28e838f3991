/* Recording a channel for AVTransport: the recording file name (the title made
 * safe for a path and for a stream source), the recording session of the
 * streaming service that writes the channel's TS to it, and the offer of the
 * file to the ContentDirectory while it grows and when it ends. */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "CDS.h"
#include "DMS.h"
#include "avx.h"
#include "dirdbase_record.h"
#include "dms_msg.h"
#include "stream_source.h"

namespace {

constexpr size_t kTitleBytes = 31;

/* Length of the valid UTF-8 sequence at p (at most n bytes), 0 when invalid. */
size_t utf8_length(const unsigned char* p, size_t n)
{
    size_t len = p[0] < 0x80 ? 1 : (p[0] & 0xE0) == 0xC0 ? 2 : (p[0] & 0xF0) == 0xE0 ? 3
                 : (p[0] & 0xF8) == 0xF0 ? 4 : 0;
    if (len == 0 || len > n || (len == 2 && p[0] < 0xC2)) return 0;
    for (size_t i = 1; i < len; i++)
        if ((p[i] & 0xC0) != 0x80) return 0;
    return len;
}

/* The title as a file name part: "/", "\", ";", control characters, bytes
 * that are no UTF-8 and leading dots become "_"; at most kTitleBytes bytes,
 * never a split character. */
std::string safe_title(const char* title)
{
    std::string out;
    const auto* p = reinterpret_cast<const unsigned char*>(title ? title : "");
    size_t n = strlen(reinterpret_cast<const char*>(p));
    bool leading = true;
    for (size_t i = 0; i < n;) {
        size_t len = utf8_length(p + i, n - i);
        bool bad = len == 0 || (len == 1 && (p[i] < 0x20 || p[i] == 0x7F || p[i] == '/' ||
                                              p[i] == '\\' || p[i] == ';')) ||
                   (leading && p[i] == '.');
        if (len == 0) len = 1;
        leading = leading && p[i] == '.';
        size_t add = bad ? 1 : len;
        if (out.size() + add > kTitleBytes) break;
        if (bad) out += '_';
        else out.append(reinterpret_cast<const char*>(p + i), len);
        i += len;
    }
    return out;
}

/* The recording's stream source, or "" when it cannot be made. */
std::string record_source(const char* xfer, const std::string& file)
{
    char text[STREAM_SOURCE_RECORD_CAP];
    if (stream_source_recording(text, sizeof text, xfer, file.c_str()) < 0) return "";
    return text;
}

/* Opens, probes and starts the recording session; nullptr on failure. */
DlnaSessionHandle start_session(const std::string& source)
{
    SessionOpenSettings open;
    memset(&open, 0, sizeof open);
    open.clientSocket = 0;
    open.streamSource = source.c_str();
    DlnaSessionHandle s = DlnaSessionOpen(avx_ctx.aal, &open);
    if (!s) {
        printf("\n Internal Error: Failed to open IP Streaming Session");
        return nullptr;
    }
    psi_info psi;
    memset(&psi, 0, sizeof psi);
    if (DlnaSessionAcquirePsiInfo(s, &psi) != 0) {
        printf("\n Internal Error: Failed to obtain PSI info for a Streaming Session");
        DlnaSessionClose(s);
        return nullptr;
    }
    if (DlnaSessionStart(s, &psi) != 0) {
        printf("\n Internal Error: Failed to start streaming session");
        DlnaSessionClose(s);
        return nullptr;
    }
    return s;
}

/* Holds the record mutex for a scope. */
struct record_lock {
    record_lock() { if (avx_ctx.record_mutex) vthread_mutex_lock(avx_ctx.record_mutex); }
    ~record_lock() { if (avx_ctx.record_mutex) vthread_mutex_unlock(avx_ctx.record_mutex); }
    record_lock(const record_lock&) = delete;
    record_lock& operator=(const record_lock&) = delete;
};

struct heap_text {
    char* p;
    explicit heap_text(char* text) : p(text) {}
    ~heap_text() { free(p); }
    heap_text(const heap_text&) = delete;
    heap_text& operator=(const heap_text&) = delete;
};

/* True for a content URL of this server: one of its addresses, its content
 * port and the content path (a URL of another server never names our items). */
bool served_here(const std::string& url)
{
    static const std::string scheme = "http://", path = "/cds/ContentDir/";
    if (url.compare(0, scheme.size(), scheme) != 0) return false;
    size_t slash = url.find('/', scheme.size());
    if (slash == std::string::npos || url.compare(slash, path.size(), path) != 0) return false;
    std::string authority = url.substr(scheme.size(), slash - scheme.size());
    size_t colon = authority.rfind(':');
    if (colon == std::string::npos) return false;
    std::string host = authority.substr(0, colon), port = authority.substr(colon + 1);
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
        std::stoul(port) != (gDmsContext.contentPort & 0xFFFF))
        return false;
    if (host == gDmsContext.ipAddr) return true;
    for (int i = 0, n = VUPnP_GetTotalInterfaces(); i < n; i++)
        if (const char* ip = VUPnP_GetIPAddress(i))
            if (host == ip) return true;
    return false;
}

/* The file name for the channel named by url; "" (with a log line) when none. */
std::string file_for(const avx_var* var, const char* title)
{
    time_t now = time(nullptr);
    struct tm t;
    localtime_r(&now, &t);
    printf("localTime : sec = %d min = %d hour = %d day = %d month = %d year = %d\n", t.tm_sec,
           t.tm_min, t.tm_hour, t.tm_mday, t.tm_mon + 1, t.tm_year + 1900);
    char name[256];
    if (avx_record_file_name(name, sizeof name, avx_ctx.record_dir, title, &t) < 0) {
        printf("send_record_request(): no file name fits for instance %u\n", var->InstanceID);
        return "";
    }
    printf("filename filename filename = %s\n", name);
    return name;
}

}  // namespace

extern "C" int avx_record_file_name(char* out, size_t cap, const char* dir, const char* title,
                                    const struct tm* when)
{
    if (!out || cap == 0 || !dir || !when) return -1;
    out[0] = '\0';
    char stamp[64];
    snprintf(stamp, sizeof stamp, " %02dh:%02dm:%02ds %02d-%02d-%04d", when->tm_hour,
             when->tm_min, when->tm_sec, when->tm_mon + 1, when->tm_mday, when->tm_year + 1900);
    std::string name = std::string(dir) + "/" + safe_title(title) + stamp + ".mpg";
    if (name.size() >= cap) return -1;
    memcpy(out, name.c_str(), name.size() + 1);
    return static_cast<int>(name.size());
}

int send_record_request(avx_var* var)
{
    record_lock hold;
    if (!avx_ctx.record_dir_ok || !avx_ctx.record_dir[0]) {
        printf("send_record_request(): no usable recordedDir, nothing recorded\n");
        return 0;
    }
    if (!served_here(var->AVTransportURI)) {
        printf("send_record_request(): %s is not a content URL of this server\n",
               var->AVTransportURI.c_str());
        return 0;
    }
    heap_text xfer(getXferURIfromCDS(var->AVTransportURI.c_str()));
    if (!xfer.p) {
        printf("getXferURIfromCDS failed");
        return 0;
    }
    printf("send_record_request: xferurl = %s\n", xfer.p);
    if (!xfer.p[0]) {
        printf("send_record_request(): %s is not a channel, not recorded\n",
               var->AVTransportURI.c_str());
        return 0;
    }
    heap_text title(getTitlefromCDS(var->AVTransportURI.c_str()));
    if (!title.p) {
        printf("getTitlefromCDS failed");
        return 0;
    }
    std::string file = file_for(var, title.p);
    std::string source = file.empty() ? "" : record_source(xfer.p, file);
    if (source.empty()) return 0;
    DlnaSessionHandle s = start_session(source);
    if (!s) return 0;
    var->session = s;
    var->record_file = file;
    if (database_start_record_item(get_pdirdbase(), file.c_str())) cds_update_system_update_id();
    else printf("send_record_request(): %s is not in the content tree yet\n", file.c_str());
    return 1;
}

int stop_record(avx_var* var)
{
    if (var->session) {
        DlnaSessionStop(var->session);
        DlnaSessionClose(var->session);
        var->session = nullptr;
    }
    if (var->record_file.empty()) return 1;
    if (database_finish_record_item(get_pdirdbase(), var->record_file.c_str()))
        cds_update_system_update_id();
    else
        printf("stop_record(): %s could not be offered\n", var->record_file.c_str());
    return 1;
}
