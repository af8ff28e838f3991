// The media database's statement layer: the executor with its busy rule, SQL
// quote doubling, cached prepared statements per connection, column readers,
// the per-object transaction and the scan's batch transactions.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "dms_msg.h"
#include "metadb.h"
#include "metadb_internal.h"

namespace metadb {
namespace {

// Guards only the map itself; each ConnState has its own mutexes for its contents. A caller that
// still holds the shared_ptr keeps a state alive after its entry is erased.
std::mutex g_states_mu;
std::unordered_map<sqlite3*, std::shared_ptr<ConnState>> g_states;

// Limits of one batch transaction. The count is of outermost ObjectTxn scopes, not SQL rows, and
// both limits are tested only when such a scope ends.
constexpr int kBatchRows = 300;
constexpr auto kBatchTime = std::chrono::milliseconds(250);

// Runs a fixed statement (transaction control) under the busy rule.
int run_fixed(sqlite3* db, const char* sql) {
    Stmt st(db, sql);
    if (!st) {
        printf("metaDB(%s): Error(%d)! %s\n", sql, st.prepare_rc(), sqlite3_errmsg(db));
        // A failed prepare is returned at once; the wait on a busy database happens only while
        // stepping, in exec_stmt.
        return st.prepare_rc();
    }
    return exec_stmt(db, st, sql);
}

}  // namespace

std::shared_ptr<ConnState> conn_state(sqlite3* db) {
    std::lock_guard<std::mutex> lk(g_states_mu);
    // Lookup and creation share one lock, so two threads asking first for the same connection get
    // the same state.
    auto& slot = g_states[db];
    if (!slot) slot = std::make_shared<ConnState>();
    return slot;
}

void drop_conn_state(sqlite3* db) {
    std::shared_ptr<ConnState> st;
    {
        std::lock_guard<std::mutex> lk(g_states_mu);
        auto it = g_states.find(db);
        if (it == g_states.end()) return;
        st = it->second;
        // The entry goes first: a Stmt released after this finds no state and finalizes its own
        // statement instead of caching it.
        g_states.erase(it);
    }
    {
        std::lock_guard<std::mutex> lk(st->cache_mu);
        // sqlite3_close refuses a connection that still has prepared statements, so the cache must
        // be emptied before the caller closes db.
        for (auto& [key, stmt] : st->idle) sqlite3_finalize(stmt);
        st->idle.clear();
    }
    std::vector<sqlite3*> pool;
    {
        std::lock_guard<std::mutex> lk(st->pool_mu);
        pool.swap(st->pool);
    }
    for (sqlite3* r : pool) {
        // A pooled connection has a state and statement cache of its own, which must go before its
        // close for the same reason.
        drop_conn_state(r);
        sqlite3_close(r);
    }
}

Stmt::Stmt(sqlite3* db, const char* sql) : db_(db), key_(sql) {
    if (!db) {
        rc_ = SQLITE_MISUSE;
        return;
    }
    {
        auto st = conn_state(db);
        std::lock_guard<std::mutex> lk(st->cache_mu);
        auto it = st->idle.find(key_);
        if (it != st->idle.end()) {
            stmt_ = it->second;
            // A statement in use is taken out of the cache, so a nested Stmt with the same SQL
            // gets a separate handle. The multimap can therefore hold several idle copies of one
            // text.
            st->idle.erase(it);
            return;
        }
    }
    rc_ = sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt_, nullptr);
    if (rc_ != SQLITE_OK) {
        sqlite3_finalize(stmt_);
        stmt_ = nullptr;
    } else if (!stmt_) {
        rc_ = SQLITE_MISUSE;  // empty statement text
    }
}

Stmt& Stmt::operator=(Stmt&& o) noexcept {
    if (this != &o) {
        // The statement held so far goes back to its cache before being overwritten. The source
        // then loses its handle, so its destructor has nothing to give back.
        release();
        db_ = o.db_;
        stmt_ = o.stmt_;
        key_ = std::move(o.key_);
        rc_ = o.rc_;
        o.stmt_ = nullptr;
    }
    return *this;
}

