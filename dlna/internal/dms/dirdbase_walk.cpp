/* The walk of one directory for a rescan. Probing dominates a scan, so files
 * admitted by the walk are built on a small pool of probe workers while the
 * walking thread keeps walking, and the built items are inserted on the
 * walking thread in walk order, inside one batch of database writes. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dirdbase_scan_internal.h"
#include "dirdbase_scancb_internal.h"
#include "dms_msg.h"
#include "metadb.h"

namespace {

std::atomic<int> worker_setting{0};
std::atomic<uint32_t> live_seen{0}, live_added{0};
std::mutex stats_mutex;
scan_walk_stats last_stats{};

struct Job {
    std::string name, path;
    uint64_t size = 0;
    cds_object* item = nullptr;
    uint64_t probe_us = 0;
    bool done = false;
};

/* Builds jobs on worker threads; the owner places finished jobs in order. */
class ProbePool {
public:
    ProbePool(virdir_context* ctx, int workers) : ctx_(ctx)
    {
        for (int i = 0; i < workers; ++i) threads_.emplace_back([this] { run(); });
    }
    ~ProbePool()
    {
        {
            std::lock_guard<std::mutex> hold(m_);
            closing_ = true;
        }
        work_.notify_all();
        for (std::thread& t : threads_) t.join();
    }
    void submit(Job* job)
    {
        {
            std::lock_guard<std::mutex> hold(m_);
            todo_.push_back(job);
        }
        work_.notify_one();
    }
    void wait(Job* job)
    {
        std::unique_lock<std::mutex> hold(m_);
        done_.wait(hold, [job] { return job->done; });
    }
    bool finished(Job* job)
    {
        std::lock_guard<std::mutex> hold(m_);
        return job->done;
    }

private:
    void run()
    {
        for (;;) {
            Job* job;
            {
                std::unique_lock<std::mutex> hold(m_);
                work_.wait(hold, [this] { return closing_ || !todo_.empty(); });
                if (todo_.empty()) return;
                job = todo_.front();
                todo_.pop_front();
            }
            ScanFileInfo info{job->name.c_str(), job->path.c_str(), job->size};
            cds_object* item = dirdb_scan_build(ctx_, &info, &job->probe_us);
            {
                std::lock_guard<std::mutex> hold(m_);
                job->item = item;
                job->done = true;
            }
            done_.notify_all();
        }
    }

    virdir_context* ctx_;
    std::mutex m_;
    std::condition_variable work_, done_;
    std::deque<Job*> todo_;
    std::vector<std::thread> threads_;
    bool closing_ = false;
};

struct Walk {
    scan_context sc;
    std::unique_ptr<ProbePool> pool;
    std::deque<std::unique_ptr<Job>> window; /* submitted, in walk order */
    size_t window_cap = 1;
    scan_walk_stats stats{};
};

void place_front(Walk& w)
{
    std::unique_ptr<Job> job = std::move(w.window.front());
    w.window.pop_front();
    if (w.pool) w.pool->wait(job.get());
    w.stats.probe_us += job->probe_us;
    if (!job->item) return;
    if (dirdb_scan_stopping()) {
        release_new_item(w.sc.ctx, job->item);
        return;
    }
    if (dirdb_scan_place(&w.sc, job->item)) {
        ++w.stats.items_added;
        ++live_added;
    }
}

/* Places what is finished; blocks only while the window is full. */
void drain(Walk& w, bool all)
{
    while (!w.window.empty()) {
        bool ready = !w.pool || w.pool->finished(w.window.front().get());
        if (!ready && !all && w.window.size() < w.window_cap) return;
        place_front(w);
    }
}

int walk_callback(void* user, ScanFileInfo* info)
{
    Walk& w = *(Walk*)user;
    /* Answering "taken" after a stop makes the walk end within the limit. */
    if (dirdb_scan_stopping()) return 1;
    ++w.stats.files_seen;
    ++live_seen;
    if (!dirdb_scan_admit(w.sc.ctx, info)) return 0;
    auto job = std::make_unique<Job>();
    job->name = info->fileName;
    job->path = info->fullPath;
    job->size = info->fileSize;
    if (w.pool) w.pool->submit(job.get());
    else {
        ScanFileInfo copy{job->name.c_str(), job->path.c_str(), job->size};
        job->item = dirdb_scan_build(w.sc.ctx, &copy, &job->probe_us);
        job->done = true;
    }
    w.window.push_back(std::move(job));
    drain(w, false);
    /* The limit is counted on inserted items, so the walk is never told a
     * file was taken: it goes on and the limit flag turns files away. */
    return 0;
}

int workers_to_use()
{
    int n = worker_setting.load();
    if (n > 0) return n;
    long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    return (int)std::clamp<long>(cpus, 1, 4);
}

}  // namespace

extern "C" void dirdb_walk_live_counts(uint32_t* files_seen, uint32_t* items_added)
{
    if (files_seen) *files_seen = live_seen.load();
    if (items_added) *items_added = live_added.load();
}

extern "C" void dirdb_walk_reset_counts(void)
{
    live_seen = 0;
    live_added = 0;
}

extern "C" void dms_scan_set_workers(int n) { worker_setting.store(n < 0 ? 0 : n); }

extern "C" void dms_scan_last_stats(scan_walk_stats* out)
{
    if (!out) return;
    std::lock_guard<std::mutex> hold(stats_mutex);
    *out = last_stats;
}

extern "C" uint32_t InitiateScan(virdir_context* ctx, uint32_t first_id, const char* directory)
{
    if (!ctx || !directory) return first_id;
    DMS_MSG("InitiateScan(): db_context(%p)->DirRoot(%p)\n", (void*)ctx, (void*)ctx->DirRoot);
    Walk w;
    w.sc.next_object_id = first_id;
    w.sc.ctx = ctx;
    int workers = workers_to_use();
    if (workers > 1) {
        w.pool = std::make_unique<ProbePool>(ctx, workers);
        w.window_cap = (size_t)workers * 8;
    }
    sqlite3* db = ctx->metaDB_sql_handle;
    if (db) metaDB_beginBatch(db);
    ScanDir(directory, 1, "*", max_media_files, walk_callback, &w);
    drain(w, true);
    if (db) metaDB_commitBatch(db);
    w.pool.reset();
    {
        std::lock_guard<std::mutex> hold(stats_mutex);
        last_stats = w.stats;
    }
    return std::max(w.sc.next_object_id, first_id);
}
