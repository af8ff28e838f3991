/* The HLS resources of an item: how many the host registered for the item
 * published at a URL, and the playlist URL of each (its title's playlist at
 * the root of the HTML directory, offered only when that file is there). */
#include <cstdio>
#include <cstring>
#include <string>

#include "Http_root.h"
#include "dirdbase.h"
#include "dirdbase_enrich.h"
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
    char scheme[5] = "", host[30] = "", rest[90] = "";
    int port = 0;
    if (sscanf(ctx->BroadcastHttpBaseURL, "%4[^:]://%29[^:]:%6d/%89s", scheme, host, &port, rest) < 3) {
        text[0] = '\0';
        return 0;
    }
    const std::string name = "/" + path_segment(title) + ".m3u8";
    std::string file;
    if (!dmshttp::html_root_file(name.c_str(), 127, &file) || access(file.c_str(), R_OK) != 0) {
        DMS_MSG("get_hlsResFromOrigUrl(): Unable to read file(%s)!", file.empty() ? title : file.c_str());
        text[0] = '\0';
        return 0;
    }
    int w = snprintf(text, static_cast<size_t>(length), "%s://%s:%d%s", scheme, host, port, name.c_str());
    if (w < 0 || w >= length) {
        text[0] = '\0';  // a cut URL names nothing
        return 0;
    }
    DMS_MSG("get_hlsResFromOrigUrl(): The %d-th HLS resource for media(%s) is %s\n", n, url, text);
    return 1;
}
