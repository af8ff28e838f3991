// Life of the database file: path, open with the version and storage-mode
// check, re-creation of old, foreign or corrupt files, table and index
// creation, the emptying at every start, the system row, and closing.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <fcntl.h>
#include <unistd.h>

#include "dirdbase.h"
#include "dms_msg.h"
#include "metadb.h"
#include "metadb_internal.h"
#include "metadb_tables.h"
#include "unbuilt.h"
#include "vdlna_dms.h"

using namespace metadb;

namespace {

// The full-mutex flag lets several threads use the one connection. The file is created if absent,
// so a caller that needs to know whether it was there must check beforehand.
sqlite3* open_file(const char* path) {
    // Memory statistics take one global mutex per allocation, which every
    // reader thread contends for; nothing here reads them. The call only
    // takes effect before SQLite is first initialised in the process.
    static const int no_memstatus = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    (void)no_memstatus;
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path, &db,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                             nullptr);
    if (rc != SQLITE_OK) {
        // SQLite usually hands out a handle even when the open fails, and it has to be closed to
        // release its memory; closing NULL does nothing.
        sqlite3_close(db);
        return nullptr;
    }
    return db;
}

// The folder of the file takes a new file and some data: a start refuses at
// once what would only fail statement by statement (read-only, full, a file).
bool folder_writable(const char* path, std::string* why) {
    // Finds the folder part: "/a/b/x.db" gives "/a/b", "/x.db" gives "/", and a bare "x.db" gives
    // the current folder.
    std::string dir(path);
    size_t slash = dir.rfind('/');
    dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
    std::string probe = dir + "/.metadb-write-check";
    // O_TRUNC lets a probe file left behind by an interrupted start be reused instead of failing
    // the check.
    int fd = open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        *why = strerror(errno);
        return false;
    }
    static const char block[16384] = {};
    // Some file systems report a full disk only when data is really written out, so the fsync has
    // to succeed as well as the write.
    bool ok = write(fd, block, sizeof block) == (ssize_t)sizeof block && fsync(fd) == 0;
    if (!ok) *why = errno ? strerror(errno) : "short write";
    close(fd);
    // The probe file goes away whether or not the check succeeded.
    unlink(probe.c_str());
    return ok;
}

// The connection's state is dropped while the handle is still valid. sqlite3_close refuses with
// SQLITE_BUSY while statements remain unfinalized, in which case the connection stays open.
void close_file(sqlite3* db) {
    drop_conn_state(db);
    if (sqlite3_close(db) != SQLITE_OK) printf("metaDB_init(): sqlite3_close() failed!!");
}

// The column names of a table definition, in order.
std::vector<std::string> column_names(const char* columns) {
    // Takes the first word after each comma and skips the rest: "item_id integer, title text"
    // gives item_id and title. A definition must therefore have no comma inside a column, since "a
    // decimal(10,2)" would give a second name "2)".
    std::vector<std::string> names;
    const char* p = columns;
    while (*p) {
        while (*p == ' ' || *p == ',') ++p;
        const char* b = p;
        while (*p && *p != ' ') ++p;
        if (p > b) names.emplace_back(b, p);
        while (*p && *p != ',') ++p;
    }
    return names;
}

// True when every table of the mode exists with exactly its columns.
bool schema_is_ours(sqlite3* db) {
    // Only names, their number and their order are compared; a changed column type goes unnoticed
    // here and needs a new METADB_SCHEMA_VERSION.
    for (const auto& t : kTables) {
        if (t.object_table && !sql_cds_tree) continue;
        // The statement is prepared but never stepped: preparing it already fails for a missing
        // table and otherwise tells the column names.
        std::string sql = std::string("select * from ") + t.name + " limit 0";
        Stmt st(db, sql.c_str());
        if (!st) return false;
        auto want = column_names(t.columns);
        int n = sqlite3_column_count(st.get());
        // The counts must agree before the loop, which uses one index for both lists.
        if (n != (int)want.size()) return false;
        for (int i = 0; i < n; ++i)
            if (want[i] != sqlite3_column_name(st.get(), i)) return false;
    }
    return true;
}

