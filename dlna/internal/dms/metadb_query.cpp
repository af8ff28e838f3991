// Object lookups in database mode: by container and position, by column
// value, by id (fake ids of music-group members included), the next item
// whose media metadata changed, the child counts and the reference items.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dirdbase.h"
#include "dms_msg.h"
#include "metadb.h"
#include "metadb_internal.h"
#include "metadb_paging.h"
#include "metadb_rows_internal.h"

using namespace metadb;

namespace {

// Turns each lookup into a query with bound values and builds a cds_object from the first row. The
// exported getters pack their arguments into a text or number array and go through
// metaDB_getItemByConditions, which opens a ReadConn and picks the helper for the condition. The
// helpers meet in first_record, which prepares, binds, steps once and calls build_record. The two
// reference functions first read ref_item_id of the given object, then fetch or delete the item it
// names. Null pointers and zero counts stand both for nothing found and for failure; only the log
// tells them apart.
const std::string kById = std::string("select ") + kObjectSelect +
                          "  from upnp_object where item_id = ? ";
// fake_id is selected last, behind the columns of kObjectSelect, and callers pass its index, 21,
// as fake_col. A column added to kObjectSelect moves it, so the 21 here and in by_parent_index
// must change along with it.
const std::string kByFake = std::string("select ") + kObjectSelect +
                            ",upnp_group.fake_id  from upnp_object,upnp_group where "
                            "upnp_group.fake_id = ? and upnp_object.item_id = upnp_group.item_id ";

// The columns of upnp_object a lookup by column value may name.
bool is_object_column(const char* name) {
    // A column name cannot be bound like a value, so by_column accepts only these. The comparison
    // is case-sensitive: "Genre" passes, "genre" does not. "fullpath" is absent because by_column
    // handles it before asking here.
    static const char* const cols[] = {
        "item_id", "restricted", "title", "mime_class", "album_art", "language", "description",
        "date", "icon", "director", "producer", "artist", "actor", "author", "publisher",
        "creator", "Album_Title", "Genre", "TrackNum", "res1", "parent_id", "ref_item_id"};
    for (const char* c : cols)
        if (strcmp(c, name) == 0) return true;
    return false;
}

// Runs a one-row object query; the record of its first row or NULL.
template <typename... A>
cds_object* first_record(virdir_context* ctx, const std::string& sql, int fake_col, bool* failed,
                         const A&... args) {
    // failed reports only that the statement could not be prepared. No matching row and an error
    // while stepping both give NULL with failed false, so callers log them as no match.
    Stmt st(read_conn(ctx->metaDB_sql_handle), sql.c_str());
    *failed = !st;
    if (!st) return nullptr;
    st.bind(args...);
    if (st.step() != SQLITE_ROW) return nullptr;
    // The record is built while st is still open, since its columns are read from the current row.
    return build_record(ctx, st.get(), fake_col);
}

// Tries the id as a real item_id first and as a fake_id only when that finds nothing, so a number
// used as both gives the real object. 0 is refused before any query.
cds_object* by_id(virdir_context* ctx, uint32_t id) {
    if (id < 1) {
        DMS_MSG("metaDB_getItemByConditions(GET_ITEM_BY_ID): argv[0] must not be 0!!!\n");
        return nullptr;
    }
    bool failed = false;
    cds_object* o = first_record(ctx, kById, -1, &failed, id);
    if (failed) {
        printf("metaDB_getItemByConditions(%d): Error for Id=%d! %s\n", SQLITE_ERROR, id,
               sqlite3_errmsg(read_conn(ctx->metaDB_sql_handle)));
        return nullptr;
    }
    if (o) return o;
    o = first_record(ctx, kByFake, 21, &failed, id);
    if (o)
        DMS_MSG("metaDB_getItemByConditions(GET_ITEM_BY_ID): fake item(Id=%d) with upnp object(Id=%d) is found\n",
                id, o->id);
    else
        DMS_MSG("metaDB_getItemByConditions(GET_ITEM_BY_ID): No item matches condition(Id == %d), sql_cmd=%s\n",
                id, kByFake.c_str());
    return o;
}

// The item id of a file (or channel) row with the path; 0 when none.
uint32_t id_by_path(sqlite3* db, const char* table, const char* path, bool* failed) {
    // The table name becomes part of the statement text, so it has to be a fixed name from this
    // code; the callers pass "file_info" or "channel_info". The path itself is bound.
    std::string sql = std::string("select item_id from ") + table + " where fullpath = ?";
    Stmt st(db, sql.c_str());
    *failed = !st;
    if (!st) return 0;
    st.bind(path);
    return st.step() == SQLITE_ROW ? (uint32_t)sqlite3_column_int64(st.get(), 0) : 0;
}

// index counts from 0 in item_id order: index 2 skips two rows and returns the third. Members of a
// music sub-container have ALL_MUSIC_CONTAINER_ID as parent_id, and their membership is a row in
// upnp_group, hence the join and the extra bound value. metaDB_getChildItemCount makes the same
// distinction, so count and positions describe the same set of children.
cds_object* by_parent_index(virdir_context* ctx, uint32_t container, uint32_t index) {
    bool group = isMusicSubContainer(ctx, container);
    static const std::string plain = std::string("select ") + kObjectSelect +
                                     " from upnp_object where parent_id = ? order by item_id "
                                     "limit 1 offset ?";
    static const std::string grouped =
        std::string("select ") + kObjectSelect +
        ",upnp_group.fake_id  from upnp_object,upnp_group where upnp_object.parent_id = ? and "
        "upnp_group.container_id = ? and upnp_object.item_id = upnp_group.item_id order by "
        "upnp_object.item_id limit 1 offset ?";
    bool failed = false;
    cds_object* o = group ? first_record(ctx, grouped, 21, &failed, ALL_MUSIC_CONTAINER_ID,
                                         container, index)
                          : first_record(ctx, plain, -1, &failed, container, index);
    if (failed)
        printf("metaDB_getItemByConditions(%d): Error for index=%d! %s\n", SQLITE_ERROR, index,
               sqlite3_errmsg(read_conn(ctx->metaDB_sql_handle)));
    else if (!o && index == 0)
        DMS_MSG("metaDB_getItemByConditions(): No item is under container(Id=%d)\n", container);
    else if (!o)
        DMS_MSG("metaDB_getItemByConditions(): No additional item(over %d) is under container(Id=%d)\n",
                index, container);
    else
        DMS_MSG("metaDB_getItemByConditions(): index(%d) object is found\n", index);
    return o;
}

// Both strings must be non-empty. When several objects match, the one with the lowest item_id is
// returned.
cds_object* by_column(virdir_context* ctx, const char* column, const char* value) {
    if (!column || !*column || !value || !*value) {
        printf("metaDB_getItemByConditions(GET_ITEM_BY_COLUMN_STRING): argv[0] and argv[1] must not be NULL!!!");
        return nullptr;
    }
    bool failed = false;
    // The path is not a column of upnp_object: it is looked up in file_info and the item id found
    // there goes through by_id. Channel paths are not searched here.
    if (strcmp(column, "fullpath") == 0) {
        uint32_t id = id_by_path(read_conn(ctx->metaDB_sql_handle), "file_info", value, &failed);
        return id ? by_id(ctx, id) : nullptr;
    }
    if (!is_object_column(column)) {
        // The column name goes into the statement text: only known names.
        printf("metaDB_getItemByConditions(GET_ITEM_BY_COLUMN_STRING): Error(%d) for index=%d! no such column: %s\n",
               SQLITE_ERROR, 0, column);
        return nullptr;
    }
    std::string sql = std::string("select ") + kObjectSelect + "  from upnp_object where " +
                      column + " = ? order by item_id limit 1";
    cds_object* o = first_record(ctx, sql, -1, &failed, value);
    if (failed)
        printf("metaDB_getItemByConditions(GET_ITEM_BY_COLUMN_STRING): Error(%d) for index=%d! %s\n",
               SQLITE_ERROR, 0, sqlite3_errmsg(read_conn(ctx->metaDB_sql_handle)));
    else if (!o)
        DMS_MSG("metaDB_getItemByConditions(GET_ITEM_BY_COLUMN_STRING): No item matches condition(%s == %s)\n",
                column, value);
    return o;
}

// The item of a flagged media path (file, then channel); 0 when none.
uint32_t item_of_media(sqlite3* db, const std::string& path, bool* failed) {
    uint32_t id = id_by_path(db, "file_info", path.c_str(), failed);
    // id_by_path sets failed anew on each call, so the channel lookup must not run after a failed
    // file lookup, or it could wipe out the error.
    if (!id && !*failed) id = id_by_path(db, "channel_info", path.c_str(), failed);
    return id;
}

// The first flagged media path that has an item: a flagged path whose file
// is not scanned (an artwork.conf line naming a file outside the library)
// must not hide the flagged items after it from the refresh.
cds_object* meta_updated(virdir_context* ctx) {
    sqlite3* db = read_conn(ctx->metaDB_sql_handle);
    std::vector<std::string> paths;
    {
        // A path with several flagged rows is listed once, at the place of its lowest id: rows 3
        // (/b), 5 (/a) and 7 (/b) give /b, then /a. The block closes this statement before the
        // lookups for each path begin.
        Stmt st(db, "select fullpath from media where updated != 0 group by fullpath order by min(id)");
        if (!st) {
            printf("metaDB_getItemByConditions(GET_ITEM_META_UPDATED): Error(%d) for finding updated media! %s\n",
                   st.prepare_rc(), sqlite3_errmsg(db));
            return nullptr;
        }
        while (st.step() == SQLITE_ROW)
            if (const char* p = (const char*)sqlite3_column_text(st.get(), 0))
                paths.emplace_back(std::string(p).substr(0, 1023));
    }
    if (paths.empty()) {
        DMS_MSG("metaDB_getItemByConditions(GET_ITEM_META_UPDATED): No item whose meta info is changed\n");
        return nullptr;
    }
    // Nothing here resets updated, so the same item comes back on the next call until its flag is
    // cleared elsewhere. A query that cannot be prepared while resolving a path ends the search
    // instead of moving on to the next path.
    for (const std::string& path : paths) {
        bool failed = false;
        uint32_t id = item_of_media(db, path, &failed);
        if (failed) {
            printf("metaDB_getItemByConditions(GET_ITEM_META_UPDATED): Error(%d) for finding updated media! %s\n",
                   SQLITE_ERROR, sqlite3_errmsg(db));
            return nullptr;
        }
        if (!id) {
            DMS_MSG("metaDB_getItemByConditions(GET_ITEM_META_UPDATED): Can't find the channel item for the requested fullpath(%s).\n",
                    path.c_str());
            continue;
        }
        // An item id without a row in upnp_object is no reason to stop; the next flagged path gets
        // its turn.
        cds_object* o = first_record(ctx, kById, -1, &failed, id);
        if (o) return o;
        DMS_MSG("metaDB_getItemByConditions(GET_ITEM_META_UPDATED): Can't find item for the requested item_id, the file has not been scanned yet?\n");
    }
    return nullptr;
}

// ref_item_id of a stored object: -2 query failure, -1 no row.
int64_t ref_item_of(sqlite3* db, uint32_t id) {
    Stmt st(db, "select ref_item_id from upnp_object where item_id = ?");
    if (!st) return -2;
    st.bind(id);
    // A NULL ref_item_id reads as 0, which the callers treat, like other values below 1, as having
    // no reference.
    return st.step() == SQLITE_ROW ? sqlite3_column_int64(st.get(), 0) : -1;
}

}  // namespace

