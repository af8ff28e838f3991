/* Playlist responses: the body of a playlist item (under the Playlists
 * container) sent whole in its own format, with the server's address in its
 * entries replaced by the address the request came in on. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "CDS.h"
#include "Http_streamer.h"
#include "buffer.h"
#include "dirdbase.h"
#include "dms_msg.h"

namespace {

/* The local address of the connection, as the entries' URLs should name it. */
bool local_address(int socket, char* text, size_t cap)
{
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (getsockname(socket, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.sin_family != AF_INET)
        return false;
    return inet_ntop(AF_INET, &addr.sin_addr, text, static_cast<socklen_t>(cap)) != nullptr;
}

/* Rewrites the server's address in body (a heap text of *length bytes),
 * which may move; as for Browse answers on a multi-interface server. */
char* rewrite_address(HttpContext* ctx, char* body, int* length)
{
    char here[INET_ADDRSTRLEN];
    if (!local_address(ctx->socket, here, sizeof here)) return body;
    buffer b{body, static_cast<uint32_t>(*length), static_cast<uint32_t>(*length) + 1, 0};
    buffer_replaceMasterIP(&b, gDmsContext.ipAddr, here);
    if (b.error) return b.data;  // left as it was
    *length = static_cast<int>(b.len);
    return b.data;
}

}  // namespace

extern "C" {

int sendPlaylistFile(HttpContext* ctx, const char* url, const char* body, const char* type)
{
    DMS_MSG("sendPlaylistFile()\n");
    uint32_t ip = 0;
    uint16_t port = 0;
    if (getPeerName(ctx->socket, &ip, nullptr, &port) != 0) {
        DMS_MSG("sendPlaylistFile(): getpeername failed\n");
        return HttpSendErrorResponse(ctx, 400);
    }
    const char* mime = type && strncmp(type, "pls", 3) == 0 ? "audio/x-scpls" : "audio/mpegurl";
    const size_t size = body ? strlen(body) : 0;
    char date[128];
    VUPnP_GetRfc1123Date(date, sizeof date);
    char block[HTTP_HEADER_BLOCK];
    snprintf(block, sizeof block,
             "Content-Type: %s\r\nSERVER: %s\r\nContent-Length: %llu\r\nAccept-Ranges: bytes\r\nDate:  %s\r\n\r\n",
             mime, VUPnP_GetDescription(), static_cast<unsigned long long>(size), date);
    const char* method = Http_GetRequestMethod(ctx);
    const bool isGet = method && strcmp(method, "GET") == 0;
    Http_SendResponse(ctx, 200, block, isGet ? (body ? body : "") : nullptr);
    DMS_MSG("sendPlaylistFile(): %d bytes content of %s is sent\n", static_cast<int>(size), url ? url : "");
    return 0;
}

int http_answer_playlist(HttpContext* ctx, const char* uri)
{
    DMS_MSG("HttpTxProcessHeadOrGet(): To prepare the content of the playList item...\n");
    char type[4] = "";
    int length = 0;
    char* body = get_PlaylistFromUrl(get_pdirdbase(), uri, type, &length);
    if (!body) {
        DMS_MSG("HttpTxProcessHeadOrGet(): get playList error\n");
        return HttpSendErrorResponse(ctx, 400);
    }
    body = rewrite_address(ctx, body, &length);
    int rc = sendPlaylistFile(ctx, uri, body, type);
    DMS_MSG("HttpTxProcessHeadOrGet(): the %d bytes playlist file is sent\n", length);
    free(body);
    return rc;
}

}  // extern "C"
