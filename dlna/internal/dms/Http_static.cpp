/* Static files below the HTML root (the device icons, pages, playlists),
 * served whole or by a byte Range through a streaming session, and variant
 * playlists (handed to the HLS playlist responder). */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Http_hls.h"
#include "Http_root.h"
#include "Http_streamer.h"
#include "dirdbase.h"
#include "dms_msg.h"
#include "stream_source.h"

namespace {

// Answers a request for a file under the HTML root by streaming it through a session. SendHtmlFile
// hands variant playlists over first, then resolves the path, works out the byte range and writes
// that range into the source string the session is opened with. The header is sent before the
// session starts, and a GET then waits in poll_session until the session is done. Other methods
// get the header alone, though the session is still opened and closed for them.
constexpr int kPollMs = 50;

// Picks the MIME type by the end of the name, letter case included, so "a.jpg" is image/jpeg while
// "a.JPG" falls to text/html like other unknown endings.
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

// Blocks until the session is inactive, its status cannot be read, or shutdown begins. The name
// passed in serves the log; the caller must still stop and close the session.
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

// Returns 0 after a completed answer, or the result of whichever step ended it. Failures found
// before the header is sent become a 400 or 500 answer; a failed start comes after it and is just
// returned.
int SendHtmlFile(HttpContext* ctx, const char* path)
{
    DMS_MSG("SendHtmlFile():url=%s\n", path ? path : "");
    if (!path) return HTTP_SESSION_START_FAILED;
    // This test comes first, so a playlist path does not go through the root lookup below.
    if (strstr(path, "variant") && strstr(path, ".m3u8")) return SendVariantPlaylistFile(ctx, path);
    std::string file;
    struct stat st;
    // The order matters: html_root_file fills in the name that stat then reads. The regular-file
    // test turns away directories, which also resolve under the root.
    if (!dmshttp::html_root_file(path, 199, &file) || stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        printf("SendHtmlFile():Unable to access %s\n", path);
        return HttpSendErrorResponse(ctx, 400);
    }
    const std::string name = file.substr(file.rfind('/') + 1);
    DMS_MSG("SendHtmlFile(): file_name=%s\n", name.c_str());
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    // An empty file has no last byte, and size - 1 below would wrap to a huge end offset.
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
    // The chosen range travels in the source string, so the session itself knows which bytes to
    // send.
    if (stream_source_static_file(source, sizeof source, file.c_str(), begin, end, 0) < 0)
        return HttpSendErrorResponse(ctx, 400);
    SessionOpenSettings open{};
    open.clientSocket = ctx->socket;
    open.streamSource = source;
    // Opened ahead of the header so that a failure can still be answered with 500.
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
    // The length is that of the part sent: bytes 0 to 99 of a 1000-byte file give 100 here and
    // "bytes 0-99/1000" in the next line.
    http_block_append(block, &used, "Content-Type: %s\r\nSERVER: %s\r\nContent-Length: %llu\r\nAccept-Ranges: bytes\r\n",
                      type_of(name), VUPnP_GetDescription(), (unsigned long long)length);
    if (partial)
        http_block_append(block, &used, "Content-Range: bytes %llu-%llu/%llu\r\n", (unsigned long long)begin,
                          (unsigned long long)end, (unsigned long long)size);
    // Uses the full block size, and so the room http_block_append held back for the date and the
    // empty line.
    snprintf(block + used, sizeof block - static_cast<size_t>(used), "Date:  %s\r\n\r\n", date);
    const bool isGet = strcmp(Http_GetRequestMethod(ctx) ? Http_GetRequestMethod(ctx) : "", "GET") == 0;
    // Holding back partial frames lets the header share a packet with the start of the body. The
    // matching release after the session is closed sends what is left.
    if (isGet) http_cork(ctx->socket, 1);
    int sent = Http_SendResponse(ctx, partial ? 206 : 200, block, nullptr);
    int result = sent;
    if (sent == 0 && isGet) {
        psi_info psi{};
        // The stream information is filled in by hand, with the size of the whole file, instead of
        // being acquired from the session.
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

}  // extern "C"