// numbers must hold container and index for GET_ITEM_BY_PARENT_INDEX and a single id for
// GET_ITEM_BY_ID; texts must hold column and value for GET_ITEM_BY_COLUMN_STRING. A null array
// gives NULL, and GET_ITEM_META_UPDATED uses neither.
extern "C" cds_object* metaDB_getItemByConditions(virdir_context* ctx, int condition,
                                                  char** texts, const uint32_t* numbers) {
    DMS_MSG("metaDB_getItemByConditions(): To find object by condition(%d)\n", condition);
    if (!ctx || !ctx->metaDB_sql_handle) return nullptr;
    // Held until the helper has returned, so it spans the whole lookup, including the several
    // queries by_id and meta_updated may run.
    ReadConn reader(ctx->metaDB_sql_handle);
    switch (condition) {
    case GET_ITEM_BY_PARENT_INDEX:
        return numbers ? by_parent_index(ctx, numbers[0], numbers[1]) : nullptr;
    case GET_ITEM_BY_COLUMN_STRING:
        return by_column(ctx, texts ? texts[0] : nullptr, texts ? texts[1] : nullptr);
    case GET_ITEM_BY_ID:
        return numbers ? by_id(ctx, numbers[0]) : nullptr;
    case GET_ITEM_META_UPDATED:
        return meta_updated(ctx);
    default:
        printf("metaDB_getItemByConditions(): not supported searching condition(%d)\n", condition);
        return nullptr;
    }
}

