/* Lookups of the item a transcoded rendition was made from, by the URL the
 * rendition is published under: the request path completed with the
 * server's scheme, host and port, matched against the rows of media_res that
 * still name their item. */
#include <cstdio>
#include <string>

#include "CDS.h"
#include "dirdbase.h"
#include "dirdbase_security.h"
#include "dms_msg.h"
#include "metadb.h"
#include "metadb_res.h"

namespace {

// "scheme://host:port" of the broadcast base URL followed by path; empty when
// the base cannot be read.
std::string full_url(const virdir_context* ctx, const char* path)
{
    char scheme[5] = "", host[30] = "", rest[90] = "";
    int port = 0;
    if (sscanf(ctx->BroadcastHttpBaseURL, "%4[^:]://%29[^:]:%6d/%89s", scheme, host, &port, rest) < 3) return {};
    char url[255];
    snprintf(url, sizeof url, "%s://%s:%d%s", scheme, host, port, path);
    return url;
}

// The row of the rendition: its main item's id and setting index.
std::optional<metadb::MediaRes> rendition(virdir_context* ctx, const char* path, int item_type, const char* fn,
                                          const char* where)
{
    if (!ctx || !path) return std::nullopt;
    DMS_MSG("%s(): To find %s under %s containers\n", fn, path, where);
    std::string url = full_url(ctx, path);
    DMS_MSG("%s(): To find %s under %s containers\n", fn, url.c_str(), where);
    auto row = url.empty() ? std::nullopt : metadb::media_res_by_url(ctx->metaDB_sql_handle, url.c_str(), item_type);
    if (!row) DMS_MSG("%s(): no record is found for %s!!!\n", fn, url.c_str());
    return row;
}

cds_object* main_object(virdir_context* ctx, const metadb::MediaRes& row, int* setting_index)
{
    cds_object* obj = dbget_object(ctx, (uint32_t)row.media_id);
    if (!obj || (obj->flags & CDS_OBJECT_CONTAINER)) return nullptr;
    if (setting_index) *setting_index = row.setting_index;
    return obj;
}

}  // namespace

extern "C" {

cds_object* get_xcodeMainFileFromUri(virdir_context* ctx, const char* path, int* setting_index)
{
    auto row = rendition(ctx, path, 0, "get_xcodeMainFileFromUri", "video");
    return row ? main_object(ctx, *row, setting_index) : nullptr;
}

cds_object* get_xcodeMainChannelFromUri(virdir_context* ctx, const char* path, int* setting_index)
{
    auto row = rendition(ctx, path, 1, "get_xcodeMainChannelFromUri", "live");
    if (!row) return nullptr;
    DMS_MSG("get_xcodeMainChannelFromUri(): mainObjectId=%d\n", row->media_id);
    cds_object* obj = main_object(ctx, *row, setting_index);
    if (!obj) DMS_MSG("get_xcodeMainChannelFromUri(): no item is found for %s\n", path);
    return obj;
}

cds_object* dirdb_copy_xcode_main_item(virdir_context* ctx, const char* path, int* setting_index, char* protocol,
                                       size_t cap)
{
    if (!ctx || !path) return nullptr;
    dirdb_read_guard hold;
    auto row = rendition(ctx, path, 0, "get_xcodeMainFileFromUri", "video");
    if (!row) row = rendition(ctx, path, 1, "get_xcodeMainChannelFromUri", "live");
    cds_object* found = row ? main_object(ctx, *row, setting_index) : nullptr;
    if (!found) return nullptr;
    cds_object* copy = cds_object_copy(found);
    dirdb_release_lookup(found);
    if (protocol && cap) snprintf(protocol, cap, "%s", row->protocol ? row->protocol->c_str() : "");
    return copy;
}

}  // extern "C"
