/* The scan thread: its state loop, the hand-off of rescan requests from the
 * host (a mutex and a condition variable beside the atomic state, so no stop
 * is lost and no request waits on a thread that has ended), the choice of
 * what a request rescans, the publication of the change and the status file
 * "dms_status.txt". */
#include <fcntl.h>
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "CDS.h"
#include "CMS.h"
#include "dirdbase_scan.h"
#include "dirdbase_scan_internal.h"
#include "dms_msg.h"
#include "metadb.h"
#include "vdlna_dms.h"
#include "vupnp.h"

int32_t rescan_pending = 0;
int32_t bgScan_exit_status = 0;

namespace {

std::mutex hand_off;
std::condition_variable changed;
std::atomic<bool> thread_alive{false};
std::atomic<bool> stop_asked{false};
std::atomic<uint32_t> rescans_done{0};
std::atomic<uint32_t> last_ms{0};
std::atomic<uint32_t> running{0};

/* State changes go through the mutex so that waiters never miss one. */
void set_state(int32_t value)
{
    {
        std::lock_guard<std::mutex> hold(hand_off);
        scan_state = value;
    }
    changed.notify_all();
}

/* ready after a rescan, unless a stop came meanwhile. */
void finish_rescan_state()
{
    {
        std::lock_guard<std::mutex> hold(hand_off);
        int32_t expected = SCAN_STATE_RESCAN;
        scan_state.compare_exchange_strong(expected, SCAN_STATE_READY);
        __atomic_fetch_sub(&rescan_pending, 1, __ATOMIC_SEQ_CST);
    }
    changed.notify_all();
}

}  // namespace

/* A stop is asked of the running thread. A thread that was just created
 * may not have begun yet: it is given a moment to begin, so that its stop
 * is not lost; a thread that has already ended leaves no stop behind. */
extern "C" void dms_scan_request_stop(void)
{
    {
        std::unique_lock<std::mutex> hold(hand_off);
        changed.wait_for(hold, std::chrono::milliseconds(500), [] { return thread_alive.load(); });
        if (thread_alive.load()) stop_asked = true;
        scan_state = SCAN_STATE_STOP;
    }
    changed.notify_all();
}

/* preparing, unless a stop came first (even before the thread began). */
static bool enter_preparing()
{
    {
        std::lock_guard<std::mutex> hold(hand_off);
        if (stop_asked.load()) return false;
        scan_state = SCAN_STATE_PREPARING;
    }
    changed.notify_all();
    return true;
}

extern "C" int dirdb_scan_stopping(void)
{
    return stop_asked.load() || (thread_alive.load() && scan_state.load() == SCAN_STATE_STOP);
}

extern "C" void write_scan_status(int fd, const char* text)
{
    if (fd < 0) return;
    char record[32];
    memset(record, 0, sizeof record);
    snprintf(record, sizeof record, "%s", text ? text : "");
    if (pwrite(fd, record, sizeof record, 0) != (ssize_t)sizeof record)
        perror("write_scan_status()");
    fsync(fd);
}

extern "C" void dms_scan_get_progress(dms_scan_progress* out)
{
    if (!out) return;
    memset(out, 0, sizeof *out);
    out->rescans_done = rescans_done.load();
    dirdb_walk_live_counts(&out->files_seen, &out->items_added);
    out->elapsed_ms = last_ms.load();
    out->running = running.load();
}

/* ---- the request ------------------------------------------------------- */

static void drop_request(const char* why)
{
    printf("rescan_dummy_dbase(): scan_task is busy(%d) now, ignored!!\n", scan_state.load());
    DMS_MSG("rescan_dummy_dbase(): %s\n", why);
    __atomic_fetch_sub(&rescan_pending, 1, __ATOMIC_SEQ_CST);
}

/* Waits for ready; false when the thread ended or is stopping. */
static bool wait_until_ready()
{
    std::unique_lock<std::mutex> hold(hand_off);
    while (scan_state.load() != SCAN_STATE_READY) {
        if (!thread_alive.load() || stop_asked.load()) return false;
        printf("rescan_dummy_dbase(): scan_task is busy(%d) now, wait...\n", scan_state.load());
        changed.wait_for(hold, std::chrono::seconds(5));
    }
    return true;
}