extern "C" cds_object* metaDB_getItemFromContWithIndex(virdir_context* ctx, uint32_t container_id,
                                                       uint32_t index) {
    DMS_MSG("metaDB_getItemFromContWithIndex(): get index(%d) under container(%d)\n", index,
            container_id);
    // The order matters: by_parent_index receives element 0 as the container and element 1 as the
    // position.
    const uint32_t n[2] = {container_id, index};
    return metaDB_getItemByConditions(ctx, GET_ITEM_BY_PARENT_INDEX, nullptr, n);
}

extern "C" cds_object* metaDB_getItemByColumnString(virdir_context* ctx, const char* column,
                                                    const char* value) {
    DMS_MSG("metaDB_getItemByColumnString(): get item with (%s == %s)\n", column ? column : "",
            value ? value : "");
    // The casts only satisfy the char** parameter; by_column takes the strings as const. Null
    // pointers may be passed on, since by_column refuses them.
    char* t[2] = {const_cast<char*>(column), const_cast<char*>(value)};
    return metaDB_getItemByConditions(ctx, GET_ITEM_BY_COLUMN_STRING, t, nullptr);
}

extern "C" cds_object* metaDB_getItemById(virdir_context* ctx, uint32_t id) {
    DMS_MSG("metaDB_getItemById(): get item with (Id == %d)\n", id);
    // The address of id serves as an array of one, which is enough because only numbers[0] is read
    // for this condition.
    return metaDB_getItemByConditions(ctx, GET_ITEM_BY_ID, nullptr, &id);
}

