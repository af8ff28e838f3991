// Picture, LPCM and WAV profiles: JPEG sizes through libjpeg on real files,
// PNG sizes from crafted headers, GIF, the per-file LPCM/WAV MIME records,
// and the certification-test switch.
#include <gtest/gtest.h>
#include <stdint.h>
#include <string>
#include <thread>
#include <vector>
#include "dms_profiles.h"
#include "dms_test.h"
#include "profile_psi.h"
#include "vdlna_dms.h"

using proftest::make_psi;
using proftest::name_of;

namespace {

// The settings this program's profiling sees: the library's calls resolve to
// this definition, so a test can switch certification-test mode.
DmsOpenSettings g_settings;

// A PNG signature, an IHDR chunk of the given size and zero fill to total.
std::vector<uint8_t> png_bytes(uint32_t width, uint32_t height, size_t total)
{
    // Signature, chunk length 13 and chunk type take 16 bytes, so the width follows at offset 16
    // and the height at 20.
    std::vector<uint8_t> b = {137, 80, 78, 71, 13, 10, 26, 10, 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
    // PNG numbers are big-endian, so the high byte goes first: 70000 is written as 0x00, 0x01,
    // 0x11, 0x70.
    for (uint32_t v : {width, height})
        for (int shift = 24; shift >= 0; shift -= 8) b.push_back((uint8_t)(v >> shift));
    b.insert(b.end(), {8, 6, 0, 0, 0});
    // The size only ever grows. The header is already 29 bytes long, so a total of 24 still yields
    // 29 and a caller wanting less has to cut the result itself.
    if (b.size() < total) b.resize(total, 0);
    return b;
}

// Switches test mode on for a scope, and back off also when a failed ASSERT leaves the test early.
// The destructor sets 0 rather than the former value, so guards must not be nested.
class CttMode {
public:
    explicit CttMode(uint8_t on) { g_settings.CTT_TEST = on; }
    ~CttMode() { g_settings.CTT_TEST = 0; }
};

}  // namespace

// Returns the address of the one settings object, so a change made by CttMode is visible through
// pointers handed out before.
extern "C" DmsOpenSettings* getDmsOpenSettings(void) { return &g_settings; }

TEST(JpegProfiles, SizesFromRealFiles)
{
    // 640 x 480 is the largest picture here named JPEG_SM, and one more column makes it JPEG_MED.
    struct {
        const char* fixture;
        const char* expected;
        uint16_t width, height;
    } rows[] = {
        {"jpeg_640x480.jpg", "JPEG_SM", 640, 480},
        {"jpeg_641x480.jpg", "JPEG_MED", 641, 480},
        {"jpeg_160x120.jpg", "JPEG_TN", 160, 120},
        {"jpeg_5000x2400.jpg", "(none)", 5000, 2400},
    };
    for (const auto& r : rows) {
        psi_info psi = make_psi({17});
        EXPECT_EQ(name_of(get_dlna_profile(&psi, dmstest::fixture(r.fixture).c_str())), r.expected)
            << r.fixture;
        // The size is stored in the record even when no profile fits, as the 5000 x 2400 row
        // shows.
        EXPECT_EQ(psi.videoWidth, r.width) << r.fixture;
        EXPECT_EQ(psi.videoHeight, r.height) << r.fixture;
    }
    // From here to the end of the test the mode is on, and the picture refused in the loop above
    // is now accepted as JPEG_SM.
    CttMode ctt(1);
    psi_info psi = make_psi({17});
    EXPECT_EQ(name_of(get_profile_jpeg(&psi, dmstest::fixture("jpeg_5000x2400.jpg").c_str())),
              "JPEG_SM");
}

TEST(JpegProfiles, UnreadableFilesAreRefused)
{
    dmstest::TempDir dir;
    std::string whole = dmstest::read_file(dmstest::fixture("jpeg_640x480.jpg"));
    // Ensures that the 20 bytes kept below are a real truncation of the picture.
    ASSERT_GT(whole.size(), 100u);
    ASSERT_TRUE(dmstest::write_file(dir.file("cut.jpg"), whole.substr(0, 20)));
    ASSERT_TRUE(dmstest::write_file(dir.file("text.jpg"), "this is not a picture\n"));
    ASSERT_TRUE(dmstest::write_file(dir.file("empty.jpg"), ""));
    // The last name is never written, so it covers a file that cannot be opened.
    for (const char* name : {"cut.jpg", "text.jpg", "empty.jpg", "missing.jpg"}) {
        psi_info psi = make_psi({17});
        EXPECT_EQ(probe_jpeg(&psi, dir.file(name).c_str()), 0) << name;
        EXPECT_EQ(get_profile_jpeg(&psi, dir.file(name).c_str()), nullptr) << name;
    }
    CttMode ctt(1);
    psi_info psi = make_psi({17});
    EXPECT_EQ(get_profile_jpeg(&psi, dir.file("text.jpg").c_str()), nullptr)
        << "test mode still needs a readable picture";
}

TEST(PngProfiles, SizesFromTheHeader)
{
    dmstest::TempDir dir;
    std::vector<uint8_t> bad_sig = png_bytes(100, 100, 900);
    // Each of these two files has one wrong byte, in the signature here and in the chunk type
    // below, with a valid size after it. The refusal can therefore only come from that check.
    bad_sig[1] = 'X';
    std::vector<uint8_t> not_ihdr = png_bytes(100, 100, 900);
    not_ihdr[12] = 'J';
    std::vector<uint8_t> cut = png_bytes(10, 10, 24);
    // The height occupies bytes 20 to 23, so a length of 23 loses its last byte.
    cut.resize(23);  // one byte short of the height
    struct {
        const char* name;
        std::vector<uint8_t> bytes;
        const char* expected;
        // The record holds 16-bit sizes, and larger values must saturate at 65535. Plain
        // truncation would turn the width 0x100010 into 16, and wide32.png would pass as a 16 x 16
        // icon.
        uint16_t width, height;
    } rows[] = {
        {"icon.png", png_bytes(48, 48, 120), "PNG_SM_ICO", 48, 48},
        {"small.png", png_bytes(100, 100, 900), "PNG_LRG_ICO", 100, 100},
        {"big.png", png_bytes(4096, 2000, 2000), "PNG_LRG", 4096, 2000},
        {"huge.png", png_bytes(70000, 500, 2000), "(none)", 65535, 500},
        {"wide32.png", png_bytes(0x100010, 16, 64), "(none)", 65535, 16},
        {"header-only.png", png_bytes(10, 10, 24), "PNG_SM_ICO", 10, 10},
        {"cut.png", cut, "(none)", 0, 0},
        {"badsig.png", bad_sig, "(none)", 0, 0},
        {"notihdr.png", not_ihdr, "(none)", 0, 0},
    };
    for (const auto& r : rows) {
        ASSERT_TRUE(proftest::write_bytes(dir.file(r.name), r.bytes));
        psi_info psi = make_psi({16});
        EXPECT_EQ(name_of(get_dlna_profile(&psi, dir.file(r.name).c_str())), r.expected) << r.name;
        // Files refused for a bad or short header leave the size at 0, while a picture that is
        // merely too large has its size stored.
        EXPECT_EQ(psi.videoWidth, r.width) << r.name;
        EXPECT_EQ(psi.videoHeight, r.height) << r.name;
    }
    psi_info psi = make_psi({16});
    EXPECT_EQ(name_of(get_profile_png(&psi, dmstest::fixture("png_320x240.png").c_str())), "PNG_LRG");
    EXPECT_EQ(probe_png(&psi, dmstest::fixture("png_320x240.png").c_str()), 1);
    EXPECT_EQ(psi.videoWidth, 320);
}

TEST(GifProfiles, SizeFromTheScreenDescriptor)
{
    // Transport 0 leaves the choice to the .gif extension.
    psi_info psi = make_psi({0});
    const dlna_profile* gif = get_dlna_profile(&psi, dmstest::fixture("gif_160x120.gif").c_str());
    ASSERT_NE(gif, nullptr);
    EXPECT_STREQ(gif->profile_id, "GIF_LRG");
    EXPECT_STREQ(gif->mime, "image/gif");
    EXPECT_STREQ(gif->label, "picture");
    EXPECT_EQ(psi.videoWidth, 160);

    // GIF_LRG admits 1600 x 1200 at most.
    dmstest::TempDir dir;
    // GIF sizes are little-endian, so 1600 = 0x0640 is written as 0x40, 0x06. The result is the
    // 6-byte signature and the 7-byte screen descriptor.
    auto header = [](uint16_t w, uint16_t h) {
        return std::vector<uint8_t>{'G', 'I', 'F', '8', '9', 'a', (uint8_t)(w & 0xFF),
                                    (uint8_t)(w >> 8), (uint8_t)(h & 0xFF), (uint8_t)(h >> 8),
                                    0, 0, 0};
    };
    // limit.gif meets both limits exactly, and tall.gif breaks only the height, by one line.
    // short.gif ends after the first width byte.
    struct {
        const char* name;
        std::vector<uint8_t> bytes;
        const char* expected;
    } files[] = {
        {"limit.gif", header(1600, 1200), "GIF_LRG"},
        {"large.gif", header(2000, 1500), "(none)"},
        {"tall.gif", header(1200, 1201), "(none)"},
        {"short.gif", {'G', 'I', 'F', '8', '9', 'a', 0x10}, "(none)"},
        {"not-a-gif.gif", std::vector<uint8_t>(16, 0x20), "(none)"},
    };
    for (const auto& f : files) {
        ASSERT_TRUE(proftest::write_bytes(dir.file(f.name), f.bytes));
        // The record is rebuilt so that no size from the previous file remains in it.
        psi = make_psi({0});
        EXPECT_EQ(name_of(get_dlna_profile(&psi, dir.file(f.name).c_str())), f.expected) << f.name;
    }
}

TEST(LpcmProfiles, RateAndChannelsFromTheName)
{
    // No such files need to exist, as rate and channels come from the name. A name without a known
    // pattern, such as song.pcm, gets 44100 Hz and two channels.
    struct {
        const char* path;
        const char* label;
        const char* mime;
    } rows[] = {
        {"/media/B-LPCM-L-03.pcm", "mono", "audio/L16;rate=48000;channels=1"},
        {"/media/B-LPCM-1.pcm", "mono", "audio/L16;rate=44100;channels=1"},
        {"/media/B-LPCM-4.pcm", "2-ch", "audio/L16;rate=48000;channels=2"},
        {"/media/song.pcm", "2-ch", "audio/L16;rate=44100;channels=2"},
    };
    for (const auto& r : rows) {
        const dlna_profile* p = get_profile_lpcm(r.path);
        ASSERT_NE(p, nullptr) << r.path;
        EXPECT_STREQ(p->profile_id, "LPCM");
        EXPECT_STREQ(p->label, r.label) << r.path;
        EXPECT_STREQ(p->mime, r.mime) << r.path;
    }
}

TEST(WavProfiles, WavOrLpcmByMode)
{
    // This record is asked about twice, with test mode off and then on, so the mode alone makes
    // the difference.
    psi_info stereo = make_psi({13, 0, 18, 0, 0, 0, 0, 1536000, 1536000, 48000, 2});
    const dlna_profile* wav = get_profile_wave(&stereo);
    ASSERT_NE(wav, nullptr);
    EXPECT_STREQ(wav->profile_id, "");
    EXPECT_STREQ(wav->mime, "audio/wav");
    EXPECT_STREQ(wav->label, "2-ch");

    // A WAV container with a codec other than 18 gets no profile.
    psi_info not_pcm = make_psi({13, 0, 2, 0, 0, 0, 0, 128000, 128000, 44100, 2});
    EXPECT_EQ(get_profile_wave(&not_pcm), nullptr);

    CttMode ctt(1);
    const dlna_profile* lpcm = get_profile_wave(&stereo);
    ASSERT_NE(lpcm, nullptr);
    EXPECT_STREQ(lpcm->profile_id, "LPCM");
    EXPECT_STREQ(lpcm->mime, "audio/L16;rate=48000;channels=2");
    // The pointer from the first call is still held here. The LPCM answer must live in another
    // record, or this text would have changed under its holder.
    EXPECT_STREQ(wav->mime, "audio/wav") << "a record handed out earlier keeps its MIME";
}

// A record kept by an item never changes when a later file has other rates,
// and equal answers share one record (no growth per file).
TEST(WavProfiles, RecordsAreStablePerMime)
{
    // Test mode makes the MIME text carry rate and channels, so different streams need different
    // records. It is set before the threads start and stays until they are joined.
    CttMode ctt(1);
    psi_info a = make_psi({13, 0, 18, 0, 0, 0, 0, 0, 0, 44100, 2});
    psi_info b = make_psi({13, 0, 18, 0, 0, 0, 0, 0, 0, 8000, 1});
    const dlna_profile* first = get_profile_wave(&a);
    const dlna_profile* other = get_profile_wave(&b);
    ASSERT_NE(first, other);
    EXPECT_STREQ(first->mime, "audio/L16;rate=44100;channels=2");
    EXPECT_STREQ(other->mime, "audio/L16;rate=8000;channels=1");
    // Asking again after another stream was served must return the same pointer, not an equal
    // copy.
    EXPECT_EQ(get_profile_wave(&a), first);

    std::vector<std::thread> threads;
    // The vector has its full size before the threads start and each thread writes only its own
    // slot, so no lock is needed.
    std::vector<const dlna_profile*> seen(8);
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([t, &seen] {
            // Even threads ask for 22050 Hz and odd ones for 22051, so four threads compete for
            // each of two new records.
            psi_info p = make_psi({13, 0, 18, 0, 0, 0, 0, 0, 0, 22050u + (uint32_t)(t % 2), 2});
            for (int i = 0; i < 200; ++i) seen[t] = get_profile_wave(&p);
        });
    for (auto& th : threads) th.join();
    // Threads 2 to 7 are compared with thread 0 or 1 of the same parity. Two records made for one
    // MIME text in a race would show as different pointers.
    for (int t = 2; t < 8; ++t) EXPECT_EQ(seen[t], seen[t % 2]);
    EXPECT_STREQ(seen[1]->mime, "audio/L16;rate=22051;channels=2");
}
