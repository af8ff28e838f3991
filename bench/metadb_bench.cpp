// Media database speed: batched scan inserts, Browse pages of large
// containers at growing offsets, lookups by URL and by path, deleting a
// directory of 5000 items, and the peak resident size of the process.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "dirdbase.h"
#include "metadb.h"

namespace {

// Fills databases in temporary directories with generated rows and times the metaDB calls on them.
// The paging, lookup, count and delete benchmarks share one library, built on first use and
// removed at program exit, while the insert benchmark opens a new database for each pass. An
// item's id also appears in its path and URL, so a lookup can build its key from a random id and
// check the answer against it. The paging benchmarks set the global albumart_path for their run
// and clear it afterwards.
std::string temp_dir() {
    char templ[] = "/tmp/metadb_bench.XXXXXX";
    const char* d = mkdtemp(templ);
    return d ? d : "/tmp";
}

// Call it after metaDB_term, when the database is closed. A side file that does not exist makes
// its unlink fail without harm, and rmdir removes the directory only if nothing else is left in
// it.
void remove_db(const std::string& dir) {
    for (const char* s : {"/metadb.sl3db", "/metadb.sl3db-wal", "/metadb.sl3db-shm"})
        unlink((dir + s).c_str());
    rmdir(dir.c_str());
}

// The record is zeroed, so fields not set here are 0 or empty strings. The caller owns it and
// releases it with free.
cds_object* make_item(uint32_t id, const std::string& dir) {
    auto* o = (cds_object*)calloc(1, sizeof(cds_object));
    o->id = id;
    strcpy(o->restricted, "0");
    snprintf(o->title, sizeof o->title, "Holiday clip %u", id);
    strcpy(o->mime_class, "object.item.videoItem");
    snprintf(o->file_info.fullpath, sizeof o->file_info.fullpath, "%s/clip%u.ts", dir.c_str(), id);
    // "%%20" prints a literal %20, so item 7 ends in "7_Holiday%20clip%207". BM_LookupByUrl
    // formats the same text again, and both must stay equal or its lookups miss.
    snprintf(o->file_info.url, sizeof o->file_info.url,
             "http://127.0.0.1:9000/cds/ContentDir/%u_Holiday%%20clip%%20%u", id, id);
    strcpy(o->file_info.protocol, "http-get:*:video/vnd.dlna.mpeg-tts:DLNA.ORG_PN=MPEG_TS_HD_NA_ISO");
    o->file_info.MediaType = 4;
    o->file_info.itemSize = 1000000 + id;
    o->file_info.itemDuration = 61.5;
    strcpy(o->dlna_info.play_speed, "1");
    strcpy(o->dlna_info.proto_mime, "video/vnd.dlna.mpeg-tts");
    return o;
}

// Adds the ids first to first + n - 1 under one container, between a single begin and commit.
// Ranges used in the same database must not overlap.
void insert_range(sqlite3* db, uint32_t container, uint32_t first, uint32_t n,
                  const std::string& dir) {
    // Only the id is filled in; the other fields of the parent stay zero.
    cds_object parent{};
    parent.id = container;
    metaDB_beginBatch(db);
    for (uint32_t i = 0; i < n; ++i) {
        cds_object* o = make_item(first + i, dir);
        metaDB_insertItem(db, &parent, o);
        free(o);
    }
    metaDB_commitBatch(db);
}

void report_rss(benchmark::State& state) {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    // Linux reports this in kilobytes. It is the peak since the process started and does not fall,
    // so a benchmark also shows the memory used by those run before it.
    state.counters["peak_rss_MB"] = ru.ru_maxrss / 1024.0;
}

// A database with a 1000-child container (2) and a 20000-child one (3).
struct Library {
    Library() {
        sql_cds_tree = 1;
        dir = temp_dir();
        ctx = (virdir_context*)calloc(1, sizeof(virdir_context));
        ctx->metaDB_sql_handle = metaDB_init((dir + "/metadb.sl3db").c_str(), nullptr);
        // The three calls use the ids 10000-10999, 20000-39999 and 60000-60199. The lookups draw
        // from the middle range, and BM_DeleteDirectory5k adds its rows from 100000 up, clear of
        // them all.
        insert_range(ctx->metaDB_sql_handle, 2, 10000, 1000, "/media/small");
        insert_range(ctx->metaDB_sql_handle, 3, 20000, 20000, "/media/big");
        // Album-art files stored in the big container, hidden when the
        // album-art folder is set.
        insert_range(ctx->metaDB_sql_handle, 3, 60000, 200, "/art");
    }
    ~Library() {
        // The connection is closed before its files are removed.
        metaDB_term(ctx->metaDB_sql_handle);
        free(ctx);
        remove_db(dir);
    }
    std::string dir;
    virdir_context* ctx;
};

Library& library() {
    static Library lib;
    return lib;
}

uint32_t g_returned_sink = 0;
// Counts the row and formats nothing, so the page times leave out the building of a response.
void count_cb(cds_object*, uint32_t* seen, uint32_t, buffer*, const char*, uint32_t* returned,
              uint8_t, uint32_t*) {
    ++*seen;
    ++*returned;
}

// Requests up to 100 children from the given offset and returns how many count_cb was given.
uint32_t page(virdir_context* ctx, uint32_t container, uint32_t start) {
    uint32_t seen = 0, returned = 0, skipped = 0;
    metaDB_addObjectsFromContWithCount(ctx, container, 100, count_cb, &seen, start, nullptr, "*",
                                       &returned, 0, &skipped);
    return returned;
}

}  // namespace