extern "C" cds_object* metaDB_getItemMetaChanged(virdir_context* ctx) {
    DMS_MSG("metaDB_getItemMetaChanged(): To get item whose meta info is changed\n");
    return metaDB_getItemByConditions(ctx, GET_ITEM_META_UPDATED, nullptr, nullptr);
}

// Returns 0 for an empty container and also when the query cannot be prepared, so the result alone
// does not show a failure.
extern "C" uint32_t metaDB_getChildItemCount(virdir_context* ctx, uint32_t container_id) {
    DMS_MSG("metaDB_getChildItemCount(): To get item's count for parent(Id=%d)\n", container_id);
    if (!ctx) return 0;
    ReadConn reader(ctx->metaDB_sql_handle);
    sqlite3* db = reader.get();
    bool group = isMusicSubContainer(ctx, container_id);
    const char* sql = group ? "select count(upnp_object.item_id) from upnp_object,upnp_group "
                              "where upnp_object.parent_id = ? and upnp_group.container_id = ? "
                              "and upnp_object.item_id = upnp_group.item_id "
                            : "select count(item_id) from upnp_object where parent_id = ? and "
                              "parent_id != -1 ";
    Stmt st(db, sql);
    if (!st) {
        printf("metaDB_getChildItemCount(%d): Error for parent(%d)! %s\n", st.prepare_rc(),
               container_id, sqlite3_errmsg(db));
        printf("metaDB_getChildItemCount(): sql_cmd=%s\n", sql);
        return 0;
    }
    // The number of bound values has to match the chosen statement: the grouped one has two
    // question marks, the plain one has one.
    if (group)
        st.bind(ALL_MUSIC_CONTAINER_ID, container_id);
    else
        st.bind(container_id);
    // count() gives one row even when nothing matches, so the 0 after the colon is used only when
    // stepping fails.
    uint32_t n = st.step() == SQLITE_ROW ? (uint32_t)sqlite3_column_int64(st.get(), 0) : 0;
    DMS_MSG("metaDB_getChildItemCount(): return %d\n", n);
    return n;
}

