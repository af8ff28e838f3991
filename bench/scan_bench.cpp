// Scan speed: rescans of 1,000 and 10,000 generated files (the committed
// fixtures copied under new names, 60% MP3, 20% MP4, 10% JPEG, 5% TS, 5% MKV)
// into a fresh database: files per second, probe time per file, the scan
// time against probe time x files, peak RSS and database size.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "bench_probe.h"
#include "dirdbase.h"
#include "dirdbase_scan.h"
#include "dlna_stream.h"
#include "vdlna_dms.h"

namespace fs = std::filesystem;

namespace {

const fs::path kFixtures = fs::path(__FILE__).parent_path() / ".." / "tests" / "fixtures";

// A file that cannot be opened yields an empty string, not an error.
std::string slurp(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The weights add up to 20, so each run of 20 files holds the exact mix. The inner loop takes
// weights off i % 20 until the rest falls inside one: for i = 17, 17 - 12 = 5 and 5 - 4 = 1, which
// is below 2, so the file is a JPEG.
void make_library(const fs::path& media, int n)
{
    struct Seed { const char* name; int weight; } seeds[] = {
        {"mp3_id3v23.mp3", 12}, {"h264_aac.mp4", 4}, {"jpeg_640x480.jpg", 2},
        {"h264_aac.ts", 1}, {"h264_aac.mkv", 1}};
    std::string data[5];
    for (int i = 0; i < 5; ++i) data[i] = slurp(kFixtures / seeds[i].name);
    for (int i = 0; i < n; ++i) {
        int pick = i % 20, s = 0;
        while (pick >= seeds[s].weight) pick -= seeds[s++].weight;
        std::string ext = fs::path(seeds[s].name).extension();
        // Spreads the files over 10 x 4 = 40 folders; file 137 goes to a7/b1, as 13 % 4 is 1.
        fs::path dir = media / ("a" + std::to_string(i % 10)) / ("b" + std::to_string(i / 10 % 4));
        fs::create_directories(dir);
        std::ofstream(dir / ("file" + std::to_string(i) + ext), std::ios::binary) << data[s];
    }
}

// Linux gives this in kilobytes. It is the peak of the whole process and never falls, so a smaller
// run after a larger one still shows the larger one's peak.
long peak_rss_kb()
{
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

void BM_Scan(benchmark::State& state)
{
    const int files = (int)state.range(0);
    const int workers = (int)state.range(1);
    char tmpl[] = "/tmp/dms-scanbench-XXXXXX";
    fs::path root = mkdtemp(tmpl);
    make_library(root / "media", files);
    fs::create_directories(root / "db");
    // The probe handle and the worker count are set before the database is opened and scanned.
    dms_set_probe_handle(probe_service());
    dms_scan_set_workers(workers);
    DmsOpenSettings settings;
    memset(&settings, 0, sizeof settings);
    snprintf(settings.metaDbDir, sizeof settings.metaDbDir, "%s", (root / "db").c_str());
    snprintf(settings.mediaDir, sizeof settings.mediaDir, "%s", (root / "media").c_str());
    snprintf(settings.metaInfoDir, sizeof settings.metaInfoDir, "%s", (root / "meta").c_str());
    settings.sql_cds_tree = 1;
    // Ten above the number of generated files, so the limit does not cut the scan short.
    settings.max_media_files = files + 10;
    double seconds = 0;
    scan_walk_stats stats{};
    uint64_t db_bytes = 0;
    for (auto _ : state) {
        virdir_context* ctx = init_database("http://127.0.0.1:4321/cds", &settings);
        while (VDlna_Dms_GetScanState() != SCAN_STATE_READY) usleep(1000);
        // The clock covers the rescan alone. Opening the database, waiting for it and closing it
        // stay outside, and SetIterationTime passes the figure on because the benchmark is
        // registered with manual time.
        auto t0 = std::chrono::steady_clock::now();
        rescan_dummy_dbase(&settings, ctx, settings.mediaDir, 1);
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.SetIterationTime(seconds);
        dms_scan_last_stats(&stats);
        finish_database(ctx);
        db_bytes = 0;
        // In SQLite's WAL mode, pages not yet written back live in the -wal file, so its size is
        // added if it still exists after the close.
        for (const char* f : {"metadb.sl3db", "metadb.sl3db-wal"})
            if (fs::exists(root / "db" / f)) db_bytes += fs::file_size(root / "db" / f);
    }
    // Microseconds to milliseconds, then per added item; with no items the result is 0 and the
    // ratio below is 0 as well.
    double probe_ms = stats.items_added ? stats.probe_us / 1000.0 / stats.items_added : 0;
    state.counters["files"] = files;
    state.counters["items"] = stats.items_added;
    state.counters["files_per_s"] = files / seconds;
    state.counters["probe_ms_per_file"] = probe_ms;
    // Below 1 means that probes overlapped. A scan of 10,000 files in 5 s with 2 ms per probe
    // gives 5000 / 20000 = 0.25.
    state.counters["scan_over_probe_x_files"] = probe_ms > 0 ? seconds * 1000.0 / (probe_ms * files) : 0;
    state.counters["peak_rss_MB"] = peak_rss_kb() / 1024.0;
    state.counters["db_MB"] = db_bytes / 1048576.0;
    fs::remove_all(root);
    // Goes back to the default pool, so this run's worker count does not outlive it.
    dms_scan_set_workers(0);
}

}  // namespace

// Arguments: files, probe workers (0 = the default pool, 1 = probe on the walk).
BENCHMARK(BM_Scan)->Args({1000, 0})->Args({1000, 1})->Args({10000, 0})
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