// Rows per second of a scan that inserts N items in batches.
static void BM_InsertItems(benchmark::State& state) {
    sql_cds_tree = 1;
    const uint32_t n = (uint32_t)state.range(0);
    for (auto _ : state) {
        // Opening and removing the database happen while the timer is paused, so the time covers
        // the inserts and their commit.
        state.PauseTiming();
        std::string dir = temp_dir();
        sqlite3* db = metaDB_init((dir + "/metadb.sl3db").c_str(), nullptr);
        state.ResumeTiming();
        insert_range(db, 2, 10000, n, "/media/scan");
        state.PauseTiming();
        metaDB_term(db);
        remove_db(dir);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * n);
    report_rss(state);
}
BENCHMARK(BM_InsertItems)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond)->Iterations(2);

// One page of 100 at an offset of a container; "repeat" reuses the keyset
// mark of the previous identical request, "cold" forgets every mark first.
static void page_bench(benchmark::State& state, bool cold, bool art = false) {
    Library& lib = library();
    // Static storage, because the global keeps a pointer to it while the pages are read.
    static char art_dir[] = "/art";
    albumart_path = art ? art_dir : nullptr;
    const uint32_t container = state.range(0) == 1000 ? 2 : 3;
    const uint32_t size = (uint32_t)state.range(0);
    // The second argument selects the first, middle or last page: for 20000 children, 0 gives
    // offset 0, 1 gives 19900 / 2 = 9950 and 2 gives 19900, where 100 rows remain.
    const uint32_t start = (uint32_t)((uint64_t)(size - 100) * state.range(1) / 2);
    for (auto _ : state) {
        if (cold) {
            state.PauseTiming();
            // A committed write makes every mark stale.
            blocked_sqlite3_exec(lib.ctx->metaDB_sql_handle, "update system set recordDir = recordDir",
                                 "bench:");
            state.ResumeTiming();
        }
        g_returned_sink += page(lib.ctx, container, start);
    }
    state.counters["offset"] = start;
    // Cleared so that later benchmarks on the shared library do not run with the album-art folder
    // set.
    albumart_path = nullptr;
    report_rss(state);
}
static void BM_PageRepeat(benchmark::State& s) { page_bench(s, false); }
static void BM_PageCold(benchmark::State& s) { page_bench(s, true); }
// With 200 album-art files among the children: the visibility join is used.
static void BM_PageColdHidden(benchmark::State& s) { page_bench(s, true, true); }
static void BM_PageRepeatHidden(benchmark::State& s) { page_bench(s, false, true); }
BENCHMARK(BM_PageRepeat)->ArgsProduct({{1000, 20000}, {0, 1, 2}})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PageCold)->ArgsProduct({{1000, 20000}, {0, 1, 2}})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PageColdHidden)->ArgsProduct({{20000}, {0, 1, 2}})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PageRepeatHidden)->ArgsProduct({{20000}, {0, 1, 2}})->Unit(benchmark::kMicrosecond);

