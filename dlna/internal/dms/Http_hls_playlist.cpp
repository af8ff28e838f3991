/* The HLS media playlist: a template of at most 255 bytes under the HTML
 * root whose text after "SEQUENCE:0" is the segment stem, answered with the
 * client's next three segments and the address of the interface the request
 * came in on. */
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "Http_hls.h"
#include "Http_root.h"
#include "conn_ctx.h"
#include "dirdbase.h"
#include "dms_msg.h"
#include "vupnp.h"

namespace {

// Builds a media playlist from three inputs: the item id in the path's variant, the segment the
// client's running HLS stream has reached, and a template split at this marker.
// SendVariantPlaylistFile drives the steps and answers a failure of any of its checks with an
// error status before a playlist is built. numbering_of is a callback run by conn_ctx_with_hls, so
// its result comes back through a Numbering on the caller's stack.
constexpr char kSeqMarker[] = "SEQUENCE:0";

struct Numbering {
    uint32_t id;
    uint32_t segment = 0;
};

// The client's next segment when its running HLS stream is of the same item.
int numbering_of(conn_ctx* ctx, uint8_t, void* arg)
{
    auto* n = static_cast<Numbering*>(arg);
    uint32_t id = 0;
    // A stream whose variant text is malformed or carries another id leaves segment at 0, so the
    // playlist starts from the first segment.
    if (hls_parse_variant(ctx->uri, strlen(ctx->uri), nullptr, &id) == 0 && id == n->id)
        n->segment = ctx->hls_segment_num;
    return 0;
}

// The template's text: 0, or the status to answer.
int read_template(const char* path, std::string* text)
{
    std::string file;
    if (!dmshttp::html_root_file(path, 199, &file)) {
        printf("%s :Unable to access %s\n, errno %d", "SendVariantPlaylistFile", path, 2);
        return 400;
    }
    FILE* f = fopen(file.c_str(), "rb");
    if (!f) {
        printf("%s :Unable to access %s\n, errno %d", "SendVariantPlaylistFile", file.c_str(), errno);
        perror("fclose");
        return 400;
    }
    char buf[HLS_TEMPLATE_MAX + 1];
    // Anything beyond 255 bytes is ignored. The caller relies on this bound when it copies the
    // text and its NUL into a 256-byte array.
    size_t n = fread(buf, 1, HLS_TEMPLATE_MAX, f);
    fclose(f);
    if (n == 0) {
        printf("%s is zero size!\n", file.c_str());
        return 400;
    }
    for (size_t i = 0; i < n; i++) {
        unsigned char c = static_cast<unsigned char>(buf[i]);
        // This also refuses a NUL, which would end the later strstr search before the end of the
        // text.
        if (c < 0x20 && c != '\n' && c != '\r' && c != '\t') {
            printf("SendVariantPlaylistFile(): %s is no text\n", file.c_str());
            return 400;
        }
    }
    text->assign(buf, n);
    return 0;
}

// Segments of the item id (UINT32_MAX when its length is unknown).
uint32_t segments_of(uint32_t id)
{
    DlnaHlsXcdCapabilities* caps = nullptr;
    uint32_t spare = 0;
    virdir_context* db = get_pdirdbase_context();
    // UINT32_MAX works as "no limit": the caller then lists three segments and leaves out the end
    // marker.
    if (!db || DlnaGetHlsXcdCapabilities(&caps, &spare) != 0 || !caps || !caps->segmentDurationSeconds) return UINT32_MAX;
    cds_object* it = dirdb_copy_object_by_id(db, id);
    // Containers and items that are not files count as duration 0, hence as unknown length.
    double d = it && !(it->flags & CDS_OBJECT_CONTAINER) && it->dlna_info.itemType == DMS_ITEM_FILE ? it->file_info.itemDuration : 0;
    cds_object_free_copy(it);
    if (d <= 0) return UINT32_MAX;
    double n = d / caps->segmentDurationSeconds;
    uint32_t whole = static_cast<uint32_t>(n);
    // A partial segment counts as one, but a rounding remainder does not: with 10 s segments, 25 s
    // gives 2.5 and so 3, while 20.005 s gives 2.0005 and stays 2.
    return n > whole + 0.001 ? whole + 1 : whole;
}

}  // namespace

extern "C" int SendVariantPlaylistFile(HttpContext* ctx, const char* path)
{
    uint32_t ip = 0;
    if (getPeerName(ctx->socket, &ip, nullptr, nullptr) != 0) {
        DMS_MSG("getpeername failed\n");
        return HttpSendErrorResponse(ctx, 400);
    }
    size_t at = 0, len = 0;
    Numbering num{};
    if (!path || hls_playlist_variant(path, &at, &len) != 0 || hls_parse_variant(path + at, len, nullptr, &num.id) != 0) {
        DMS_MSG("SendVariantPlaylistFile(): malformed variant in %s\n", path ? path : "");
        return HttpSendErrorResponse(ctx, 400);
    }
    if (num.id == 0) return HttpSendErrorResponse(ctx, 500);  // no item token
    conn_ctx_with_hls(ip, numbering_of, &num);
    std::string text;
    if (int status = read_template(path, &text)) return HttpSendErrorResponse(ctx, status);
    char tmpl[HLS_TEMPLATE_MAX + 1];
    memcpy(tmpl, text.c_str(), text.size() + 1);
    // This must come before the marker search, because the replacement can shift the text and
    // would leave seq pointing at the wrong place.
    updateIpAddr(tmpl, static_cast<int>(text.size()), hls_interface_of_socket(ctx->socket));
    const char* seq = strstr(tmpl, kSeqMarker);
    if (!seq) {
        printf("%s : missing Seq Header from playlist file, internal error %s \n", "SendVariantPlaylistFile", path);
        return HttpSendErrorResponse(ctx, 400);
    }
    const uint32_t n = num.segment;
    // sizeof counts the NUL, so the head keeps 9 characters of the marker, up to the colon, and
    // drops its "0" for the real number. The stem starts after all 10.
    const std::string head(tmpl, static_cast<size_t>(seq - tmpl) + sizeof kSeqMarker - 2);
    const std::string stem(seq + sizeof kSeqMarker - 1);
    // Segments past the item's end are not listed; the list then ends.
    const uint32_t last = segments_of(num.id);
    std::string body = head + std::to_string(n);
    for (uint32_t i = 0; i < 3 && n + i < last; i++) body += stem + std::to_string(n + i) + ".ts";
    // With n = 4 and last = 6, segments 4 and 5 are listed and 7 >= 6 ends the list; with last = 8
    // the list has 4, 5 and 6 and stays open.
    body += n + 3 >= last ? "\n#EXT-X-ENDLIST\n" : "\n";
    char date[128];
    VUPnP_GetRfc1123Date(date, sizeof date);
    char block[HTTP_HEADER_BLOCK];
    snprintf(block, sizeof block,
             "Content-Type: %s\r\nSERVER: %s\r\nContent-Length: %llu\r\nAccept-Ranges: bytes\r\nDate:  %s\r\n\r\n",
             "application/x-mpegURL", VUPnP_GetDescription(), (unsigned long long)body.size(), date);
    const char* method = Http_GetRequestMethod(ctx);
    const bool head_only = method && strcmp(method, "HEAD") == 0;
    // A HEAD request gets the same header, including the length of the body it does not receive.
    Http_SendResponse(ctx, 200, block, head_only ? nullptr : body.c_str());
    DMS_MSG("%s: sent %s\n", "SendVariantPlaylistFile", path);
    return 0;
}
