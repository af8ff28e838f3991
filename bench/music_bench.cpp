// Music groups and thumbnails: a library of 10,000 tagged MP3s (2,000
// artists, 500 albums, 40 genres; one album of 500 songs) scanned with and
// without the grouping, the grouping alone, Browse of the 500-member album
// against 500 items of a plain container, the time of one video thumbnail,
// and the scan of 1,000 videos with thumbnails on and off.
#include <benchmark/benchmark.h>

#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <sqlite3.h>

#include "CDS.h"
#include "bench_probe.h"
#include "dirdbase.h"
#include "dirdbase_scan.h"
#include "dlna_stream.h"
#include "vdlna_dms.h"

namespace fs = std::filesystem;

namespace {

// Generates a tagged music library once, then runs it through the real scan, grouping and browse
// code. The scan and grouping benchmarks follow one path: settings_for, open_db,
// rescan_dummy_dbase, reading the group counts, finish_database. The browse benchmark instead
// starts a ContentDirectory over the same folder and keeps it for the rest of the program, with a
// trace on its SQLite connections to count statements. The video benchmarks work in temporary
// folders of their own.
const fs::path kFixtures = fs::path(__FILE__).parent_path() / ".." / "tests" / "fixtures";
constexpr int kSongs = 10000;

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// ID3v2.4 sizes hold 7 bits in each byte, high byte first, with the top bit clear. 300 = 2 * 128 +
// 44 becomes 00 00 02 2C. Four bytes hold sizes below 2^28.
std::string syncsafe(size_t n) {
    std::string s(4, '\0');
    for (int i = 3; i >= 0; --i, n >>= 7) s[i] = (char)(n & 0x7F);
    return s;
}

// A text frame is the four-letter id, the size, two flag bytes and the body. The leading byte 3
// marks the text as UTF-8 and counts in the size, so "Song 7" gives a size of 7.
std::string frame(const char* id, const std::string& text) {
    std::string body = "\x03" + text;
    return std::string(id) + syncsafe(body.size()) + std::string(2, '\0') + body;
}

// A few kilobytes of the fixture's MP3 frames under a new ID3v2.4 tag.
std::string song(const std::string& audio, int i) {
    // The first 500 songs share one album, and the other 9,500 spread over i % 499, so there are
    // 500 titles in all. Song 500 falls in "Album 1".
    std::string album = i < 500 ? "Big Album" : "Album " + std::to_string(i % 499);
    std::string frames = frame("TIT2", "Song " + std::to_string(i)) +
                         frame("TPE1", "Artist " + std::to_string(i % 2000)) + frame("TALB", album) +
                         frame("TCON", "Genre " + std::to_string(i % 40));
    // The explicit length 6 keeps the zero bytes of the header, where a plain C string would stop.
    // The size that follows covers the frames but not the 10-byte header.
    return std::string("ID3\x04\x00\x00", 6) + syncsafe(frames.size()) + frames + audio;
}

// A temporary folder with an empty "db" inside, deleted with its contents by the destructor unless
// the environment variable KEEP is set.
struct Dir {
    fs::path root;
    explicit Dir(const char* name) {
        std::string t = std::string("/tmp/") + name + "-XXXXXX";
        // mkdtemp writes the final name into t, so it needs the string's own buffer.
        root = mkdtemp(t.data());
        fs::create_directories(root / "db");
    }
    ~Dir() { if (!getenv("KEEP")) fs::remove_all(root); }
};

const fs::path& music_library() {
    static Dir dir("dms-musicbench");
    static bool made = [] {
        std::string src = slurp(kFixtures / "mp3_id3v24.mp3");
        // The reverse of syncsafe, plus the 10-byte header: size bytes 00 00 02 2C give 300, so
        // the audio starts at 310. The old tag has to go because song() puts its own in front.
        size_t tag = 10 + (((size_t)(src[6] & 0x7F) << 21) | ((size_t)(src[7] & 0x7F) << 14) |
                           ((size_t)(src[8] & 0x7F) << 7) | (size_t)(src[9] & 0x7F));
        std::string audio = src.substr(tag, 4096);
        for (int i = 0; i < kSongs; ++i) {
            // The songs of an album lie in a folder of their own, as in a real library.
            fs::path d = dir.root / "media" / (i < 500 ? std::string("big") : "d" + std::to_string(i % 20));
            // Songs from 500 up are spread over 20 folders of 475 each.
            fs::create_directories(d);
            std::ofstream(d / ("s" + std::to_string(i) + ".mp3"), std::ios::binary) << song(audio, i);
        }
        return true;
    }();
    (void)made;
    return dir.root;
}

DmsOpenSettings settings_for(const fs::path& root, bool groups) {
    DmsOpenSettings s;
    // Options not set below stay zero or empty.
    memset(&s, 0, sizeof s);
    snprintf(s.metaDbDir, sizeof s.metaDbDir, "%s", (root / "db").c_str());
    snprintf(s.mediaDir, sizeof s.mediaDir, "%s", (root / "media").c_str());
    snprintf(s.metaInfoDir, sizeof s.metaInfoDir, "%s", (root / "meta").c_str());
    s.sql_cds_tree = 1;
    s.mediaClassification = groups ? 1 : 0;
    // Above the 10,000 songs, so this limit does not cut the library short.
    s.max_media_files = 20000;
    return s;
}

// The probe handle is set before the database starts, and the call returns only when the scan
// state is ready, so the caller's rescan begins from a settled state. Pass the result to
// finish_database when done.
virdir_context* open_db(DmsOpenSettings* s) {
    dms_set_probe_handle(probe_service());
    virdir_context* ctx = init_database("http://127.0.0.1:4321/cds", s);
    while (VDlna_Dms_GetScanState() != SCAN_STATE_READY) usleep(1000);
    return ctx;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The whole scan of the library, with the grouping (1) or without (0).
void BM_MusicScan(benchmark::State& state) {
    const fs::path& root = music_library();
    DmsOpenSettings s = settings_for(root, state.range(0) != 0);
    for (auto _ : state) {
        virdir_context* ctx = open_db(&s);
        rescan_dummy_dbase(&s, ctx, s.mediaDir, 1);
        // The scan thread's own measure: a waiting request returns up to a
        // second after the scan ended.
        dms_scan_progress p;
        dms_scan_get_progress(&p);
        state.SetIterationTime(p.elapsed_ms / 1000.0);
        // Read before finish_database ends the use of ctx. A missing container counts as 0 groups.
        cds_object* artists = get_container(ctx->DirRoot, ARTIST_CONTAINER_ID);
        state.counters["artist_groups"] = artists ? artists->container.child_container_count : 0;
        finish_database(ctx);
    }
    state.counters["songs"] = kSongs;
}
BENCHMARK(BM_MusicScan)->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The post-scan grouping alone: 2,540 groups of 10,000 songs.
void BM_MusicGrouping(benchmark::State& state) {
    const fs::path& root = music_library();
    // Scanning with the grouping off leaves that work for the timed call below.
    DmsOpenSettings s = settings_for(root, false);
    for (auto _ : state) {
        virdir_context* ctx = open_db(&s);
        rescan_dummy_dbase(&s, ctx, s.mediaDir, 1);
        // The settings had it off, so the global switch is turned on just for the direct call and
        // reset before the database is finished.
        enable_mediaClassification = 1;
        uint8_t done = 0;
        auto t0 = std::chrono::steady_clock::now();
        populateMusicSubContainer(ctx, &done);
        state.SetIterationTime(seconds_since(t0));
        uint32_t groups = 0;
        // Adds 40 genres, 2,000 artists and 500 albums when the grouping is complete.
        for (uint32_t c : {GENRE_CONTAINER_ID, ARTIST_CONTAINER_ID, ALBUM_CONTAINER_ID})
            groups += get_container(ctx->DirRoot, c)->container.child_container_count;
        state.counters["groups"] = groups;
        enable_mediaClassification = 0;
        finish_database(ctx);
    }
}
BENCHMARK(BM_MusicGrouping)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// Statements stepped on any connection while counting (readers included).
std::atomic<long> g_statements{0};
// Atomic, like the counter, because the trace callback runs on whichever thread steps a statement.
std::atomic<bool> g_counting{false};
int count_statement(unsigned, void*, void*, void*) {
    if (g_counting) g_statements++;
    return 0;
}
// SQLite calls this for each connection it opens once it is registered, and SQLITE_OK lets the
// open go on.
int trace_connection(sqlite3* db, char**, const sqlite3_api_routines*) {
    sqlite3_trace_v2(db, SQLITE_TRACE_STMT, count_statement, nullptr);
    return SQLITE_OK;
}

struct Grouped {
    DmsOpenSettings s;
    uint32_t big_album = 0;
};

// A started ContentDirectory over the grouped library (kept for the program).
Grouped& grouped() {
    static Grouped g = [] {
        Grouped out;
        // Must come before cds_init, since connections that are already open do not get the trace.
        // The cast matches the generic function type SQLite asks for.
        sqlite3_auto_extension(reinterpret_cast<void (*)(void)>(trace_connection));
        out.s = settings_for(music_library(), true);
        dms_set_probe_handle(probe_service());
        cds_init("http://127.0.0.1:4321/cds", &out.s);
        while (VDlna_Dms_GetScanState() != SCAN_STATE_READY) usleep(1000);
        virdir_context* ctx = get_pdirdbase();
        rescan_dummy_dbase(&out.s, ctx, out.s.mediaDir, 1);
        // Walks the album groups for the big one; its id stays 0 if there is none.
        for (cds_object* c = get_container(ctx->DirRoot, ALBUM_CONTAINER_ID)->first_child; c; c = c->next_sibling)
            if (strcmp(c->title, "Big Album") == 0) out.big_album = c->id;
        return out;
    }();
    return g;
}

// Browse of 500 items in pages of 200: the 500-member album group (1) or
// the first 500 items of All Music (0).
void BM_Browse500(benchmark::State& state) {
    Grouped& g = grouped();
    uint32_t id = state.range(0) ? g.big_album : ALL_MUSIC_CONTAINER_ID;
    uint32_t items = 0;
    // Reset here because the library may call this function several times while it settles the
    // number of iterations.
    g_statements = 0;
    g_counting = true;
    for (auto _ : state) {
        // Makes three requests, at 0, 200 and 400, for 200, 200 and 100 items. One iteration is
        // all three, so statements_per_browse is their sum.
        for (uint32_t start = 0; start < 500; start += 200) {
            CDS_RESULT r = {};
            // The caller supplies the result buffer and frees it after each page.
            r.Result = buffer_new();
            CDS_REQUEST req = {id, "BrowseDirectChildren", "*", start, std::min(200u, 500 - start), ""};
            cds_browse(&req, 1, &r);
            items += r.NumberReturned;
            buffer_free(r.Result);
        }
    }
    g_counting = false;
    state.SetItemsProcessed(items);
    state.counters["statements_per_browse"] = state.iterations() ? (double)g_statements / state.iterations() : 0;
    state.counters["items_per_browse"] = state.iterations() ? items / state.iterations() : 0;
}
BENCHMARK(BM_Browse500)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// One thumbnail from each video fixture.
void BM_Thumbnail(benchmark::State& state) {
    static const char* videos[] = {"h264_aac.mp4", "h264_aac.ts", "h264_aac.mkv", "mpeg4_mp3.avi",
                                   "wmv2_wma.wmv", "mpeg2_mp2.mpg"};
    const char* v = videos[state.range(0)];
    Dir dir("dms-thumbbench");
    std::string out = (dir.root / "t.jpg").string();
    psi_info psi{};
    for (auto _ : state) {
        // The earlier picture is removed so that each pass has to write a new one.
        unlink(out.c_str());
        Dlna_get_framebuffer(out.c_str(), (kFixtures / v).c_str(), &psi);
    }
    state.SetLabel(v);
}
// The range must match the six entries of the videos array.
BENCHMARK(BM_Thumbnail)->DenseRange(0, 5)->Unit(benchmark::kMillisecond);

// Scan of 1,000 videos with thumbnails on (1) or off (0).
void BM_VideoScan(benchmark::State& state) {
    Dir dir("dms-videobench");
    std::string data = slurp(kFixtures / "h264_aac.mp4");
    for (int i = 0; i < 1000; ++i) {
        fs::path d = dir.root / "media" / ("d" + std::to_string(i % 10));
        fs::create_directories(d);
        std::ofstream(d / ("v" + std::to_string(i) + ".mp4"), std::ios::binary) << data;
    }
    fs::create_directories(dir.root / "art");
    DmsOpenSettings s = settings_for(dir.root, false);
    s.enableThumbnailGen = state.range(0) ? 1 : 0;
    for (auto _ : state) {
        albumart_path = strdup((dir.root / "art").c_str());  // released by finish_database
        virdir_context* ctx = open_db(&s);
        auto t0 = std::chrono::steady_clock::now();
        rescan_dummy_dbase(&s, ctx, s.mediaDir, 1);
        state.SetIterationTime(seconds_since(t0));
        finish_database(ctx);
        // Empties the database folder so that a further pass starts without stored rows. The
        // thumbnails in "art" stay, to be counted after the loop.
        fs::remove_all(dir.root / "db");
        fs::create_directories(dir.root / "db");
    }
    size_t thumbs = 0;
    for (auto& e : fs::directory_iterator(dir.root / "art")) thumbs += e.is_regular_file();
    state.counters["thumbnails"] = thumbs;
}
BENCHMARK(BM_VideoScan)->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