// Paging a whole 20000-child container front to back: time per page.
static void BM_PageSequential20k(benchmark::State& state) {
    Library& lib = library();
    uint32_t start = 0;
    for (auto _ : state) {
        // Goes back to the front after 200 pages. Each request starts where the one before ended,
        // unlike the fixed offset of page_bench.
        if (start >= 20000) start = 0;
        g_returned_sink += page(lib.ctx, 3, start);
        start += 100;
    }
    report_rss(state);
}
BENCHMARK(BM_PageSequential20k)->Unit(benchmark::kMicrosecond);

static void BM_TotalMatches20k(benchmark::State& state) {
    Library& lib = library();
    for (auto _ : state) {
        state.PauseTiming();
        // The same value-preserving write as in page_bench, outside the timing, so each count
        // follows a committed change.
        blocked_sqlite3_exec(lib.ctx->metaDB_sql_handle, "update system set recordDir = recordDir",
                             "bench:");
        state.ResumeTiming();
        benchmark::DoNotOptimize(metaDB_getVisibleChildItemCount(lib.ctx, 3, 0));
    }
}
BENCHMARK(BM_TotalMatches20k)->Unit(benchmark::kMicrosecond);

static void BM_LookupByUrl(benchmark::State& state) {
    Library& lib = library();
    // A fixed seed gives the same sequence of ids in each run, which keeps results comparable.
    std::mt19937 rng(7);
    char url[256];
    for (auto _ : state) {
        // Yields 20000 to 39999, the ids stored in container 3.
        uint32_t id = 20000 + rng() % 20000;
        snprintf(url, sizeof url, "http://127.0.0.1:9000/cds/ContentDir/%u_Holiday%%20clip%%20%u", id, id);
        if (metaDB_getItemIdByUrl(lib.ctx->metaDB_sql_handle, url) != id) state.SkipWithError("miss");
    }
}
BENCHMARK(BM_LookupByUrl)->Unit(benchmark::kMicrosecond);

// Lookup by full path returns the whole record (four rows read).
static void BM_LookupByPath(benchmark::State& state) {
    Library& lib = library();
    std::mt19937 rng(7);
    char path[256];
    for (auto _ : state) {
        uint32_t id = 20000 + rng() % 20000;
        snprintf(path, sizeof path, "/media/big/clip%u.ts", id);
        cds_object* o = metaDB_getItemByColumnString(lib.ctx, "fullpath", path);
        if (!o || o->id != id) state.SkipWithError("miss");
        // The caller owns the returned record: metaDB_freeItemPtr comes first, then free for the
        // record itself.
        metaDB_freeItemPtr(o);
        free(o);
    }
}
BENCHMARK(BM_LookupByPath)->Unit(benchmark::kMicrosecond);

static void BM_DeleteDirectory5k(benchmark::State& state) {
    Library& lib = library();
    for (auto _ : state) {
        state.PauseTiming();
        // Each pass deletes what it finds, so the rows are put back first, untimed. No other path
        // in the library starts with this prefix, so the shared rows stay for the next pass.
        insert_range(lib.ctx->metaDB_sql_handle, 5, 100000, 5000, "/media/gone");
        state.ResumeTiming();
        metaDB_deleteMediaItemWithPathPrefix(lib.ctx, "/media/gone");
    }
    state.SetItemsProcessed(state.iterations() * 5000);
    report_rss(state);
}
BENCHMARK(BM_DeleteDirectory5k)->Unit(benchmark::kMillisecond)->Iterations(3);

BENCHMARK_MAIN();