// Reads the system row of an existing file: true when it may be kept.
bool existing_file_usable(sqlite3* db, const char* path) {
    DMS_MSG("metaDB_init(): Tables created before, check if the version of schema is changed or not...\n");
    // A foreign or very old file without these columns fails at the prepare, and the false result
    // makes prepare_file replace the file.
    Stmt st = prepare_busy(db, "select schema_version,sql_cds_tree from system", "metaDB_init");
    if (!st) {
        printf("metaDB_init(): Error(%d)! %s\n", st.prepare_rc(), sqlite3_errmsg(db));
        DMS_MSG("metaDB_init(): You can meet this only once in your life\n");
        return false;
    }
    // A system table without its row, as left by a start that ended between creating the table and
    // inserting the row, is also a reason to re-create.
    if (st.step() != SQLITE_ROW) {
        printf("metaDB_init(): Ooops! No crash and no schema_version???");
        return false;
    }
    int version = sqlite3_column_int(st.get(), 0);
    int mode = sqlite3_column_int(st.get(), 1);
    DMS_MSG("metaDB_init(): the existed schema's version(%s)\n",
            (const char*)sqlite3_column_text(st.get(), 0));
    // Ended early so that no statement of this function is open when the caller closes the
    // connection. The two numbers were copied out before, and the text pointer is not used again.
    st.release();
    bool keep = true;
    if (version != METADB_SCHEMA_VERSION) {
        printf("metaDB_init(): schema's version is changed from %d to %d\n", version,
               METADB_SCHEMA_VERSION);
        keep = false;
    }
    // The object tables exist only in database mode, so a file made in the other mode has the
    // wrong set of tables even at the same version.
    if (mode != sql_cds_tree) {
        printf("metaDB_init(): The setting sql_cds_tree is changed from %d to %d\n", mode,
               sql_cds_tree);
        keep = false;
    }
    if (!keep) {
        printf("metaDB_init(): migrate to the newer version");
        return false;
    }
    if (!schema_is_ours(db)) {
        printf("metaDB_init(): the tables of %s are not the expected ones, re-create it\n", path);
        return false;
    }
    DMS_MSG("metaDB_init(): schema is up to date; remove %s to start afresh\n", path);
    return true;
}

// The side files must go too: a left-over -wal or -journal could be taken as belonging to the new
// file of the same name. Most of them are normally absent, so only a failure on the main file is
// reported.
void remove_file(const std::string& path) {
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
        std::string p = path + suffix;
        if (unlink(p.c_str()) != 0 && errno != ENOENT && *suffix == '\0')
            printf("metaDB_init(): unlink(): %s\n", strerror(errno));
    }
}

// Deletes the file and opens a new one in its place.
sqlite3* recreate(sqlite3* db, const char* path) {
    // The old handle is invalid from here on, also when NULL is returned; callers must continue
    // with the result alone. Closing comes first so that SQLite no longer works on the files being
    // deleted.
    close_file(db);
    remove_file(path);
    DMS_MSG("metaDB_init(): sqlite3_open(%s)\n", path);
    sqlite3* fresh = open_file(path);
    if (!fresh) {
        printf("metaDB_init(): sqlite3_open(%s) failed!!", path);
        return nullptr;
    }
    DMS_MSG("metaDB_init(): the old database file is removed\n");
    return fresh;
}

// Failures are logged, not returned. prepare_file notices them through metaDB_resetMediaInfo,
// whose DELETE fails on a table that does not exist.
void create_tables(sqlite3* db) {
    DMS_MSG("metaDB_init(): Create tables...\n");
    for (const auto& t : kTables) {
        if (t.object_table && !sql_cds_tree) continue;
        if (strcmp(t.name, "upnp_object") == 0)
            DMS_MSG("metaDB_init(): To create tables for platform having storage...");
        std::string sql = std::string("create table ") + t.name + " (" + t.columns + ")";
        std::string label = std::string("metaDB_init(CREATE ") + t.name + "):";
        if (blocked_sqlite3_exec(db, sql.c_str(), label.c_str()) == 0)
            DMS_MSG("metaDB_init(): table %s is created\n", t.name);
        // The system row is written as soon as its table exists; existing_file_usable compares it
        // with the running program at the next start.
        if (strcmp(t.name, "system") == 0 &&
            blocked_sqlite3_exec_bind(db, "metaDB_init(INSERT system):",
                                      "insert into system (schema_version, sql_cds_tree) values (?, ?)",
                                      "ii", METADB_SCHEMA_VERSION, (int)sql_cds_tree) == 0)
            DMS_MSG("metaDB_init(): Schema's version(%d) is registered\n", METADB_SCHEMA_VERSION);
    }
}

