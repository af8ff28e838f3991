// Readers of the main connection on other threads: pooled read-only
// connections, each read scope one snapshot of committed data, and the
// generation that snapshots and keyset marks are matched by.
#include <cstring>

#include "metadb_internal.h"

namespace metadb {

namespace {

struct ThreadRead {
    sqlite3* main = nullptr;
    sqlite3* conn = nullptr;
    int depth = 0;
};
thread_local ThreadRead t_read;

bool writes_here(ConnState& st) {
    auto me = std::this_thread::get_id();
    return st.txn_owner.load() == me || st.batch_owner.load() == me;
}

sqlite3* take_reader(sqlite3* main, ConnState& st) {
    {
        std::lock_guard<std::mutex> lk(st.pool_mu);
        if (!st.pool.empty()) {
            sqlite3* r = st.pool.back();
            st.pool.pop_back();
            return r;
        }
    }
    const char* path = sqlite3_db_filename(main, "main");
    if (!path || !*path) return nullptr;  // a temporary database has no second door
    // A pooled reader belongs to one thread at a time (taken from and given
    // back to the pool under pool_mu), so it needs no mutex of its own.
    sqlite3* r = nullptr;
    if (sqlite3_open_v2(path, &r, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) !=
        SQLITE_OK) {
        sqlite3_close(r);
        return nullptr;
    }
    // A reader serves one page of Browse or one Search: a small cache, as the
    // file's pages are in the system's cache anyway; up to 16 readers are kept.
    sqlite3_exec(r, "PRAGMA cache_size=-512", nullptr, nullptr, nullptr);
    return r;
}

void give_back_reader(ConnState& st, sqlite3* r) {
    {
        std::lock_guard<std::mutex> lk(st.pool_mu);
        if (st.pool.size() < 16) {
            st.pool.push_back(r);
            return;
        }
    }
    drop_conn_state(r);
    sqlite3_close(r);
}

}  // namespace

ReadConn::ReadConn(sqlite3* main) : main_(main), conn_(main) {
    if (!main) return;
    if (t_read.depth > 0 && t_read.main == main) {
        conn_ = t_read.conn;
        ++t_read.depth;
        return;
    }
    if (t_read.depth > 0) return;  // nested on another database: read it directly
    st_ = conn_state(main);
    outermost_ = true;
    if (st_->pooled_reads && !writes_here(*st_)) {
        if (sqlite3* r = take_reader(main, *st_)) {
            std::shared_lock<std::shared_mutex> commit(st_->commit_mu);
            Stmt begin(r, "BEGIN");
            // Reading a row starts the snapshot while no commit can slip in.
            Stmt first(r, "select schema_version from system limit 1");
            if (begin && begin.step() == SQLITE_DONE && first && first.step() != SQLITE_ERROR) {
                conn_ = r;
                snapshot_gen_ = generation(main);
            } else {
                begin.release();
                first.release();
                Stmt end(r, "ROLLBACK");
                if (end) end.step();
                end.release();
                give_back_reader(*st_, r);
            }
        }
    }
    t_read = ThreadRead{main, conn_, 1};
}

ReadConn::~ReadConn() {
    if (!main_) return;
    if (!outermost_) {
        if (t_read.main == main_ && t_read.depth > 0) --t_read.depth;
        return;
    }
    t_read = ThreadRead{};
    if (conn_ == main_) return;
    {
        Stmt end(conn_, "COMMIT");
        if (end) end.step();
    }
    give_back_reader(*st_, conn_);
}

sqlite3* read_conn(sqlite3* main) {
    return (t_read.depth > 0 && t_read.main == main) ? t_read.conn : main;
}

int64_t generation(sqlite3* main) {
    return sqlite3_total_changes64(main) + conn_state(main)->commits.load();
}

}  // namespace metadb

// The page caches of the connection and of its idle pooled readers are let go:
// they fill again from the file on the next reads.
extern "C" void metaDB_release_memory(sqlite3* main) {
    if (!main) return;
    sqlite3_db_release_memory(main);
    auto st = metadb::conn_state(main);
    std::lock_guard<std::mutex> lk(st->pool_mu);
    for (sqlite3* r : st->pool) sqlite3_db_release_memory(r);
}
