// The ids of scanned files kept across scans and restarts: a path names the
// same object id for as long as the file keeps its size and modification
// time, so bookmarks and resume points of control points stay valid.
#include "metadb.h"
#include "metadb_internal.h"

using namespace metadb;

extern "C" {

uint32_t metaDB_getKnownObjectId(sqlite3* db, const char* fullpath, int64_t size, int64_t mtime)
{
    if (!db || !fullpath) return 0;
    Stmt st(db, "select id from object_ids where fullpath=? and size=? and mtime=?");
    if (!st) return 0;
    st.bind(fullpath, (long long)size, (long long)mtime);
    return st.step() == SQLITE_ROW ? (uint32_t)sqlite3_column_int64(st.get(), 0) : 0;
}

int metaDB_setKnownObjectId(sqlite3* db, const char* fullpath, uint32_t id, int64_t size,
                            int64_t mtime)
{
    if (!db || !fullpath) return -1;
    // Replacing also drops a row that held the same id for another path.
    return exec_bound(db, "metaDB_setKnownObjectId():",
                      "insert or replace into object_ids (fullpath, id, size, mtime) "
                      "values (?, ?, ?, ?)",
                      fullpath, (long long)id, (long long)size, (long long)mtime);
}

int metaDB_objectIdStored(sqlite3* db, uint32_t id)
{
    if (!db) return 0;
    Stmt st(db, "select 1 from upnp_object where item_id=?");
    if (!st) return 0;
    st.bind((long long)id);
    return st.step() == SQLITE_ROW;
}

uint32_t metaDB_getMaxKnownObjectId(sqlite3* db)
{
    if (!db) return 0;
    Stmt st(db, "select max(id) from object_ids");
    if (!st || st.step() != SQLITE_ROW) return 0;
    return (uint32_t)sqlite3_column_int64(st.get(), 0);
}

}  // extern "C"
