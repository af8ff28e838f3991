// Protection attributes and stream prefixes of files (table media_acl): the
// host's writers, and the readers of the HTTP side. A lookup that fails
// reports it, so that the caller can keep the file protected.
#include <cstdio>
#include <cstring>

#include "dms_msg.h"
#include "metadb.h"
#include "metadb_internal.h"

using namespace metadb;

namespace {

// Non-zero input of whatever size counts as set, so 2 is stored and logged as 1.
uint32_t flag(uint32_t v) { return v ? 1u : 0u; }

// 1 when the path has a row, 0 when not, -1 when the probe cannot be made
// (reported with the caller's line).
int probe_row(sqlite3* db, const char* sql, const char* path, const char* error_line) {
    // error_line serves as the printf format, so it must take an int, the path and the SQLite
    // message, in that order.
    Stmt st(db, sql);
    if (!st) {
        printf(error_line, st.prepare_rc(), path, sqlite3_errmsg(db));
        return -1;
    }
    st.bind(path);
    int rc = st.step();
    // The step result alone answers; the selected column is not read. An error stays distinct from
    // "no row", so that a writer does not mistake a failed probe for a new path.
    if (rc == SQLITE_ROW) return 1;
    if (rc == SQLITE_DONE) return 0;
    printf(error_line, rc, path, sqlite3_errmsg(db));
    return -1;
}

}  // namespace

// Inserts or updates the path's row, as probe_row decides. The update does not name the stream
// prefix columns, so a prefix stored earlier survives a change of attributes.
extern "C" int metaDB_updateMediaPerm(sqlite3* db, const char* fullpath, uint32_t secured,
                                      uint32_t streamingEncrypted, uint32_t fileEncrypted) {
    if (!db || !fullpath || !*fullpath) return -1;
    secured = flag(secured), streamingEncrypted = flag(streamingEncrypted), fileEncrypted = flag(fileEncrypted);
    int row = probe_row(db, "select secured from media_acl where fullpath = ?", fullpath,
                        "metaDB_updateMediaPerm(%d): Error for %s! %s\n");
    // Going on after a failed probe could insert a path that already has a row.
    if (row < 0) return -1;
    const char* label = "metaDB_updateMediaPerm(UPDATE media):";
    if (row == 0) {
        if (exec_bound(db, label,
                       "insert into media_acl (fullpath,secured,streamingEncrypted,fileEncrypted) "
                       "values (?, ?, ?, ?)",
                       fullpath, secured, streamingEncrypted, fileEncrypted) != 0)
            return -1;
        DMS_MSG("metaDB_updateMediaPerm() file(%s)'s attributes are inserted(%d,%d,%d)\n", fullpath,
                secured, streamingEncrypted, fileEncrypted);
        return 0;
    }
    // The values follow the order of the question marks: the path comes last here but first in the
    // insert above.
    if (exec_bound(db, label,
                   "update media_acl set secured = ?, streamingEncrypted = ?, fileEncrypted = ? "
                   "where fullpath = ?",
                   secured, streamingEncrypted, fileEncrypted, fullpath) != 0)
        return -1;
    DMS_MSG("metaDB_updateMediaPerm() file(%s)'s attributes are updated(%d,%d,%d)\n", fullpath,
            secured, streamingEncrypted, fileEncrypted);
    return 0;
}

// Returns 0 when the row was read, 1 when the path has none and -1 on failure. The three outputs
// are 0 in both of the latter cases, so the caller must check the result before taking zeros as
// "not protected".
extern "C" int metaDB_getMediaPerm(sqlite3* db, const char* fullpath, uint32_t* secured,
                                   uint32_t* streamingEncrypted, uint32_t* fileEncrypted) {
    uint32_t zero[3] = {0, 0, 0};
    // An output the caller leaves out is pointed at a scratch slot, so the loops below can write
    // all three without a null check.
    uint32_t* out[3] = {secured ? secured : &zero[0], streamingEncrypted ? streamingEncrypted : &zero[1],
                        fileEncrypted ? fileEncrypted : &zero[2]};
    // Cleared ahead of the argument check, so that even a call refused for a null handle leaves
    // defined values.
    for (uint32_t* o : out) *o = 0;
    if (!db || !fullpath) return -1;
    // Declared before the statement and therefore destroyed after it. Error texts are taken from
    // this connection, the one the statement was prepared on, not from db.
    ReadConn reader(db);
    sqlite3* conn = reader.get();
    Stmt st = prepare_busy(conn,
                           "select secured,streamingEncrypted,fileEncrypted from media_acl where "
                           "fullpath = ?",
                           "metaDB_getMediaPerm(SELECT)");
    if (!st) {
        printf("metaDB_getMediaPerm(SELECT): Error(%d)! %s\n", st.prepare_rc(), sqlite3_errmsg(conn));
        return -1;
    }
    st.bind(fullpath);
    int rc = st.step();
    if (rc == SQLITE_DONE) {
        printf("metaDB_getMediaPerm(): no record found for %s\n", fullpath);
        return 1;
    }
    if (rc != SQLITE_ROW) {
        printf("metaDB_getMediaPerm(SELECT): Error(%d)! %s\n", rc, sqlite3_errmsg(conn));
        return -1;
    }
    // The text pointers belong to SQLite and may not outlive a type conversion or the next step,
    // so they are logged before the integer reads.
    const char* a = col_text(st.get(), 0);
    const char* b = col_text(st.get(), 1);
    printf("metaDB_getMediaPerm():(%s,%s) for %s\n", a ? a : "NULL", b ? b : "NULL", fullpath);
    // The order of the columns in the select must match that of out; a NULL column reads as 0.
    for (int i = 0; i < 3; i++) *out[i] = (uint32_t)sqlite3_column_int(st.get(), i);
    return 0;
}

