// Internal helpers of the media database: per-connection state (statement
// cache, write lock, batch transaction), RAII statements with bound values,
// the busy rule, and the transaction that keeps one object's rows together.
#pragma once
#include <sqlite3.h>
#include <atomic>
#include <chrono>
#include <thread>
#include <cstdio>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace metadb {

// Cached keyset positions of one paged query: offset -> "item_id greater
// than" bound, valid while the connection's change counter is unchanged.
struct PageMarks {
    int64_t generation = -1;
    std::map<uint32_t, int64_t> after_id;
    int64_t visible_count = -1;
    int64_t hidden_count = -1;
};

struct ConnState {
    std::recursive_mutex write_mu;  // one object's (or batch's) writes at a time
    bool batch_active = false;
    bool batch_open = false;  // a batch transaction is open
    int batch_rows = 0;
    int txn_depth = 0;  // nested ObjectTxn scopes of the thread holding write_mu
    std::atomic<std::thread::id> txn_owner{};    // the thread inside an ObjectTxn
    std::atomic<std::thread::id> batch_owner{};  // the thread that began the batch
    std::atomic<int64_t> commits{0};             // commits made through this layer
    // Held exclusively while a statement commits, shared while a reader
    // opens its snapshot and notes the generation it belongs to.
    std::shared_mutex commit_mu;

    // Read-only connections to the same file for readers on other threads
    // (the main connection only; other connections read directly).
    bool pooled_reads = false;
    std::mutex pool_mu;
    std::vector<sqlite3*> pool;
    std::chrono::steady_clock::time_point batch_start;

    std::mutex cache_mu;
    std::unordered_multimap<std::string, sqlite3_stmt*> idle;

    std::mutex page_mu;
    std::map<std::string, PageMarks> pages;
    // Search: whether every file row's URL names its own item, and the
    // snapshot generation that answer belongs to (under page_mu).
    int64_t own_urls_generation = -1;
    bool own_urls = false;
};

// The state of a connection, made on first use; never NULL for a non-NULL db.
std::shared_ptr<ConnState> conn_state(sqlite3* db);
// Finalizes the cached statements and forgets the connection.
void drop_conn_state(sqlite3* db);

// A prepared statement taken from the connection's cache (or prepared) and
// given back, reset and unbound, when it goes out of scope.
class Stmt {
public:
    Stmt() = default;
    Stmt(sqlite3* db, const char* sql);
    ~Stmt() { release(); }
    Stmt(Stmt&& o) noexcept { *this = std::move(o); }
    Stmt& operator=(Stmt&& o) noexcept;
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;

    explicit operator bool() const { return stmt_ != nullptr; }
    sqlite3_stmt* get() const { return stmt_; }
    int prepare_rc() const { return rc_; }
    int step() { return sqlite3_step(stmt_); }
    void reset() { sqlite3_reset(stmt_); }
    void release();

    // Binds in order from parameter 1.
    template <typename... A>
    Stmt& bind(const A&... args) {
        int i = 1;
        (bind_one(i++, args), ...);
        return *this;
    }
    void bind_one(int i, const char* text);
    void bind_one(int i, const std::string& text);
    void bind_one(int i, int v) { sqlite3_bind_int64(stmt_, i, v); }
    void bind_one(int i, unsigned v) { sqlite3_bind_int64(stmt_, i, v); }
    void bind_one(int i, long v) { sqlite3_bind_int64(stmt_, i, v); }
    void bind_one(int i, long long v) { sqlite3_bind_int64(stmt_, i, v); }
    void bind_one(int i, unsigned long v) { sqlite3_bind_int64(stmt_, i, (sqlite3_int64)v); }
    void bind_one(int i, unsigned long long v) { sqlite3_bind_int64(stmt_, i, (sqlite3_int64)v); }
    void bind_one(int i, double v) { sqlite3_bind_double(stmt_, i, v); }
    void bind_one(int i, const std::optional<long long>& v) {
        if (v) sqlite3_bind_int64(stmt_, i, *v);
        else sqlite3_bind_null(stmt_, i);
    }

private:
    sqlite3* db_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
    std::string key_;
    int rc_ = SQLITE_OK;
};