static void wait_until_done()
{
    std::unique_lock<std::mutex> hold(hand_off);
    auto start = std::chrono::steady_clock::now();
    int minutes = 0;
    auto done = [] {
        int32_t s = scan_state.load();
        return s == SCAN_STATE_STOP || s == SCAN_STATE_READY || !thread_alive.load();
    };
    while (!done()) {
        changed.wait_for(hold, std::chrono::seconds(1));
        auto m = std::chrono::duration_cast<std::chrono::minutes>(std::chrono::steady_clock::now() - start);
        if (m.count() > minutes) {
            minutes = (int)m.count();
            DMS_MSG("rescan_dummy_dbase(): scanning is not completed yet, %d minutes passed\n", minutes);
        }
    }
}

extern "C" void rescan_dummy_dbase(DmsOpenSettings* settings, virdir_context* ctx,
                                   const char* path, int wait)
{
    if (path && strlen(path) >= sizeof bg_scan_request.rescan_path) {
        printf("rescan_dummy_dbase(): path longer than %zu characters, ignored\n",
               sizeof bg_scan_request.rescan_path - 1);
        return;
    }
    if (__atomic_add_fetch(&rescan_pending, 1, __ATOMIC_SEQ_CST) >= 2) {
        drop_request("a rescan is pending");
        return;
    }
    if (!thread_alive.load() || !wait_until_ready()) {
        drop_request("the scan thread does not run");
        return;
    }
    DMS_MSG("rescan_dummy_dbase(): to re-scan %s\n", path ? path : "");
    {
        std::lock_guard<std::mutex> hold(hand_off);
        snprintf(bg_scan_request.rescan_path, sizeof bg_scan_request.rescan_path, "%s",
                 path ? path : "");
        DMS_MSG("rescan_dummy_dbase(): bgScan_task() is signalled\n");
        scan_state = SCAN_STATE_RESCAN;
    }
    changed.notify_all();
    if (wait) wait_until_done();
    if (settings && settings->client_auth && settings->callback_post_scan) {
        DMS_MSG("rescan_dummy_dbase(): To set the access attributes for each media by calling "
                "callback_post_scan()...\n");
        settings->callback_post_scan(ctx, settings->callback_post_scan_arg);
    }
}

/* ---- the thread ---------------------------------------------------------- */

static int open_status_file(const char* dir)
{
    std::string path = std::string(dir) + "/dms_status.txt";
    return open(path.c_str(), O_RDWR | O_CREAT, 0700);
}

/* The thread's own connection to an existing database; NULL when the file
 * is missing (nothing is created) or cannot be opened. */
static sqlite3* open_own_connection(const DmsOpenSettings* s)
{
    std::string path = std::string(s->metaDbDir) + "/metadb.sl3db";
    bool existed = access(path.c_str(), R_OK | W_OK) == 0;
    printf("bgScan_task(): sqlite3_open(%s), status file(%s/dms_status.txt)\n", path.c_str(),
           s->metaDbDir);
    if (!existed) {
        printf("bgScan_task(): database has not been created!!! It's impossible!\n");
        return nullptr;
    }
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        printf("bgScan_task(): open database(%s) failed!!\n", path.c_str());
        sqlite3_close(db);
        return nullptr;
    }
    return db;
}

static void close_own_connection(sqlite3* db)
{
    int rc;
    while ((rc = sqlite3_close(db)) == SQLITE_BUSY) {
        DMS_MSG("bgScan_task(): %s, wait 1 sec\n", sqlite3_errmsg(db));
        sleep(1);
    }
    if (rc != SQLITE_OK) {
        printf("bgScan_task(): Error(%d)! %s\n", rc, sqlite3_errstr(rc));
        bgScan_exit_status = 1;
    }
}

/* Waits up to a second for a request or a stop. */
static void idle()
{
    std::unique_lock<std::mutex> hold(hand_off);
    changed.wait_for(hold, std::chrono::seconds(1), [] {
        int32_t s = scan_state.load();
        return s == SCAN_STATE_STOP || s == SCAN_STATE_RESCAN;
    });
}

