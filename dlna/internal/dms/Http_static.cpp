/* Static files below the HTML root (the device icons, pages, playlists),
 * served whole or by a byte Range through a streaming session; SAT>IP and
 * variant playlists are not offered yet (404). */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Http_streamer.h"
#include "dirdbase.h"
#include "dms_msg.h"
#include "stream_source.h"

namespace {

constexpr int kPollMs = 50;

int hexval(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The name below the root: the path without its leading "/" and query,
// percent-decoded; false when it could leave the root (a ".." segment, a NUL,
// a backslash) or is malformed.
bool file_name_of(const char* path, std::string* name)
{
    std::string raw(path + 1);
    raw = raw.substr(0, raw.find('?'));
    std::string out;
    for (size_t i = 0; i < raw.size(); i++) {
        char c = raw[i];
        if (c == '%') {
            int hi = i + 1 < raw.size() ? hexval(raw[i + 1]) : -1;
            int lo = i + 2 < raw.size() ? hexval(raw[i + 2]) : -1;
            if (hi < 0 || lo < 0) return false;
            c = static_cast<char>(hi * 16 + lo);
            i += 2;
        }
        if (c == '\0' || c == '\\') return false;
        out += c;
    }
    size_t pos = 0;
    while (pos <= out.size()) {
        size_t slash = out.find('/', pos);
        std::string seg = out.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
        if (seg == "..") return false;
        if (slash == std::string::npos) break;
        pos = slash + 1;
    }
    *name = out;
    return true;
}

const char* type_of(const std::string& name)
{
    auto ends = [&](const char* ext) {
        size_t n = strlen(ext);
        return name.size() >= n && name.compare(name.size() - n, n, ext) == 0;
    };
    if (ends(".m3u8")) return "application/x-mpegURL";
    if (ends(".jpg") || ends(".jpeg")) return "image/jpeg";
    if (ends(".png")) return "image/png";
    return "text/html";
}

void poll_session(DlnaSessionHandle ses, const char* who)
{
    for (;;) {
        usleep(kPollMs * 1000);
        SessionStatus st{};
        if (DlnaGetSessionStatus(ses, &st) != 0 || st.active != 1) {
            DMS_MSG("%s: IP Streaming Session is no longer active, stop & clean up the session!!\n", who);
            return;
        }
        if (dms_shutting_down()) {
            DMS_MSG("\n%s() shutdown: exit streaming session\n", who);
            return;
        }
    }
}

}  // namespace

extern "C" {

int SendHtmlFile(HttpContext* ctx, const char* path)
{
    DMS_MSG("SendHtmlFile():url=%s\n", path ? path : "");
    if (!path) return HTTP_SESSION_START_FAILED;
    if (strstr(path, "variant") && strstr(path, ".m3u8")) return SendVariantPlaylistFile(ctx, path);
    std::string name;
    if (path[0] != '/' || !file_name_of(path, &name)) {
        printf("SendHtmlFile():Unable to access %s\n", path);
        return HttpSendErrorResponse(ctx, 400);
    }
    DMS_MSG("SendHtmlFile(): file_name=%s\n", name.c_str());
    std::string file = std::string(html_root_dir ? html_root_dir : "") + "/" + (name.empty() ? "index.html" : name);
    struct stat st;
    if (file.size() > 199 || stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        printf("SendHtmlFile():Unable to access %s\n", file.c_str());
        return HttpSendErrorResponse(ctx, 400);
    }
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    if (size == 0) {
        printf("SendHtmlFile():%s is zero size!\n", file.c_str());
        return HttpSendErrorResponse(ctx, 400);
    }
    DMS_MSG("SendHtmlFile():file_size=%llu\n", (unsigned long long)size);
    uint64_t begin = 0, end = size - 1, length = size;
    const char* range = Http_GetHeaderValue(ctx, "Range");
    bool partial = false;
    if (range) {
        int rc = HttpParseByteRange(range, size, &begin, &end, &length);
        if (rc == 416) {
            char block[128];
            snprintf(block, sizeof block, "Content-Range: bytes */%llu\r\nContent-Length: 0\r\n\r\n",
                     (unsigned long long)size);
            return Http_SendResponse(ctx, 416, block, nullptr);
        }
        if (rc != 200) return HttpSendErrorResponse(ctx, 400);
        partial = true;
    }
    char source[STREAM_SOURCE_STATIC_CAP];
    if (stream_source_static_file(source, sizeof source, file.c_str(), begin, end, 0) < 0)
        return HttpSendErrorResponse(ctx, 400);
    SessionOpenSettings open{};
    open.clientSocket = ctx->socket;
    open.streamSource = source;
    DlnaSessionHandle ses = DlnaSessionOpen(__atomic_load_n(&httpAalHandle, __ATOMIC_ACQUIRE), &open);
    if (!ses) {
        DMS_MSG("\n Internal Error: Failed to open IP Streaming Session _HTML file case");
        return HttpSendErrorResponse(ctx, 500);
    }
    char date[128];
    VUPnP_GetRfc1123Date(date, sizeof date);
    char block[HTTP_HEADER_BLOCK];
    int used = 0;
    block[0] = '\0';
    http_block_append(block, &used, "Content-Type: %s\r\nSERVER: %s\r\nContent-Length: %llu\r\nAccept-Ranges: bytes\r\n",
                      type_of(name), VUPnP_GetDescription(), (unsigned long long)length);
    if (partial)
        http_block_append(block, &used, "Content-Range: bytes %llu-%llu/%llu\r\n", (unsigned long long)begin,
                          (unsigned long long)end, (unsigned long long)size);
    snprintf(block + used, sizeof block - static_cast<size_t>(used), "Date:  %s\r\n\r\n", date);
    const bool isGet = strcmp(Http_GetRequestMethod(ctx) ? Http_GetRequestMethod(ctx) : "", "GET") == 0;
    if (isGet) http_cork(ctx->socket, 1);
    int sent = Http_SendResponse(ctx, partial ? 206 : 200, block, nullptr);
    int result = sent;
    if (sent == 0 && isGet) {
        psi_info psi{};
        psi.psiValid = 1;
        psi.contentLength = size;
        psi.beginFileOffset = 0;
        if (DlnaSessionStart(ses, &psi) != 0) {
            printf("\n SendHtmlFile()Internal Error: Failed to start streaming session\n");
            result = HTTP_SESSION_START_FAILED;
        } else {
            poll_session(ses, "SendHtmlFile");
            DlnaSessionStop(ses);
        }
    }
    DlnaSessionClose(ses);
    if (isGet) http_cork(ctx->socket, 0);
    DMS_MSG("SendHtmlFile(): end\n");
    return result;
}

int SendVariantPlaylistFile(HttpContext* ctx, const char* path)
{
    DMS_MSG("SendVariantPlaylistFile(): %s is not offered\n", path ? path : "");
    return HttpSendErrorResponse(ctx, 404);
}

int ProcessSatIPClientRequest(HttpContext* ctx, const char* url)
{
    DMS_MSG("ProcessSatIPClientRequest(): %s is not offered\n", url ? url : "");
    return HttpSendErrorResponse(ctx, 404);
}

}  // extern "C"
