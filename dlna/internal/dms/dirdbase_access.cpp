/* Object accessors read by the DIDL-Lite writer, Browse, Search and the HTTP
 * side: stored fields, the parent id, child counts, the resource MIME type,
 * the normalised date, and the SystemUpdateID counter. */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dirdbase.h"
#include "dms_msg.h"
#include "metadb.h"

namespace {

// Reads a whole run of min..max digits at *p (advancing it); -1 otherwise.
int read_digits(const char** p, int min, int max)
{
    int v = 0, n = 0;
    while ((*p)[n] >= '0' && (*p)[n] <= '9') {
        if (++n > max) return -1;
        v = v * 10 + ((*p)[n - 1] - '0');
    }
    if (n < min) return -1;
    *p += n;
    return v;
}

bool date_separator(char c) { return c == '-' || c == '.' || c == '/'; }

}  // namespace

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
    if (!obj || !obj->date) return nullptr;
    thread_local char normalised[11];
    return dirdb_normalise_date(obj->date, normalised) ? normalised : nullptr;
}

int dirdb_normalise_date(const char* text, char out[11])
{
    // Tags hold "2009", "2009-05", "2009.05.17", "2009-05-17T10:00" or
    // "17.05.2009"; a part that is missing (or 00) becomes 01, so that a year
    // alone is still a valid date. Anything else is no date at all.
    const char* p = text;
    while (*p == ' ') p++;
    int year = -1, month = 1, day = 1;
    const char* q = p;
    int first = read_digits(&q, 1, 2);
    if (first >= 0 && date_separator(*q)) {  // day first: DD.MM.YYYY
        day = first;
        q++;
        month = read_digits(&q, 1, 2);
        if (month < 0 || !date_separator(*q)) return 0;
        q++;
        year = read_digits(&q, 4, 4);
    } else {
        q = p;
        year = read_digits(&q, 4, 4);
        if (year >= 0 && date_separator(*q)) {
            q++;
            month = read_digits(&q, 1, 2);
            if (month >= 0 && date_separator(*q)) {
                q++;
                day = read_digits(&q, 1, 2);
            }
        }
    }
    if (year <= 0 || month < 0 || month > 12 || day < 0 || day > 31) return 0;
    char full[32];
    snprintf(full, sizeof full, "%04d-%02d-%02d", year, month ? month : 1, day ? day : 1);
    memcpy(out, full, 11);
    return 1;
}

// The counter lives in the database file's header (user_version), which the
// emptying of the content tables at start leaves as it is: a client sees the
// value move on across restarts instead of starting again.
static void store_system_update_id(virdir_context* ctx, uint32_t value)
{
    if (!ctx->metaDB_sql_handle) return;
    std::string sql = "PRAGMA user_version=" + std::to_string(static_cast<int32_t>(value));
    blocked_sqlite3_exec(ctx->metaDB_sql_handle, sql.c_str(), "database_increment_system_update_id(PRAGMA):");
}

uint32_t database_get_system_update_id(virdir_context* ctx)
{
    return ctx ? ctx->SystemUpdateID.load() : 0;
}

void database_increment_system_update_id(virdir_context* ctx)
{
    if (ctx) store_system_update_id(ctx, ++ctx->SystemUpdateID);
}

void database_restore_system_update_id(virdir_context* ctx)
{
    if (!ctx || !ctx->metaDB_sql_handle) return;
    sqlite3_stmt* st = nullptr;
    uint32_t stored = 0;
    if (sqlite3_prepare_v2(ctx->metaDB_sql_handle, "PRAGMA user_version", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
        stored = static_cast<uint32_t>(sqlite3_column_int(st, 0));
    sqlite3_finalize(st);
    ctx->SystemUpdateID = stored;
    if (stored) database_increment_system_update_id(ctx);  // the emptying at start changed it
}

}  // extern "C"