/* What the walk held (statement and page caches, freed heap) goes back to the
 * system before the end of the scan is announced: the server idles after it. */
static void release_scan_memory(bg_scan_request_t* req, sqlite3* own)
{
    sqlite3_db_release_memory(own);
    if (req->context) metaDB_release_memory(req->context->metaDB_sql_handle);
    malloc_trim(0);
}

static void serve(bg_scan_request_t* req, int fd, sqlite3* own)
{
    scan_thread_state st{};  // nothing made yet: groups and playlists come after the first rescan
    while (scan_state.load() != SCAN_STATE_STOP && !stop_asked.load()) {
        int32_t s = scan_state.load();
        if (s == SCAN_STATE_RESCAN) {
            running = 1;
            auto start = std::chrono::steady_clock::now();
            write_scan_status(fd, "In scanning");
            dirdb_run_rescan(req, &st);
            last_ms = (uint32_t)std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - start).count();
            sync();
            release_scan_memory(req, own);
            running = 0;
            rescans_done++;
            // The file says Ready before a caller waiting for this rescan is let go.
            write_scan_status(fd, "Ready");
            finish_rescan_state();
        } else if (s == SCAN_STATE_PREPARING) {
            write_scan_status(fd, "Start");
            int32_t expected = SCAN_STATE_PREPARING;
            scan_state.compare_exchange_strong(expected, SCAN_STATE_READY);
            changed.notify_all();
            DMS_MSG("bgScan_task(): Start to serviced now\n");
        }
        idle();
    }
}

static int run_thread(bg_scan_request_t* req)
{
    const DmsOpenSettings* s = req->settings;
    int fd = open_status_file(s->metaDbDir);
    if (fd < 0) {
        perror("bgScan_task(): Can't open status file for writing!");
        set_state(SCAN_STATE_READY);
        return 1;
    }
    write_scan_status(fd, "In preparing");
    if (!enter_preparing()) {
        write_scan_status(fd, "Stop");
        close(fd);
        return 0;
    }
    DMS_MSG("bgScan_task(): dbase_context(%p)->DirRoot=%p\n", (void*)req->context,
            (void*)(req->context ? req->context->DirRoot : nullptr));
    sqlite3* own = open_own_connection(s);
    if (!own) {
        close(fd);
        return 1;
    }
    if (s->max_media_files != 0) {
        printf("bgScan_task(): Change the no. of serviced media files from %d to %d\n",
               max_media_files, s->max_media_files);
        max_media_files = s->max_media_files;
    }
    if (req->context) {
        req->context->next_object_id = FIRST_ITEM_OBJECT_ID;
        dirdb_raise_past_known_ids(req->context, req->context->metaDB_sql_handle);
    }
    DMS_MSG("bgScan_task(): icon generation is disabled\n");
    DMS_MSG("bgScan_task(): service period(%d)...\n", 1);
    serve(req, fd, own);
    write_scan_status(fd, "Stop");
    DMS_MSG("bgScan_task(): stop\n");
    close_own_connection(own);
    close(fd);
    DMS_MSG("bgScan_task(): quit\n");
    return bgScan_exit_status;
}

extern "C" void* bgScan_task(void* arg)
{
    DMS_MSG("bgScan_task()\n");
    bg_scan_request_t* req = (bg_scan_request_t*)arg;
    bgScan_exit_status = 0;
    if (!req || !req->settings) {
        printf("bgScan_task(): Can't malloc()!\n");
        bgScan_exit_status = 1;
        return (void*)(intptr_t)1;
    }
    {
        std::lock_guard<std::mutex> hold(hand_off);
        thread_alive = true;
    }
    changed.notify_all();
    int status = run_thread(req);
    bgScan_exit_status = status;
    {
        /* The stop is spent: a later open may start a new thread. */
        std::lock_guard<std::mutex> hold(hand_off);
        thread_alive = false;
        stop_asked = false;
    }
    changed.notify_all();
    return (void*)(intptr_t)status;
}