// Stores a prefix in a row that metaDB_updateMediaPerm has already made. The length is kept beside
// the blob, and metaDB_getMediaPrefix checks one against the other when it reads them.
extern "C" int metaDB_updateMediaPrefix(sqlite3* db, const char* fullpath, const uint8_t* data,
                                        uint32_t length) {
    DMS_MSG("metaDB_updateMediaPrefix()\n");
    // Null data is accepted only with length 0, the call that clears the prefix.
    if (!db || !fullpath || (length && !data)) return -1;
    // Refused rather than cut short; a prefix of exactly the maximum length passes.
    if (length > METADB_STREAM_PREFIX_MAX) {
        printf("metaDB_updateMediaPrefix(): a prefix of %u bytes for file(%s) is longer than %d "
               "bytes, refused\n",
               length, fullpath, METADB_STREAM_PREFIX_MAX);
        return -1;
    }
    int row = probe_row(db, "select rowid from media_acl where fullpath = ?", fullpath,
                        "metaDB_updateMediaPrefix(%d): select error for %s! %s\n");
    if (row < 0) return -1;
    // No row is created here, so a prefix does not appear for a file whose attributes were not
    // set.
    if (row == 0) {
        printf("metaDB_updateMediaPrefix(): No record for file(%s) is found! You should call "
               "VDlna_Dms_updateMediaPerm() first!\n",
               fullpath);
        return -1;
    }
    printf("metaDB_updateMediaPrefix(): There is a record\n");
    // The blob is bound whole; an empty prefix clears it.
    int rc = blocked_sqlite3_exec_bind(db, "metaDB_updateMediaPrefix(UPDATE media_acl):",
                                       "update media_acl set streamPrefix = ?, streamPrefixLen = ? "
                                       "where fullpath = ?",
                                       "bis", data, (int)length, (int)length, fullpath);
    if (rc != 0) {
        printf("metaDB_updateMediaPrefix(%d): update error for %s! %s\n", rc, fullpath,
               sqlite3_errmsg(db));
        return -1;
    }
    DMS_MSG("metaDB_updateMediaPrefix():  file(%s)'s prefix is updated\n", fullpath);
    return 0;
}

// Returns the number of bytes copied, and 0 for a failure as well as for a file without a prefix.
// No buffer size is passed, so buffer must have room for METADB_STREAM_PREFIX_MAX bytes.
extern "C" int metaDB_getMediaPrefix(sqlite3* db, const char* fullpath, uint8_t* buffer) {
    if (!db || !fullpath || !buffer) return 0;
    ReadConn reader(db);
    sqlite3* conn = reader.get();
    Stmt st = prepare_busy(conn, "select streamPrefix,streamPrefixLen from media_acl where fullpath = ?",
                           "metaDB_getMediaPrefix(SELECT)");
    if (!st) {
        printf("metaDB_getMediaPrefix(SELECT): Error(%d)! %s\n", st.prepare_rc(), sqlite3_errmsg(conn));
        return 0;
    }
    st.bind(fullpath);
    if (st.step() != SQLITE_ROW) {
        DMS_MSG("metaDB_getMediaPrefix(): no record found for %s\n", fullpath);
        return 0;
    }
    int length = sqlite3_column_int(st.get(), 1);
    // The blob is fetched before its size, the order SQLite advises, so that the size describes
    // the form the pointer refers to. With a stored length of 40 and a blob of 16 bytes, 16 are
    // copied.
    const void* bytes = sqlite3_column_blob(st.get(), 0);
    int stored = sqlite3_column_bytes(st.get(), 0);
    // Never more than the field holds, nor than the row's blob has.
    if (length > stored) length = stored;
    if (length > METADB_STREAM_PREFIX_MAX) length = METADB_STREAM_PREFIX_MAX;
    // Also stops a negative stored length before the cast to size_t would turn it into a huge one.
    // SQLite gives a null pointer for an empty blob.
    if (length <= 0 || !bytes) return 0;
    DMS_MSG("metaDB_getMediaPrefix(): %d bytes prefix data for %s\n", length, fullpath);
    memcpy(buffer, bytes, (size_t)length);
    return length;
}