void Stmt::release() {
    if (!stmt_) return;
    sqlite3_reset(stmt_);
    // Bindings outlive a reset, so they are cleared here; the next user of the cached statement
    // starts with every parameter NULL.
    sqlite3_clear_bindings(stmt_);
    std::shared_ptr<ConnState> st;
    {
        std::lock_guard<std::mutex> lk(g_states_mu);
        // Uses find rather than conn_state, which would create a fresh state for a connection
        // already dropped.
        auto it = g_states.find(db_);
        if (it != g_states.end()) st = it->second;
    }
    if (st) {
        std::lock_guard<std::mutex> lk(st->cache_mu);
        st->idle.emplace(std::move(key_), stmt_);
    } else {
        sqlite3_finalize(stmt_);
    }
    stmt_ = nullptr;
}

void Stmt::bind_one(int i, const char* text) {
    if (text)
        sqlite3_bind_text(stmt_, i, text, -1, SQLITE_TRANSIENT);
    else
        sqlite3_bind_null(stmt_, i);
}

void Stmt::bind_one(int i, const std::string& text) {
    // Binds by length, so an empty string is stored as empty text, while a null char pointer in
    // the other overload becomes SQL NULL.
    sqlite3_bind_text(stmt_, i, text.data(), (int)text.size(), SQLITE_TRANSIENT);
}

void pause_seconds(int s) { std::this_thread::sleep_for(std::chrono::seconds(s)); }

Stmt prepare_busy(sqlite3* db, const char* sql, const char* fn) {
    for (;;) {
        Stmt st(db, sql);
        // Only a busy result loops. Any other failure is returned as an empty Stmt, whose
        // prepare_rc the caller must check.
        if (st.prepare_rc() != SQLITE_BUSY) return st;
        printf("%s(): Error(%d), %s, wait 1 sec\n", fn, SQLITE_BUSY, sqlite3_errmsg(db));
        pause_seconds(1);
    }
}

// True when stepping the statement commits what the connection wrote.
bool commits_on_step(sqlite3* db, sqlite3_stmt* st) {
    // COMMIT needs the text test because autocommit is still off before it runs. Otherwise a
    // writing statement commits by itself only when no transaction is open.
    if (strncmp(sqlite3_sql(st), "COMMIT", 6) == 0) return true;
    return sqlite3_get_autocommit(db) && !sqlite3_stmt_readonly(st);
}

int exec_stmt(sqlite3* db, Stmt& st, const char* label) {
    auto state = conn_state(db);
    for (;;) {
        std::unique_lock<std::shared_mutex> commit(state->commit_mu, std::defer_lock);
        // Decided before the step, since a COMMIT changes the autocommit state. The exclusive lock
        // keeps readers from opening a snapshot in the middle of the commit.
        if (commits_on_step(db, st.get())) commit.lock();
        int rc = st.step();
        st.reset();
        // Counted while the lock is still held, so a reader noting its generation under the shared
        // lock gets the one matching its snapshot. A failed try counts too.
        if (commit.owns_lock()) state->commits++;
        // Unlocked before any pause, so readers are not blocked during the one-second wait.
        commit = {};
        if (rc == SQLITE_DONE || rc == SQLITE_ROW) return 0;
        if (rc == SQLITE_BUSY) {
            printf("%s Error(%d)%s, wait 1 sec\n", label, rc, sqlite3_errmsg(db));
            pause_seconds(1);
            continue;
        }
        printf("%s Error(%d)! %s\n", label, rc, sqlite3_errmsg(db));
        pause_seconds(1);
        return rc;
    }
}

const char* col_text(sqlite3_stmt* st, int col) {
    const char* t = (const char*)sqlite3_column_text(st, col);
    // stored() writes the text "NULL" for missing values, so both forms read as absent. The
    // pointer belongs to the statement and ends with its next step or reset.
    if (!t || strcmp(t, "NULL") == 0) return nullptr;
    return t;
}

