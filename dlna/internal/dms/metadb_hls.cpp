/* The host's writer of HLS resource rows: one variant of an item (a file or a
 * channel) is a media_res row whose resource object carries the playlist's
 * title. That object has no container (parent -1), so Browse and Search never
 * list it, and it takes an id from a range the scanner never reaches. */
#include <cstdio>
#include <string>

#include "dms_msg.h"
#include "metadb.h"
#include "metadb_internal.h"
#include "metadb_res.h"

using namespace metadb;

namespace {

constexpr int64_t kFirstResourceId = 2000000000;

// The id of the hidden object titled title, made when there is none; 0 on failure.
int64_t resource_object(sqlite3* db, const char* title)
{
    {
        Stmt st(db, "select item_id from upnp_object where parent_id = -1 and item_id >= ? and title = ?");
        if (!st) return 0;
        st.bind(kFirstResourceId, title);
        if (st.step() == SQLITE_ROW) return sqlite3_column_int64(st.get(), 0);
    }
    int64_t id = kFirstResourceId;
    {
        Stmt st(db, "select max(item_id) from upnp_object where item_id >= ?");
        if (!st) return 0;
        st.bind(kFirstResourceId);
        if (st.step() == SQLITE_ROW && sqlite3_column_type(st.get(), 0) != SQLITE_NULL)
            id = sqlite3_column_int64(st.get(), 0) + 1;
    }
    if (id > INT32_MAX) return 0;
    if (exec_bound(db, "metaDB_addHlsRes(INSERT upnp_object):",
                   "insert into upnp_object (item_id, parent_id, title, mime_class, restricted) values (?, -1, ?, "
                   "'object.item.videoItem', '1')",
                   id, title) != 0)
        return 0;
    return id;
}

}  // namespace

extern "C" int metaDB_addHlsRes(sqlite3* db, uint32_t media_id, const char* title, const char* res_url,
                                const char* resolution)
{
    if (!db || !media_id || !title || !*title || !res_url) return -1;
    DMS_MSG("metaDB_addHlsRes(): HLS resource %s of media(%u)\n", title, media_id);
    int64_t res = resource_object(db, title);
    if (!res) return -1;
    auto main = main_item(db, static_cast<int>(media_id));  // a file or a channel
    return metaDB_addMediaRes(db, static_cast<int>(media_id), main ? main->item_type : 0, static_cast<int>(res),
                              "http-get:*:application/x-mpegURL:*", res_url, resolution ? resolution : "", 1, 0) == 0
               ? 0
               : -1;
}
