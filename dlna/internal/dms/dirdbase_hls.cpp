/* The HLS resources of an item: how many the host registered for the item
 * published at a URL, and the playlist URL of each (its title's playlist at
 * the root of the HTML directory, offered only when that file is there);
 * and what a host does to offer a scanned video or a channel in one variant. */
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "DMS.h"
#include "Http_hls.h"
#include "Http_root.h"
#include "dirdbase.h"
#include "dirdbase_enrich.h"
#include "dirdbase_hls.h"
#include "dms_msg.h"
#include "metadb.h"

namespace {

// A title as one URL path segment: unreserved characters kept, others %XX.
std::string path_segment(const char* title)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(title); *p; ++p) {
        if (isalnum(*p) || strchr("-_.~", *p)) {
            out += static_cast<char>(*p);
        } else {
            out += '%';
            out += hex[*p >> 4];
            out += hex[*p & 15];
        }
    }
    return out;
}

// The playlist URL of title at the root of the server: 0, -1 when the
// base URL cannot be read, -2 when no readable playlist file is there.
int playlist_url(const char* title, char* text, int length)
{
    virdir_context* ctx = get_pdirdbase_context();
    char scheme[5] = "", host[30] = "", rest[90] = "";
    int port = 0;
    if (!ctx || sscanf(ctx->BroadcastHttpBaseURL, "%4[^:]://%29[^:]:%6d/%89s", scheme, host, &port, rest) < 3) return -1;
    std::string name(1, '/');
    name += path_segment(title);
    name += ".m3u8";
    std::string file;
    if (!dmshttp::html_root_file(name.c_str(), 127, &file) || access(file.c_str(), R_OK) != 0) {
        DMS_MSG("get_hlsResFromOrigUrl(): Unable to read file(%s)!", file.empty() ? title : file.c_str());
        return -2;
    }
    int w = snprintf(text, static_cast<size_t>(length), "%s://%s:%d%s", scheme, host, port, name.c_str());
    return w < 0 || w >= length ? -1 : 0;  // a cut URL names nothing
}

// A file name part that needs no escaping: letters and digits, others '-'.
std::string plain(const std::string& text)
{
    std::string out;
    for (unsigned char c : text) out += isalnum(c) ? static_cast<char>(c) : '-';
    return out.empty() ? "item" : out;
}

// The id and name stem of what path offers: a scanned video by its path, or
// a published channel by its URL; id 0 when it names neither.
uint32_t offered_item(virdir_context* ctx, const char* path, std::string* stem)
{
    if (strstr(path, "://")) {
        cds_object* it = dirdb_copy_object_by_id(ctx, getFileItemIdFromUrl(path));
        uint32_t id = 0;
        if (it && !(it->flags & CDS_OBJECT_CONTAINER) && it->dlna_info.itemType == DMS_ITEM_CHANNEL) {
            id = it->id;
            *stem = plain(it->title);
        }
        cds_object_free_copy(it);
        return id;
    }
    dirdb_read_guard hold;
    uint32_t id = 0;
    cds_object* it = getItemByFullpath(ctx, path);
    if (it && it->dlna_info.itemType == DMS_ITEM_FILE && strncmp(it->mime_class, "object.item.videoItem", 21) == 0) {
        id = it->id;
        std::string base = path;
        base = base.substr(base.rfind('/') + 1);
        *stem = plain(base.substr(0, base.rfind('.')));
    }
    dirdb_release_lookup(it);
    return id;
}

}  // namespace

extern "C" int get_hlsResCount(const char* url)
{
    virdir_context* ctx = get_pdirdbase_context();
    if (!ctx || !ctx->metaDB_sql_handle || !url) return 0;
    return static_cast<int>(metaDB_getHlsResCount(ctx->metaDB_sql_handle, url));
}

extern "C" int get_hlsResFromOrigUrl(const char* url, int n, char* text, int length)
{
    DMS_MSG("get_hlsResFromOrigUrl(): To find %d-th HLS resource for media(%s)\n", n, url ? url : "");
    virdir_context* ctx = get_pdirdbase_context();
    char title[128] = "";
    if (!ctx || !ctx->metaDB_sql_handle || !url || !text || length <= 0 || n < 0 ||
        !metaDB_getHlsResTitleFromOrigUrl(ctx->metaDB_sql_handle, url, n, title, sizeof title) || !title[0]) {
        DMS_MSG("get_hlsResFromOrigUrl(): Can't find %d-th HLS resource for media(%s)!\n", n, url ? url : "");
        return 0;
    }
    if (playlist_url(title, text, length) != 0) {
        text[0] = '\0';
        return 0;
    }
    DMS_MSG("get_hlsResFromOrigUrl(): The %d-th HLS resource for media(%s) is %s\n", n, url, text);
    return 1;
}

extern "C" int hls_add_variant(const char* path, int32_t bitRate, int32_t width, int32_t height, char* url, int length)
{
    virdir_context* ctx = get_pdirdbase_context();
    if (!ctx || !ctx->metaDB_sql_handle || !path || !url || length <= 0) return HLS_ADD_NO_ITEM;
    url[0] = '\0';
    std::string stem;
    const uint32_t id = offered_item(ctx, path, &stem);
    if (!id) return HLS_ADD_NO_ITEM;
    const std::string variant = "variant_id" + std::to_string(id) + "_br" + std::to_string(bitRate) + "_w" +
                                std::to_string(width) + "_h" + std::to_string(height);
    if (hls_parse_variant(variant.c_str(), variant.size(), nullptr, nullptr) != 0) return HLS_ADD_BAD_VARIANT;
    const std::string title = stem.substr(0, 40) + "_" + variant;
    // The segment URL names the item by its id alone, so the template stays short.
    const std::string text = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:" + std::to_string(HLS_SEGMENT_SECONDS) +
                             "\n#EXT-X-MEDIA-SEQUENCE:0\n#EXTINF:" + std::to_string(HLS_SEGMENT_SECONDS) +
                             ".0,\nhttp://255.255.255.255:" + std::to_string(gDmsContext.contentPort & 0xFFFF) +
                             "/cds/ContentDir/" + std::to_string(id) + "_hls_" + variant + "_Seg";
    if (!html_root_dir || !html_root_dir[0] || text.size() > HLS_TEMPLATE_MAX) return HLS_ADD_NO_ROOT;
    {
        std::ofstream f(std::string(html_root_dir) + "/" + title + ".m3u8", std::ios::binary | std::ios::trunc);
        f << text;
        if (!f.good()) return HLS_ADD_NO_ROOT;
    }
    if (playlist_url(title.c_str(), url, length) != 0) return HLS_ADD_NO_ROOT;
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    if (metaDB_addHlsRes(ctx->metaDB_sql_handle, id, title.c_str(), url, size.c_str()) != 0) {
        url[0] = '\0';
        return HLS_ADD_NOT_STORED;
    }
    return 0;
}