// Counts over the query that page_query builds for this container and authorised value. A negative
// count becomes 0, since a plain cast would turn -1 into 4294967295.
extern "C" uint32_t metaDB_getVisibleChildItemCount(virdir_context* ctx, uint32_t container_id,
                                                    uint8_t authorised) {
    if (!ctx) return 0;
    int64_t n = visible_count(ctx, page_query(ctx, container_id, authorised));
    return n > 0 ? (uint32_t)n : 0;
}

// Fetches the object that the stored row of object refers to. Only object->id is used for the
// lookup; the reference comes from the database, not from the record passed in.
extern "C" cds_object* metaDB_getRefItem(virdir_context* ctx, cds_object* object) {
    if (!ctx || !object) return nullptr;
    ReadConn reader(ctx->metaDB_sql_handle);
    int64_t ref = ref_item_of(reader.get(), object->id);
    // -2 and -1 are tested before the general check below 1, which would otherwise take them in
    // and log a missing row as a missing reference.
    if (ref == -2) {
        printf("metaDB_getRefItem(%d): Error for Item(%d)! %s\n", SQLITE_ERROR, object->id,
               sqlite3_errmsg(read_conn(ctx->metaDB_sql_handle)));
        return nullptr;
    }
    if (ref == -1) {
        DMS_MSG("metaDB_getRefItem():    No record for item(%s,%d)!\n", object->title, object->id);
        return nullptr;
    }
    if (ref < 1) {
        DMS_MSG("metaDB_getRefItem(): no ref_item for item(%d)\n", object->id);
        return nullptr;
    }
    DMS_MSG("metaDB_getRefItem(): To get ref_item(Id=%d)\n", (int)ref);
    // metaDB_getItemById opens a ReadConn of its own while reader is still held, so ReadConn has
    // to allow nesting.
    return metaDB_getItemById(ctx, (uint32_t)ref);
}

// Deletes the item that ref_item_id names, not object itself. The result of metaDB_deleteMediaItem
// is not passed on, and without a reference the call only logs.
extern "C" void metaDB_deleteRefItem(virdir_context* ctx, cds_object* object) {
    if (!ctx || !object) return;
    int64_t ref;
    {
        // The block ends the read connection's use before metaDB_deleteMediaItem is called;
        // metaDB_getRefItem can keep its own open because it only reads.
        ReadConn reader(ctx->metaDB_sql_handle);
        ref = ref_item_of(reader.get(), object->id);
    }
    if (ref == -2) {
        printf("metaDB_deleteRefItem(%d): Error for Item(%d)! %s\n", SQLITE_ERROR, object->id,
               sqlite3_errmsg(read_conn(ctx->metaDB_sql_handle)));
    } else if (ref == -1) {
        DMS_MSG("metaDB_deleteRefItem():    No reference for item(%s,%d)!\n", object->title,
                object->id);
    } else if (ref < 1) {
        DMS_MSG("metaDB_deleteRefItem(): no ref_item for item(%d)\n", object->id);
    } else {
        DMS_MSG("metaDB_deleteRefItem(): To delete ref_item(Id=%d)\n", (int)ref);
        metaDB_deleteMediaItem(ctx, (uint32_t)ref);
    }
}