// Runs for kept files as well as new ones, so a statement can meet an index that is already there.
// An index on an object table is skipped along with its table when sql_cds_tree is off.
void create_indexes(sqlite3* db) {
    for (const auto& ix : kIndexes) {
        bool object = false;
        for (const auto& t : kTables)
            if (strcmp(t.name, ix.table) == 0) object = t.object_table;
        if (object && !sql_cds_tree) continue;
        blocked_sqlite3_exec(db, ix.statement, "metaDB_init(CREATE INDEX):");
    }
}

void set_journal(sqlite3* db) {
    // WAL lets Browse and the HTTP side read while the scan writes.
    Stmt st(db, "PRAGMA journal_mode=WAL");
    const char* mode = (st && st.step() == SQLITE_ROW) ? (const char*)sqlite3_column_text(st.get(), 0) : nullptr;
    if (!mode || strcmp(mode, "wal") != 0) printf("metaDB_init(): WAL journal not available\n");
    st.release();
    // With WAL, NORMAL leaves out the sync at each commit: a power loss may drop the latest
    // commits but does not corrupt the file.
    blocked_sqlite3_exec(db, "PRAGMA synchronous=NORMAL", "metaDB_init(PRAGMA):");
}

// Brings a freshly opened (possibly new) file to an emptied, usable state.
sqlite3* prepare_file(sqlite3* db, const char* path, bool existed) {
    // A kept file skips create_tables; a replaced one is treated as new from here on. The handle
    // may change on the way, and on failure it is already closed, so the caller uses only the
    // returned one.
    if (existed && !existing_file_usable(db, path)) {
        db = recreate(db, path);
        if (!db) return nullptr;
        existed = false;
    }
    set_journal(db);
    if (!existed) create_tables(db);
    create_indexes(db);
    // Emptying doubles as the test of the file: damage that the schema check did not meet can
    // still surface here.
    if (metaDB_resetMediaInfo(db) == 0) return db;
    if (!existed) {
        printf("metaDB_init(): the new database(%s) cannot be emptied!!\n", path);
        close_file(db);
        return nullptr;
    }
    printf("metaDB_init(): database(%s) cannot be emptied, re-create it\n", path);
    db = recreate(db, path);
    // The second pass runs with existed false, so another failure ends in the branch above with
    // NULL. The recursion is therefore at most one level deep.
    return db ? prepare_file(db, path, false) : nullptr;
}

}  // namespace

// Returns 0 with the path in out, or -1. A path that does not fit leaves out as an empty string,
// never a cut-off path.
extern "C" int metaDB_makePath(const char* dir, char* out, size_t size) {
    if (!dir || !out || size == 0) return -1;
    int n = snprintf(out, size, "%s/%s", dir, METADB_FILE_NAME);
    // snprintf returns the length it wanted without the final zero, so n equal to size is already
    // too long: ten characters do not fit a buffer of ten. Exactly METADB_PATH_MAX characters
    // pass, as they do in metaDB_init.
    if (n < 0 || (size_t)n >= size || n > METADB_PATH_MAX) {
        printf("metaDB_makePath(): database path under %s is too long (limit %d), refused\n",
               dir, METADB_PATH_MAX);
        out[0] = '\0';
        return -1;
    }
    return 0;
}

// Returns an emptied, ready connection that the caller ends with metaDB_term, or NULL with nothing
// left open. Data from an earlier run does not survive in the tables that the reset covers, even
// if the file is kept.
extern "C" sqlite3* metaDB_init(const char* path, DmsOpenSettings* settings) {
    (void)settings;
    if (!path || !*path || strlen(path) > METADB_PATH_MAX) {
        printf("metaDB_init(): database path is missing or longer than %d characters, refused\n",
               METADB_PATH_MAX);
        return nullptr;
    }
    std::string why;
    if (!folder_writable(path, &why)) {
        printf("metaDB_init(): the database %s cannot be created or written: %s\n", path,
               why.c_str());
        return nullptr;
    }
    // Must come before open_file, which creates a missing file and would make each start look like
    // one with an existing database.
    bool existed = access(path, R_OK | W_OK) == 0;
    DMS_MSG("metaDB_init(): sqlite3_open(%s)\n", path);
    sqlite3* db = open_file(path);
    if (!db) {
        printf("metaDB_init(): open database(%s) failed!!", path);
        return nullptr;
    }
    db = prepare_file(db, path, existed);
    if (!db) return nullptr;
    // Set only now because prepare_file may have swapped the handle, dropping the state of the old
    // one. Connections from metaDB_open do not get this flag here.
    conn_state(db)->pooled_reads = true;
    artworkDB_config(db);
    if (sqlite3_get_autocommit(db))
        DMS_MSG("metadb_init(): SQLite in autocommit mode\n");
    else
        DMS_MSG("metadb_init(): SQLite not in autocommit mode!!!\n");
    return db;
}

