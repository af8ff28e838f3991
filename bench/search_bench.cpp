// Search latency on a scanned library in database mode with the folder tree
// mirrored: the class, title, class-and-title and artist criteria from the
// root with exact TotalMatches, one page of 100. DMS_SEARCH_LIB names a
// library folder to scan (e.g. a dmsbench library); without it 2,000 files
// made from the committed fixtures are scanned.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "CDS.h"
#include "bench_probe.h"
#include "dirdbase.h"
#include "dirdbase_scan.h"
#include "vdlna_dms.h"

namespace fs = std::filesystem;

namespace {

const fs::path kFixtures = fs::path(__FILE__).parent_path() / ".." / "tests" / "fixtures";

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Listing the MP3 three times among the five seeds gives 60% MP3, 20% MP4 and 20% JPEG through i %
// 5.
void make_library(const fs::path& media, int n) {
    const char* seeds[] = {"mp3_id3v23.mp3", "mp3_id3v23.mp3", "mp3_id3v23.mp3",
                           "h264_aac.mp4", "jpeg_640x480.jpg"};
    std::string data[5];
    for (int i = 0; i < 5; ++i) data[i] = slurp(kFixtures / seeds[i]);
    for (int i = 0; i < n; ++i) {
        int s = i % 5;
        fs::path dir = media / ("a" + std::to_string(i % 10)) / ("b" + std::to_string(i / 10 % 8));
        fs::create_directories(dir);
        // Every seventh file is a heron, 286 of 2,000, which is the word the title searches look
        // for. As 7 and 5 share no factor, these names are spread over all the seeds.
        std::string name = (i % 7 ? "file" : "heron") + std::to_string(i);
        std::ofstream(dir / (name + fs::path(seeds[s]).extension().string()), std::ios::binary)
            << data[s];
    }
}

struct Library {
    fs::path root;
    DmsOpenSettings settings{};
    bool ok = false;
};

// Built once, on the first call. A failed cds_init returns early with ok still false, and the
// searches are then skipped.
Library& library() {
    static Library lib = [] {
        Library l;
        char tmpl[] = "/tmp/dms-searchbench-XXXXXX";
        l.root = mkdtemp(tmpl);
        const char* given = getenv("DMS_SEARCH_LIB");
        // A given library is scanned where it lies, while the database and metadata go under the
        // temporary root. main() deletes that root, so a given folder must never become part of
        // it.
        fs::path media = given ? fs::path(given) : l.root / "media";
        if (!given) make_library(media, 2000);
        fs::create_directories(l.root / "db");
        dms_set_probe_handle(probe_service());
        DmsOpenSettings& s = l.settings;
        snprintf(s.metaDbDir, sizeof s.metaDbDir, "%s", (l.root / "db").c_str());
        snprintf(s.mediaDir, sizeof s.mediaDir, "%s", media.c_str());
        snprintf(s.metaInfoDir, sizeof s.metaInfoDir, "%s", (l.root / "meta").c_str());
        s.sql_cds_tree = 1;
        s.mapFolderStructure = 1;
        s.max_media_files = 200000;
        if (cds_init("http://255.255.255.255:4321/cds", &s) != 0) return l;
        // Waits at most about 5 s (500 x 10 ms) for the first scan before the rescan that the
        // searches rely on.
        for (int i = 0; i < 500 && VDlna_Dms_GetScanState() != SCAN_STATE_READY; i++)
            usleep(10000);
        rescan_dummy_dbase(&s, get_pdirdbase(), s.mediaDir, 1);
        l.ok = true;
        return l;
    }();
    return lib;
}

void search(benchmark::State& state, const char* criteria) {
    if (!library().ok) {
        state.SkipWithError("library not scanned");
        return;
    }
    uint32_t returned = 0, total = 0;
    for (auto _ : state) {
        CDS_RESULT r = {};
        // Each pass gets a new buffer and frees it, so results do not pile up; both steps are part
        // of the measured time.
        r.Result = buffer_new();
        // The page holds at most 100 entries, so returned stops at 100 while total may be far
        // higher.
        CDS_REQUEST req = {0, criteria, "*", 0, 100, ""};
        cds_search(&req, 1, &r);
        returned = r.NumberReturned;
        total = r.TotalMatches;
        buffer_free(r.Result);
    }
    // The values of the last pass. They show whether the timing belongs to a search that found
    // something.
    state.counters["returned"] = returned;
    state.counters["total"] = total;
}

BENCHMARK_CAPTURE(search, audio_class, R"(upnp:class derivedfrom "object.item.audioItem")")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(search, title_contains, R"(dc:title contains "heron")")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(search, audio_and_title,
                  R"(upnp:class derivedfrom "object.item.audioItem" and dc:title contains "heron")")
    ->Unit(benchmark::kMillisecond);
// An exact match on one artist; a total of 0 means the scanned library has no such artist, and the
// time is that of a search without a hit.
BENCHMARK_CAPTURE(search, artist_eq, R"(upnp:artist = "Artist 146")")
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // Called before the benchmarks so that the scan does not fall into the first one's measured
    // time.
    library();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The database is closed before its folder is deleted. The error_code form of remove_all
    // reports a failure without throwing.
    cds_finish();
    std::error_code ec;
    fs::remove_all(library().root, ec);
    return 0;
}
