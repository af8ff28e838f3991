/* Object accessors read by the DIDL-Lite writer, Browse, Search and the HTTP
 * side: stored fields, the parent id, child counts, the resource MIME type,
 * the normalised date, and the SystemUpdateID counter. */
#include <cstdlib>
#include <cstring>
#include <string>

#include "dirdbase.h"
#include "dms_msg.h"
#include "metadb.h"

extern "C" {

const char* GetMimeClass(const cds_object* obj) { return obj ? obj->mime_class : nullptr; }
const char* GetAlbumArt(const cds_object* obj) { return obj ? obj->album_art : nullptr; }
const char* GetLanguage(const cds_object* obj) { return obj ? obj->language : nullptr; }
const char* GetDescription(const cds_object* obj) { return obj ? obj->description : nullptr; }
const char* GetIcon(const cds_object* obj) { return obj ? obj->icon : nullptr; }
const char* GetDirector(const cds_object* obj) { return obj ? obj->director : nullptr; }
const char* GetProducer(const cds_object* obj) { return obj ? obj->producer : nullptr; }
const char* GetArtist(const cds_object* obj) { return obj ? obj->artist : nullptr; }
const char* GetActor(const cds_object* obj) { return obj ? obj->actor : nullptr; }
const char* GetAuthor(const cds_object* obj) { return obj ? obj->author : nullptr; }
const char* GetPublisher(const cds_object* obj) { return obj ? obj->publisher : nullptr; }
const char* GetCreator(const cds_object* obj) { return obj ? obj->creator : nullptr; }
const char* GetAlbumTitle(const cds_object* obj) { return obj ? obj->Album_Title : nullptr; }
const char* GetGenre(const cds_object* obj) { return obj ? obj->Genre : nullptr; }
const char* GetTrackNum(const cds_object* obj) { return obj ? obj->TrackNum : nullptr; }
const char* GetRes1(const cds_object* obj) { return obj ? obj->res1 : nullptr; }

int32_t GetParentID(const cds_object* obj)
{
    if (!obj || obj->id == ROOT_CONTAINER_ID) return -1;
    if (sql_cds_tree) {
        int32_t stored = metaDB_getParentId(get_pdirdbase_context(), const_cast<cds_object*>(obj));
        if (stored >= 0) return stored;
    }
    return obj->parent ? static_cast<int32_t>(obj->parent->id) : -1;
}

uint32_t GetChildCount(const cds_object* obj)
{
    if (!obj) return 0;
    if (!(obj->flags & CDS_OBJECT_CONTAINER)) {
        DMS_MSG("GetChildCount(%s): Item object can't contain any object!\n", obj->title);
        return 0;
    }
    DMS_MSG("GetChildCount(%u,%s): Child counts: container(%u), item(%u)\n", obj->id, obj->title,
            obj->container.child_container_count, obj->container.item_count);
    uint32_t items = sql_cds_tree ? metaDB_getChildItemCount(get_pdirdbase_context(), obj->id)
                                  : obj->container.item_count;
    return obj->container.child_container_count + items;
}

uint32_t GetVisibleChildCount(const cds_object* obj)
{
    return GetChildCount(obj);
}

char* GetMimeFromProtocol(const cds_object* item)
{
    if (!item) return nullptr;
    /* Channels carry their protocolInfo in the channel part, wherever they hang. */
    const char* protocol = item->dlna_info.itemType == DMS_ITEM_CHANNEL
                               ? item->channel_info.mime_protocol
                               : item->file_info.protocol;
    const size_t skip = strlen("http-get:*:");
    if (strlen(protocol) < skip) return nullptr;
    std::string mime(protocol + skip);
    mime = mime.substr(0, mime.find(':'));
    return strdup(mime.c_str());
}

const char* GetDate(const cds_object* obj)
{
    if (!obj || !obj->date || !obj->date[0]) return nullptr;
    thread_local std::string normalised;
    normalised = obj->date;
    size_t dot = normalised.find('.');
    if (dot != std::string::npos) {
        normalised[dot] = '-';
        size_t next = normalised.find('.', dot + 1);
        if (next != std::string::npos) normalised[next] = '-';
    }
    size_t dash = normalised.find('-');
    if (dash == std::string::npos)
        normalised += "-00-00";
    else if (normalised.find('-', dash + 1) == std::string::npos)
        normalised += "-00";
    return normalised.c_str();
}

uint32_t database_get_system_update_id(virdir_context* ctx)
{
    return ctx ? ctx->SystemUpdateID.load() : 0;
}

void database_increment_system_update_id(virdir_context* ctx)
{
    if (ctx) ++ctx->SystemUpdateID;
}

}  // extern "C"