// Goes on after a failing table and returns the first error, so one bad table does not keep the
// others from being emptied. Zero means that each DELETE succeeded.
extern "C" int metaDB_resetMediaInfo(sqlite3* db) {
    DMS_MSG("metaDB_resetMediaInfo()\n");
    if (!db) return SQLITE_MISUSE;
    int first_error = 0;
    auto empty = [&](const char* table) {
        std::string sql = std::string("DELETE FROM ") + table + ";";
        char* err = nullptr;
        int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
        if (rc != SQLITE_OK) {
            printf("metaDB_resetMediaInfo(): %s Error(%d)! %s\n", sql.c_str(), rc, err ? err : "");
            if (!first_error) first_error = rc;
        }
        sqlite3_free(err);
    };
    auto st = conn_state(db);
    // Held over all the deletes, so writers that take the same mutex cannot put rows in between
    // two tables. It is recursive, so a thread already holding it may call this.
    std::lock_guard<std::recursive_mutex> lk(st->write_mu);
    for (const char* t : kResetAlways) empty(t);
    if (sql_cds_tree)
        for (const char* t : kResetObjects) empty(t);
    return first_error;
}

// There is no WHERE clause because create_tables puts a single row into the table.
extern "C" int metaDB_updateSystemSetting(sqlite3* db, DmsOpenSettings* settings) {
    if (!db || !settings) return SQLITE_MISUSE;
    return blocked_sqlite3_exec_bind(db, "metaDB_updateSystemSetting(UPDATE system):",
                                     "update system set mediaDir=?,extMediaDir=?,recordDir=?",
                                     "sss", settings->mediaDir, settings->extMediaDir,
                                     settings->recordedDir);
}

// The handle must not be used afterwards by the caller, even when SQLITE_BUSY comes back for a
// connection that closes late.
extern "C" int metaDB_term(sqlite3* db) {
    if (!db) return SQLITE_BUSY;
    // First of all, because closing a connection rolls back a transaction that is still open.
    metaDB_commitBatch(db);
    drop_conn_state(db);
    // Statements still open elsewhere would keep the close busy forever.
    while (sqlite3_stmt* left = sqlite3_next_stmt(db, nullptr)) sqlite3_finalize(left);
    int rc = SQLITE_OK;
    // The stop's watchdog fires after five seconds: give the close three.
    for (int attempt = 0; attempt < 4; ++attempt) {
        // Four tries with a one-second pause after each of the first three; a result other than
        // SQLITE_BUSY ends the loop at once.
        rc = sqlite3_close(db);
        if (rc != SQLITE_BUSY) break;
        if (attempt == 3) break;
        printf("metaDB_term(): %s, wait 1 sec\n", sqlite3_errmsg(db));
        pause_seconds(1);
    }
    if (rc == SQLITE_BUSY) {
        sqlite3_close_v2(db);  // closes once its last statement ends
        printf("metaDB_term(): Error(%d)! the connection stays busy, closed late\n", rc);
        return rc;
    }
    if (rc != SQLITE_OK) {
        printf("metaDB_term(): Error(%d)! %s\n", rc, sqlite3_errmsg(db));
        return rc;
    }
    return 0;
}

// Opens the file and nothing more: no version check, no tables, no emptying. Returns NULL for a
// missing or overlong path or a failed open; end the connection with metaDB_close.
extern "C" sqlite3* metaDB_open(const char* path) {
    sqlite3* db = (path && strlen(path) <= METADB_PATH_MAX) ? open_file(path) : nullptr;
    if (!db) printf("metaDB_open(): open database(%s) failed!!", path ? path : "");
    return db;
}

// Unlike metaDB_term it tries once, neither committing a batch nor finalizing statements left open
// elsewhere, so those must be finished before.
extern "C" void metaDB_close(sqlite3* db) {
    if (!db) return;
    drop_conn_state(db);
    if (sqlite3_close(db) != SQLITE_OK) printf("metaDB_close(): sqlite3_close() failed!!");
}