void col_copy(sqlite3_stmt* st, int col, char* dst, size_t limit) {
    const char* t = col_text(st, col);
    // An absent value leaves dst as it was, so the caller must have initialized it.
    if (!t) return;
    size_t n = strlen(t);
    // The terminator comes on top of limit: a limit of 255 needs an array of 256 bytes.
    if (n > limit) n = limit;
    memcpy(dst, t, n);
    dst[n] = '\0';
}

char* col_dup(sqlite3_stmt* st, int col) {
    const char* t = col_text(st, col);
    return t ? strdup(t) : nullptr;
}

ObjectTxn::ObjectTxn(sqlite3* db) : db_(db), st_(conn_state(db)), lock_(st_->write_mu) {
    // Autocommit being on means the batch transaction has already ended, so the stale flag is
    // cleared and a new batch can open below.
    if (st_->batch_open && sqlite3_get_autocommit(db)) st_->batch_open = false;
    if (st_->batch_active && !st_->batch_open && sqlite3_get_autocommit(db)) {
        if (run_fixed(db, "BEGIN IMMEDIATE") == 0) {
            st_->batch_open = true;
            st_->batch_rows = 0;
            st_->batch_start = std::chrono::steady_clock::now();
        }
    }
    // An open transaction, be it the batch or an enclosing ObjectTxn, cannot take a second BEGIN,
    // so this scope becomes a savepoint inside it.
    savepoint_ = !sqlite3_get_autocommit(db);
    ok_ = run_fixed(db, savepoint_ ? "SAVEPOINT metadb_object" : "BEGIN IMMEDIATE") == 0;
    // A scope that failed to start counts as finished, so the destructor neither rolls back nor
    // lowers txn_depth.
    done_ = !ok_;
    if (ok_ && st_->txn_depth++ == 0) st_->txn_owner = std::this_thread::get_id();
}

ObjectTxn::~ObjectTxn() { finish(false); }

int ObjectTxn::commit() {
    if (done_) return SQLITE_ERROR;
    finish(true);
    return 0;
}

void ObjectTxn::finish(bool keep) {
    if (done_) return;
    done_ = true;
    if (savepoint_) {
        // ROLLBACK TO undoes the changes but leaves the savepoint on the stack; the RELEASE that
        // follows removes it in both cases.
        if (!keep) run_fixed(db_, "ROLLBACK TO metadb_object");
        run_fixed(db_, "RELEASE metadb_object");
    } else {
        run_fixed(db_, keep ? "COMMIT" : "ROLLBACK");
    }
    // Only the outermost scope may end the batch transaction.
    if (--st_->txn_depth > 0) return;
    st_->txn_owner = std::thread::id();
    if (!st_->batch_open) return;
    auto now = std::chrono::steady_clock::now();
    // The 300th object commits the batch even after 100 ms, and a fifth object ending at 260 ms
    // commits it as well.
    if (++st_->batch_rows >= kBatchRows || now - st_->batch_start >= kBatchTime) {
        run_fixed(db_, "COMMIT");
        st_->batch_open = false;
    }
}

}  // namespace metadb

using namespace metadb;

extern "C" int blocked_sqlite3_exec(sqlite3* db, const char* statement, const char* label) {
    if (!db || !statement) return SQLITE_MISUSE;
    auto st = conn_state(db);
    std::lock_guard<std::recursive_mutex> lk(st->write_mu);
    for (;;) {
        DMS_MSG("blocked_sqlite3_exec(): cmd=%s\n", statement);
        char* err = nullptr;
        int rc;
        {
            // The SQL text is not examined for whether it commits, so the exclusive lock is taken
            // for each try.
            std::unique_lock<std::shared_mutex> commit(st->commit_mu);
            rc = sqlite3_exec(db, statement, nullptr, nullptr, &err);
            st->commits++;
        }
        if (rc == SQLITE_OK) return 0;
        if (rc == SQLITE_BUSY) {
            printf("%s Error(%d)%s, wait 1 sec\n", label, rc, err ? err : "");
            sqlite3_free(err);
            pause_seconds(1);
            continue;
        }
        printf("%s Error(%d)! %s\n", label, rc, err ? err : "");
        sqlite3_free(err);
        pause_seconds(1);
        return rc;
    }
}

