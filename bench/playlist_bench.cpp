// Playlists: a rescan of a music library holding 500 playlists of 200
// entries each (relative, "../", absolute, drive-letter, remote and missing
// entries) against the same rescan without them, so the playlist step
// (reading and publishing) is the difference; and the building of one body
// of 10,000 entries from the stored rows.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <string.h>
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
#include "metadb.h"
#include "vdlna_dms.h"

namespace fs = std::filesystem;

namespace {

// Finds the cost of playlists by scanning one tree twice, with supportPlaylist off and then on,
// and taking the difference. make_library writes the tracks and then the lists, whose entries come
// from a fixed pattern, so each run sees the same mix. scan_once covers the whole life of one
// database and times only the rescan. The body benchmark needs no scan: it inserts its rows by SQL
// and times only the building of the text.
const fs::path kFixtures = fs::path(__FILE__).parent_path() / ".." / "tests" / "fixtures";
constexpr int kTracks = 400;

std::string slurp(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The path below the media folder: track 23 is "a3/t23.mp3".
std::string track(int i) { return "a" + std::to_string(i % 20) + "/t" + std::to_string(i) + ".mp3"; }

// One entry of playlist p (in folder a<p%20>/lists), cycling over the kinds.
std::string entry(const fs::path& media, int p, int e)
{
    // Each list starts 7 tracks after the one before and wraps at 400: playlist 2, entry 5 is
    // track 19.
    int t = (p * 7 + e) % kTracks;
    // Of ten entries in a row, four are special and six use "../", so a list of 200 has 120
    // relative entries and 20 of each other kind.
    switch (e % 10) {
    case 0: return (media / track(t)).string();                 // absolute
    case 1: return "C:\\Music\\" + track(t);                     // drive letter: stored-path search
    case 2: return "http://radio.example/" + std::to_string(e);  // remote
    // No file of this name is written, so the entry cannot be resolved.
    case 3: return "missing" + std::to_string(e) + ".mp3";
    // The list lies in a<n>/lists, so two steps up reach the media folder where track paths begin.
    default: return "../../" + track(t);                          // relative with "../"
    }
}

void make_library(const fs::path& media, int playlists, int entries)
{
    const std::string mp3 = slurp(kFixtures / "mp3_id3v23.mp3");
    for (int i = 0; i < kTracks; ++i) {
        // The track path contains its folder, which must exist before the file can be opened.
        fs::create_directories((media / track(i)).parent_path());
        std::ofstream(media / track(i), std::ios::binary) << mp3;
    }
    for (int p = 0; p < playlists; ++p) {
        fs::path dir = media / ("a" + std::to_string(p % 20)) / "lists";
        fs::create_directories(dir);
        // The remainder of p / 3 picks the format: 0 is a plain .m3u, 1 an .m3u with #EXTINF lines
        // and 2 a .pls. 500 lists give 167, 167 and 166 of them.
        std::ofstream out(dir / ("list" + std::to_string(p) + (p % 3 == 2 ? ".pls" : ".m3u")), std::ios::binary);
        if (p % 3 == 2) out << "[playlist]\n";
        else if (p % 3 == 1) out << "#EXTM3U\n";
        for (int e = 0; e < entries; ++e) {
            std::string text = entry(media, p, e);
            if (p % 3 == 0) out << text << "\n";
            else if (p % 3 == 1) out << "#EXTINF:" << e << ",Track " << e << "\n" << text << "\n";
            else out << "File" << e + 1 << "=" << text << "\nTitle" << e + 1 << "=T\nLength" << e + 1 << "=" << e << "\n";
        }
        if (p % 3 == 2) out << "NumberOfEntries=" << entries << "\n";
    }
}

// One fresh start and first rescan; its time in seconds.
double scan_once(DmsOpenSettings* settings, uint32_t* published)
{
    virdir_context* ctx = init_database("http://127.0.0.1:4321/cds", settings);
    while (VDlna_Dms_GetScanState() != SCAN_STATE_READY) usleep(1000);
    // The clock starts after the database is ready, so opening it is not part of the result.
    auto t0 = std::chrono::steady_clock::now();
    rescan_dummy_dbase(settings, ctx, settings->mediaDir, 1);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // The count has to be read before finish_database. A missing container gives 0.
    cds_object* c = get_container(ctx->DirRoot, PLAYLIST_CONTAINER_ID);
    *published = c ? c->container.item_count : 0;
    finish_database(ctx);
    return s;
}

void BM_PlaylistStepOfScan(benchmark::State& state)
{
    const int playlists = (int)state.range(0), entries = (int)state.range(1);
    char tmpl[] = "/tmp/dms-playlistbench-XXXXXX";
    fs::path root = mkdtemp(tmpl);
    make_library(root / "media", playlists, entries);
    fs::create_directories(root / "db");
    dms_set_probe_handle(probe_service());
    DmsOpenSettings settings;
    memset(&settings, 0, sizeof settings);
    snprintf(settings.metaDbDir, sizeof settings.metaDbDir, "%s", (root / "db").c_str());
    snprintf(settings.mediaDir, sizeof settings.mediaDir, "%s", (root / "media").c_str());
    // The settings keep a pointer to this array, so it has to outlive both scans.
    char extensions[] = "mp3";
    settings.fileExtension = extensions;
    settings.sql_cds_tree = 1;
    // Slightly above the 400 tracks, so the limit leaves none of them out.
    settings.max_media_files = kTracks + 10;
    double with = 0, without = 0;
    uint32_t published = 0, none = 0;
    for (auto _ : state) {
        settings.supportPlaylist = 0;
        without = scan_once(&settings, &none);
        settings.supportPlaylist = 1;
        with = scan_once(&settings, &published);
        // Scans of 0.9 s with and 0.6 s without playlists report 300 ms. That covers the whole set
        // of lists, and any variation between the two scans is part of it.
        state.SetIterationTime(with - without);
    }
    state.counters["playlists"] = playlists;
    state.counters["published"] = published;
    state.counters["scan_without_ms"] = without * 1000;
    state.counters["scan_with_ms"] = with * 1000;
    state.counters["playlist_step_ms"] = (with - without) * 1000;
    fs::remove_all(root);
}

void BM_PlaylistBody(benchmark::State& state)
{
    const int entries = (int)state.range(0);
    char tmpl[] = "/tmp/dms-playlistbody-XXXXXX";
    fs::path root = mkdtemp(tmpl);
    sqlite3* db = metaDB_init((root / "metadb.sl3db").c_str(), nullptr);
    // The row's id 1 is what the items below name as playlist_id and what
    // metaDB_buildPlaylistContent is asked for.
    sqlite3_exec(db, "insert into playlist (id,fullpath,type,name,url,content) values (1,'/m/l.m3u','em3u','l',"
                     "'http://127.0.0.1:4321/cds/ContentDir/?id=10000','NULL')",
                 nullptr, nullptr, nullptr);
    // One transaction for all the rows; otherwise SQLite would commit after each insert, making
    // the setup far slower.
    sqlite3_exec(db, "begin", nullptr, nullptr, nullptr);
    for (int i = 0; i < entries; ++i) {
        // Item 5 becomes 't5.mp3' with a duration of 5 and a URL ending in 10006_t5.mp3. Durations
        // wrap at 600.
        std::string sql = "insert into playlist_item (fullpath,title,duration,playlist_id,url) values ('t" +
                          std::to_string(i) + ".mp3','Artist - Title number " + std::to_string(i) + "'," +
                          std::to_string(i % 600) + ",1,'http://127.0.0.1:4321/cds/ContentDir/" +
                          std::to_string(10001 + i) + "_t" + std::to_string(i) + ".mp3')";
        sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    }
    sqlite3_exec(db, "commit", nullptr, nullptr, nullptr);
    int length = 0;
    for (auto _ : state) {
        // Each call returns a new block that the caller frees. The length of the last body is what
        // body_KB reports.
        char* body = metaDB_buildPlaylistContent(db, 1, "em3", &length);
        benchmark::DoNotOptimize(body);
        free(body);
    }
    state.counters["entries"] = entries;
    state.counters["body_KB"] = length / 1024.0;
    // Closes the database before its folder is deleted.
    metaDB_term(db);
    fs::remove_all(root);
}

}  // namespace

// Arguments: playlists, entries per playlist.
BENCHMARK(BM_PlaylistStepOfScan)->Args({500, 200})->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlaylistBody)->Arg(10000)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
