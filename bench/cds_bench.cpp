// ContentDirectory speed on a 10k-item library in database mode: Browse of a
// 1000-child container in pages of 100 by 8 clients at once, in the service
// and over real SOAP on a started server (requests/s, p50/p99), BrowseMetadata
// by id, Search for audio items, SQL statements per 200-item page, and the
// peak memory of a RequestedCount 0 Browse of 20k children. The SOAP runs need
// root: the server then runs in a private network namespace on loopback.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "../tests/upnp_test_net.h"
#include "CDS.h"
#include "dirdbase.h"
#include "vdlna_dms.h"

namespace {

// Two ways of reaching the same directory are measured here: direct calls to the service functions
// and HTTP requests to the started server. Both work on one library, built on the first call of
// library() and then shared by the benchmarks through its container and item ids. The benchmarks
// pass a closure to timed(), which clocks each call and hands the samples to report_latency(). The
// fixture must exist before other threads run, so main builds it first, and main also ends it
// through whichever of the two shutdown calls matches how it was set up.
constexpr int kUpnpPort = 2491;

// The fixture the benchmarks share. dev stays null when no server was started, and that null is
// what the SOAP benchmark and main test. first_item and last_item bound the ids that
// BM_BrowseMetadata draws from.
struct Library {
    std::string dir;
    DmsOpenSettings settings{};
    VUPnPDevice* dev = nullptr;
    virdir_context* ctx = nullptr;
    uint32_t big = 0, huge = 0, first_item = 0, last_item = 0;
};

// The id is taken before the insert and returned, so callers can hang items below the new
// container. parent_id is resolved through the tree in ctx, so the parent has to be there already.
uint32_t add_container(virdir_context* ctx, uint32_t parent_id, const char* title) {
    uint32_t id = getFreeUserContainerId(ctx);
    create_and_insert_container(ctx, get_container(ctx->DirRoot, parent_id), id, title, "1");
    return id;
}

// Fills an object, inserts it below parent_id and returns its id. The number n makes title, path
// and size differ from item to item: n = 5 gives "Item 5", /media/f5.dat and 4000005 bytes.
uint32_t add_item(virdir_context* ctx, uint32_t parent_id, int n, const char* cls) {
    cds_object* item = cds_object_create();
    item->id = dirdb_take_object_ids(ctx, 1);
    strcpy(item->restricted, "1");
    std::string title = "Item " + std::to_string(n);
    cds_object_set_title(item, title.c_str());
    snprintf(item->mime_class, sizeof item->mime_class, "%s", cls);
    cds_object_set_fullpath(item, ("/media/f" + std::to_string(n) + ".dat").c_str());
    snprintf(item->file_info.protocol, sizeof item->file_info.protocol,
             "http-get:*:audio/mpeg:DLNA.ORG_PN=MP3;DLNA.ORG_OP=01");
    item->file_info.itemSize = 4000000 + n;
    cds_object_set_text(&item->artist, "Some Artist");
    cds_object_set_text(&item->Album_Title, "Some Album");
    cds_object_make_url(ctx, item);
    // Kept in a local because the object is destroyed before the return.
    uint32_t id = item->id;
    insert_item(get_container(ctx->DirRoot, parent_id), item);
    cds_object_destroy(item);
    return id;
}

// Every statement stepped on any connection (the reader pool opens its own).
std::atomic<int> statements{0};
// Gate for the counter. The trace stays installed on the connections, so without it the statements
// of the other benchmarks and of the library build would be counted too.
std::atomic<bool> counting{false};
int count_statement(unsigned, void*, void*, void*) {
    if (counting) statements++;
    return 0;
}
// Runs as an SQLite auto extension, which SQLite calls for each connection it opens. Returning
// anything but SQLITE_OK would make that open fail.
int trace_connection(sqlite3* db, char**, const sqlite3_api_routines*) {
    sqlite3_trace_v2(db, SQLITE_TRACE_STMT, count_statement, nullptr);
    return SQLITE_OK;
}

Library& library() {
    static Library lib = [] {
        Library l;
        // Has to come before the service opens its database: auto extensions apply to connections
        // opened after the registration, and earlier ones would go uncounted.
        sqlite3_auto_extension(reinterpret_cast<void (*)(void)>(trace_connection));
        char tmpl[] = "/tmp/cdsbench-XXXXXX";
        l.dir = mkdtemp(tmpl);
        snprintf(l.settings.metaDbDir, sizeof l.settings.metaDbDir, "%s", l.dir.c_str());
        l.settings.sql_cds_tree = 1;
        // The steps short-circuit: without root nothing is unshared, and the ip commands run only
        // inside the new namespace. unshare moves just the calling thread, and threads created
        // later inherit the namespace, so this must precede the start of the server.
        if (geteuid() == 0 && unshare(CLONE_NEWNET) == 0 &&
            system("ip link set lo up && ip link set lo multicast on && "
                   "ip route add 239.0.0.0/8 dev lo src 127.0.0.1") == 0) {
            std::string conf = l.dir + "/dms.conf";
            FILE* f = fopen(conf.c_str(), "w");
            fprintf(f, "mediaDir=%s/media\nmetaDbDir=%s\nServicePort=%d\nContentXferPort=8321\n"
                       "netInterface=lo\n", l.dir.c_str(), l.dir.c_str(), kUpnpPort);
            fclose(f);
            if (parseDmsConfOptions(conf.c_str(), &l.settings) == 0) {
                // Set again because the parser has just written to the same settings, and the
                // measurements are meant for database mode.
                l.settings.sql_cds_tree = 1;
                l.dev = Dms_Start(&l.settings, "127.0.0.1");
            }
        }
        // The fallback without a running server. The benchmarks that call cds_browse and
        // cds_search directly still work, and only the SOAP one is skipped.
        if (!l.dev) cds_init("http://255.255.255.255:4321/cds", &l.settings);
        l.ctx = get_pdirdbase();
        // Waits at most 500 times 10 ms, about 5 s, for the scan to finish before adding entries,
        // and goes on after that whatever the state is.
        for (int i = 0; i < 500 && VDlna_Dms_GetScanState() != SCAN_STATE_READY; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // One transaction around the whole build, because SQLite would otherwise commit each of
        // the roughly 30000 inserts by itself, which is far slower.
        sqlite3_exec(l.ctx->metaDB_sql_handle, "BEGIN", nullptr, nullptr, nullptr);
        l.big = add_container(l.ctx, VIDEO_CONTAINER_ID, "Big");
        // Runs on through all the loops, so no two items share a title or path: videos 0 to 999,
        // music 1000 to 3999, photos 4000 to 9999, and the "Huge" container 10000 to 29999.
        int n = 0;
        for (int i = 0; i < 1000; i++, n++) {
            uint32_t id = add_item(l.ctx, l.big, n, "object.item.videoItem");
            // Zero means not yet set, so only the first item's id is stored.
            if (!l.first_item) l.first_item = id;
        }
        for (int i = 0; i < 3000; i++, n++)
            add_item(l.ctx, ALL_MUSIC_CONTAINER_ID, n, "object.item.audioItem.musicTrack");
        for (int c = 0; c < 6; c++) {
            uint32_t id = add_container(l.ctx, PHOTO_CONTAINER_ID, ("Set " + std::to_string(c)).c_str());
            for (int i = 0; i < 1000; i++, n++)
                l.last_item = add_item(l.ctx, id, n, "object.item.imageItem.photo");
        }
        l.huge = add_container(l.ctx, VIDEO_CONTAINER_ID, "Huge");
        for (int i = 0; i < 20000; i++, n++) add_item(l.ctx, l.huge, n, "object.item.videoItem");
        sqlite3_exec(l.ctx->metaDB_sql_handle, "COMMIT", nullptr, nullptr, nullptr);
        return l;
    }();
    return lib;
}

// One request to a service function with a result buffer of its own, created and freed here, so a
// timed caller also pays for that buffer. Pass returned to learn how many entries the answer held.
int run(int (*core)(CDS_REQUEST*, uint8_t, CDS_RESULT*), uint32_t id, const char* flag,
        uint32_t start, uint32_t count, uint32_t* returned = nullptr) {
    CDS_RESULT r = {};
    r.Result = buffer_new();
    CDS_REQUEST req = {id, flag, "*", start, count, ""};
    int rc = core(&req, 1, &r);
    if (returned) *returned = r.NumberReturned;
    buffer_free(r.Result);
    return rc;
}

// Sorts this thread's samples and picks by index: with 200 samples p50 is index 100 and p99 index
// 198, and with a single sample both are index 0. kAvgThreads divides the summed counters by the
// thread count, so with 8 threads the figure is the mean of 8 percentiles, not a percentile of the
// pooled samples.
void report_latency(benchmark::State& state, std::vector<double>& us) {
    if (us.empty()) return;
    std::sort(us.begin(), us.end());
    state.counters["p50_us"] = benchmark::Counter(us[us.size() / 2], benchmark::Counter::kAvgThreads);
    state.counters["p99_us"] =
        benchmark::Counter(us[std::min(us.size() - 1, us.size() * 99 / 100)],
                           benchmark::Counter::kAvgThreads);
}

// Each benchmark thread has its own sample vector, so no locking disturbs the timing. The end time
// is read before the vector grows, which keeps a reallocation out of the samples, though not out
// of the iteration time.
template <typename F>
void timed(benchmark::State& state, F&& f) {
    std::vector<double> us;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        f();
        us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    report_latency(state, us);
}

void BM_BrowsePage100(benchmark::State& state) {
    Library& l = library();
    // Threads start on different pages: thread 3 begins at index 300, then goes to 400 and so on,
    // returning to 0 after 900. Ten pages of 100 cover the 1000 children exactly.
    uint32_t page = (uint32_t)state.thread_index();
    timed(state, [&] {
        run(cds_browse, l.big, "BrowseDirectChildren", (page++ % 10) * 100, 100);
    });
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BrowsePage100)->Threads(1)->Threads(8)->UseRealTime();

// Builds the complete HTTP request. The service type appears in both the body and the SOAPACTION
// header, and Content-Length is computed from the finished body, so edits to the envelope need no
// other change.
std::string soap_browse(uint32_t id, uint32_t start) {
    const std::string type = "urn:schemas-upnp-org:service:ContentDirectory:1";
    std::string body =
        "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:Browse xmlns:u=\"" +
        type + "\"><ObjectID>" + std::to_string(id) +
        "</ObjectID><BrowseFlag>BrowseDirectChildren</BrowseFlag><Filter>*</Filter><StartingIndex>" +
        std::to_string(start) +
        "</StartingIndex><RequestedCount>100</RequestedCount><SortCriteria></SortCriteria>"
        "</u:Browse></s:Body></s:Envelope>";
    return "POST /cds_control HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(kUpnpPort) +
           "\r\nContent-Type: text/xml; charset=\"utf-8\"\r\nSOAPACTION: \"" + type +
           "#Browse\"\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

void BM_SoapBrowsePage100(benchmark::State& state) {
    Library& l = library();
    if (!l.dev) {
        state.SkipWithError("needs root for a private network namespace");
        return;
    }
    uint32_t page = (uint32_t)state.thread_index();
    timed(state, [&] {
        // Building the request text is part of the sample, along with the whole exchange.
        std::string r = upnptest::http("127.0.0.1", kUpnpPort, soap_browse(l.big, (page++ % 10) * 100));
        if (upnptest::status_of(r) != 200) state.SkipWithError("Browse failed");
    });
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SoapBrowsePage100)->Threads(1)->Threads(8)->UseRealTime();

void BM_BrowseMetadata(benchmark::State& state) {
    Library& l = library();
    // Both ends count, hence the + 1. Stepping by the prime 7919 spreads successive lookups over
    // the range: with a span of 10000 the offsets run 0, 7919, 5838, and each id is reached before
    // one repeats.
    uint32_t span = l.last_item - l.first_item + 1, k = 0;
    timed(state, [&] {
        run(cds_browse, l.first_item + (k++ * 7919) % span, "BrowseMetadata", 0, 0);
    });
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BrowseMetadata)->UseRealTime();

void BM_SearchAudio(benchmark::State& state) {
    library();
    uint32_t returned = 0;
    timed(state, [&] {
        CDS_RESULT r = {};
        r.Result = buffer_new();
        // The criteria string sits in the field where Browse carries its flag. The search starts
        // at object 0 and asks for at most 200 entries.
        CDS_REQUEST req = {0, "upnp:class derivedfrom \"object.item.audioItem\"", "*", 0, 200, ""};
        cds_search(&req, 1, &r);
        returned = r.NumberReturned;
        buffer_free(r.Result);
    });
    state.counters["returned"] = returned;
}
BENCHMARK(BM_SearchAudio)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_SqlStatementsPer200Page(benchmark::State& state) {
    Library& l = library();
    int per_page = 0;
    for (auto _ : state) {
        // The counter is cleared before the gate opens and read after it closes, so it holds the
        // statements of this one page, entries 400 to 599. The reported value is that of the last
        // iteration.
        statements = 0;
        counting = true;
        run(cds_browse, l.big, "BrowseDirectChildren", 400, 200);
        counting = false;
        per_page = statements;
    }
    state.counters["statements"] = per_page;
}
BENCHMARK(BM_SqlStatementsPer200Page)->Iterations(5);

// On Linux ru_maxrss is in kilobytes and is a high-water mark for the process: it never falls when
// memory is freed.
long peak_rss_kb() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

void BM_BrowseAll20k(benchmark::State& state) {
    Library& l = library();
    // Read after the library is built, so the build is not counted as growth. Since the mark
    // cannot fall, the result shows only what these browses add above any earlier peak, and is 0
    // if they stay below it.
    long before = peak_rss_kb();
    uint32_t returned = 0;
    for (auto _ : state) run(cds_browse, l.huge, "BrowseDirectChildren", 0, 0, &returned);
    state.counters["returned"] = returned;
    state.counters["peak_rss_growth_kb"] = (double)(peak_rss_kb() - before);
}
BENCHMARK(BM_BrowseAll20k)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    library();  // before any thread: the namespace is the process's own
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    Library& l = library();
    // Mirrors the two set-up paths in library(): a started server is stopped as a whole, while a
    // directory initialised alone is finished alone.
    if (l.dev) Dms_Stop(l.dev, &l.settings);
    else cds_finish();
    return 0;
}