extern "C" int blocked_sqlite3_exec_bind(sqlite3* db, const char* label, const char* statement,
                                         const char* types, ...) {
    if (!db || !statement) return SQLITE_MISUSE;
    auto state = conn_state(db);
    std::lock_guard<std::recursive_mutex> lk(state->write_mu);
    DMS_MSG("blocked_sqlite3_exec(): cmd=%s\n", statement);
    Stmt st = prepare_busy(db, statement, "blocked_sqlite3_exec_bind");
    if (!st) {
        printf("%s Error(%d)! %s\n", label, st.prepare_rc(), sqlite3_errmsg(db));
        return st.prepare_rc();
    }
    va_list ap;
    va_start(ap, types);
    int i = 1;
    // Each letter fills one parameter, but 'b' consumes two arguments, a pointer and an int
    // length: "sib" binds three parameters from four arguments.
    for (const char* t = types ? types : ""; *t; ++t, ++i) {
        switch (*t) {
        case 's': st.bind_one(i, va_arg(ap, const char*)); break;
        case 'i': st.bind_one(i, va_arg(ap, int)); break;
        case 'l': st.bind_one(i, (long long)va_arg(ap, int64_t)); break;
        case 'd': st.bind_one(i, va_arg(ap, double)); break;
        case 'b': {
            const void* p = va_arg(ap, const void*);
            int n = va_arg(ap, int);
            sqlite3_bind_blob(st.get(), i, p, n, SQLITE_TRANSIENT);
            break;
        }
        // An unknown letter consumes no argument but still advances the index, leaving that
        // parameter NULL.
        default: break;
        }
    }
    va_end(ap);
    return exec_stmt(db, st, label);
}

extern "C" char* esc_sql_str(const char* text) {
    if (!text) return nullptr;
    size_t quotes = 0, n = 0;
    for (; text[n]; ++n) quotes += text[n] == '\'';
    // For it's, n is 4 and quotes is 1, so 6 bytes hold it''s and the terminator. The caller frees
    // the result with free().
    char* out = (char*)malloc(n + quotes + 1);
    if (!out) return nullptr;
    char* w = out;
    for (const char* r = text; *r; ++r) {
        *w++ = *r;
        if (*r == '\'') *w++ = '\'';
    }
    *w = '\0';
    return out;
}

extern "C" int metaDB_beginBatch(sqlite3* db) {
    if (!db) return SQLITE_MISUSE;
    auto st = conn_state(db);
    std::lock_guard<std::recursive_mutex> lk(st->write_mu);
    // Only marks the batch as wanted; the next ObjectTxn issues the BEGIN, and does so again after
    // each flush.
    st->batch_active = true;
    st->batch_owner = std::this_thread::get_id();
    return 0;
}

extern "C" int metaDB_commitBatch(sqlite3* db) {
    if (!db) return SQLITE_MISUSE;
    auto st = conn_state(db);
    std::lock_guard<std::recursive_mutex> lk(st->write_mu);
    int rc = 0;
    if (st->batch_open && !sqlite3_get_autocommit(db)) rc = run_fixed(db, "COMMIT");
    st->batch_open = false;
    st->batch_active = false;
    st->batch_owner = std::thread::id();
    return rc;
}

std::string metadb::insert_sql(const char* table, const char* columns) {
    std::string sql = std::string("insert into ") + table + " (" + columns + ") values (";
    bool first = true;
    for (const char* p = columns; *p; ++p) {
        // The first character gives the first mark and each comma one more, so "a,b,c" yields
        // ?,?,?. Column names must therefore contain no commas.
        if (first || *p == ',') {
            sql += first ? "?" : ",?";
            first = false;
        }
    }
    return sql + ")";
}
