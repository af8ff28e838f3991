// Probe time per fixture type through the streaming service: a probe session
// (open, read the stream information, close) without the media-information
// cache, and the same with the cache warm; and a picture's header record.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "bench_stream.h"
#include "dlna_stream.h"

namespace {

using benchstream::service;

// The two probe benchmarks use state.range(0) as an index into this list, and their registrations
// take the upper bound from its size, so a name added here gets its own run in both.
const char* const kFixtures[] = {
    "mp3_id3v23.mp3", "h264_aac.ts", "h264_aac.m2ts", "mpeg2_mp2.mpg", "h264_aac.mp4",
    "wmv2_wma.wmv",   "wav_s16le.wav", "lpcm_s16be.pcm", "aac_adts.aac", "h264_aac.mkv",
    "jpeg_640x480.jpg", "png_320x240.png", "truncated.mp4", "text.mp4",
};

// The fixtures beside this source: <repo>/tests/fixtures.
std::string fixture(const char* name)
{
    // The directory comes from the path the compiler was given for this source. If that path was
    // relative, the fixtures are found only from the matching working directory.
    std::string here = __FILE__;
    return here.substr(0, here.rfind('/')) + "/../tests/fixtures/" + name;
}

void probe_once(benchmark::State& state, const std::string& src)
{
    SessionOpenSettings o{};
    o.streamSource = src.c_str();
    o.psiProbe = 1;
    DlnaSessionHandle s = DlnaSessionOpen(service(), &o);
    if (!s) {
        // SkipWithError only records the failure, and the return leaves this helper, not the
        // benchmark that called it.
        state.SkipWithError("open failed");
        return;
    }
    psi_info psi{};
    DlnaSessionAcquirePsiInfo(s, &psi);
    benchmark::DoNotOptimize(psi);
    DlnaSessionClose(s);
}

std::string source(const std::string& path, const std::string& infoDir)
{
    // Zeroed first, so a path that stat cannot read gives ByteRangeEnd=0 and not a random number.
    struct stat st{};
    stat(path.c_str(), &st);
    std::string s = "/File=" + path + ";";
    if (!infoDir.empty()) s += "MediaInfoDir=" + infoDir + ";";
    return s + "ByteRangeBegin=0;ByteRangeEnd=" + std::to_string(st.st_size) +
           ";EncEnabled=No;PlaySpeed=1;\r\n";
}

void BM_Probe(benchmark::State& state)
{
    const char* name = kFixtures[state.range(0)];
    state.SetLabel(name);
    // Drops a value inherited from the shell, for the rest of the process. Together with the empty
    // directory passed to source(), which leaves MediaInfoDir out, this keeps the run uncached.
    unsetenv("metaInfoDir");
    std::string src = source(fixture(name), "");
    for (auto _ : state) probe_once(state, src);
}

void BM_ProbeCached(benchmark::State& state)
{
    const char* name = kFixtures[state.range(0)];
    state.SetLabel(name);
    // Must be a writable array, as mkdtemp replaces the X characters in place.
    char dir[] = "/tmp/dms-probe-bench-XXXXXX";
    if (!mkdtemp(dir)) {
        state.SkipWithError("no temp dir");
        return;
    }
    std::string src = source(fixture(name), dir);
    probe_once(state, src);  // fills the cache
    for (auto _ : state) probe_once(state, src);
    std::string rm = std::string("rm -rf ") + dir;
    if (system(rm.c_str()) != 0) state.SkipWithError("cleanup failed");
}

void BM_PictureHeader(benchmark::State& state)
{
    const char* const pics[] = {"jpeg_640x480.jpg", "jpeg_5000x2400.jpg", "png_320x240.png",
                                "gif_160x120.gif"};
    const char* name = pics[state.range(0)];
    state.SetLabel(name);
    std::string path = fixture(name);
    for (auto _ : state) {
        psi_info psi{};
        benchmark::DoNotOptimize(DlnaSessionBuildInvalidPsiInfo(nullptr, path.c_str(), &psi));
    }
}

}  // namespace

BENCHMARK(BM_Probe)->DenseRange(0, std::size(kFixtures) - 1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ProbeCached)->DenseRange(0, std::size(kFixtures) - 1)->Unit(benchmark::kMicrosecond);
// The 3 is the last index of the local pics array in BM_PictureHeader. Unlike the two ranges above
// it does not follow the array's size, so change both together.
BENCHMARK(BM_PictureHeader)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