// The connection a read runs on. Threads other than the writer read through
// a pooled read-only connection inside one read transaction, so they see
// only committed objects, whole and consistent; the writing thread (inside
// an object transaction or owning the scan batch) reads the main connection
// and sees its own writes. Nested scopes on a thread share the connection.
class ReadConn {
public:
    explicit ReadConn(sqlite3* main);
    ~ReadConn();
    ReadConn(const ReadConn&) = delete;
    ReadConn& operator=(const ReadConn&) = delete;
    sqlite3* get() const { return conn_; }
    // A snapshot of committed data (a pooled connection), not the main view.
    bool snapshot() const { return conn_ != main_; }
    // The generation the snapshot belongs to (valid when snapshot()).
    int64_t snapshot_generation() const { return snapshot_gen_; }

private:
    sqlite3* main_;
    sqlite3* conn_;
    std::shared_ptr<ConnState> st_;
    bool outermost_ = false;
    int64_t snapshot_gen_ = -1;
};

// The connection the thread's current ReadConn scope reads (main if none).
sqlite3* read_conn(sqlite3* main);

// Changes as seen by readers: grows with every write and every commit.
int64_t generation(sqlite3* main);

// Prepares under the busy rule: a busy result prints
// "<fn>(): Error(%d), %s, wait 1 sec" and is retried each second.
Stmt prepare_busy(sqlite3* db, const char* sql, const char* fn);
// Steps a statement without result rows under the executor's busy rule;
// 0 or the error code (reported with the label).
int exec_stmt(sqlite3* db, Stmt& st, const char* label);
void pause_seconds(int s);

// A text column: NULL when SQL NULL or the text "NULL".
const char* col_text(sqlite3_stmt* st, int col);
// Copies a text column into a fixed array (at most limit characters).
void col_copy(sqlite3_stmt* st, int col, char* dst, size_t limit);
// A heap copy of a text column, NULL when absent.
char* col_dup(sqlite3_stmt* st, int col);
// A stored text value: "NULL" for NULL or empty texts.
inline const char* stored(const char* text) { return (text && *text) ? text : "NULL"; }

// Keeps the rows of one object together: a transaction of its own, or a
// savepoint inside the open scan batch. Rolled back unless commit() is called.
class ObjectTxn {
public:
    explicit ObjectTxn(sqlite3* db);
    ~ObjectTxn();
    ObjectTxn(const ObjectTxn&) = delete;
    ObjectTxn& operator=(const ObjectTxn&) = delete;
    bool ok() const { return ok_; }
    int commit();

private:
    void finish(bool keep);
    sqlite3* db_;
    std::shared_ptr<ConnState> st_;
    std::unique_lock<std::recursive_mutex> lock_;
    bool ok_ = false;
    bool savepoint_ = false;
    bool done_ = false;
};

// Runs a statement with bound values under the executor's busy rule; 0 or
// the error code (reported with the label).
template <typename... A>
int exec_bound(sqlite3* db, const char* label, const char* sql, const A&... args) {
    for (;;) {
        Stmt st(db, sql);
        if (st.prepare_rc() == SQLITE_BUSY) {
            printf("%s Error(%d)%s, wait 1 sec\n", label, SQLITE_BUSY, sqlite3_errmsg(db));
            pause_seconds(1);
            continue;
        }
        if (!st) {
            printf("%s Error(%d)! %s\n", label, st.prepare_rc(), sqlite3_errmsg(db));
            return st.prepare_rc();
        }
        st.bind(args...);
        return exec_stmt(db, st, label);
    }
}

// "insert into <table> (<columns>) values (?, ...)" with one ? per column.
std::string insert_sql(const char* table, const char* columns);

}  // namespace metadb
