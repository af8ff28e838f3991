// Audio-only profiles: MP3 rate pairs, AAC told apart by ADTS framing in
// the file, AC-3 limits, WMA by transport, AMR; and the ADTS header reader.
#include <gtest/gtest.h>
#include <stdint.h>
#include <algorithm>
#include <memory>
#include <string>
#include <vector>
#include "dms_profiles.h"
#include "dms_test.h"
#include "profile_psi.h"

using proftest::make_psi;
using proftest::name_of;
using proftest::Stream;

namespace {

// The one bit rate fills both the average and the audio rate, the video fields stay 0 and there
// are two channels. Callers with other needs change the returned record.
Stream audio(uint32_t codec, uint32_t rate, uint32_t abit, uint32_t type = 1)
{
    return Stream{type, 0, codec, 0, 0, 0, 0, abit, abit, rate, 2};
}

// A minimal ID3v2.3 tag of total size bytes (header included), zero padded.
std::vector<uint8_t> id3_tag(uint32_t total)
{
    // ID3v2 stores the size without its 10 header bytes, in four bytes of 7 bits each. A total of
    // 600 gives 590 = 4 * 128 + 78, so the size bytes are 0, 0, 4, 78.
    uint32_t body = total - 10;
    std::vector<uint8_t> tag = {'I', 'D', '3', 3, 0, 0,
                                (uint8_t)((body >> 21) & 0x7F), (uint8_t)((body >> 14) & 0x7F),
                                (uint8_t)((body >> 7) & 0x7F), (uint8_t)(body & 0x7F)};
    tag.resize(total, 0);
    // Tag bytes that look like a sync word must not be taken for ADTS.
    tag[100] = 0xFF;
    // The two decoy bytes sit at fixed offsets, so total must be at least 102.
    tag[101] = 0xF9;
    return tag;
}

}  // namespace

TEST(AudioProfiles, RatePairsAndCodecs)
{
    // Several rows sit right at a limit: AC-3 passes at 640000 bit/s and fails at 640001, and
    // AMR-WB+ fails at 48001. The WMA rows differ in the transport number, which alone turns
    // WMABASE into no profile.
    struct Case {
        const char* what;
        Stream stream;
        const char* expected;
    } cases[] = {
        {"MP3 44.1k 128k", audio(2, 44100, 128000), "MP3"},
        {"MP3 22.05k 64k", audio(2, 22050, 64000), "MP3X"},
        {"MP3 off-table rate: lenient MP3", audio(2, 44100, 100000), "MP3"},
        {"AC-3 48k 640k", audio(7, 48000, 640000), "AC3"},
        {"AC-3 640001", audio(7, 48000, 640001), "(none)"},
        {"AC-3 24k bit/s", audio(7, 48000, 24000), "(none)"},
        {"AC-3 32k bit/s", audio(7, 32000, 32000), "AC3"},
        {"E-AC-3 is not AC-3", audio(8, 48000, 384000), "(none)"},
        {"AMR 8k 12.2k", audio(19, 8000, 12200), "AMR_3GPP"},
        {"AMR-WB+ 16k 24k", audio(19, 16000, 24000), "AMR_WBplus"},
        {"AMR-WB+ 48001 bit/s", audio(19, 16000, 48001), "(none)"},
        {"WMA in ASF", audio(14, 44100, 128000, 8), "WMABASE"},
        {"WMA full in ASF", audio(14, 44100, 320000, 8), "WMAFULL"},
        {"WMA pro in ASF", audio(15, 96000, 1500000, 8), "WMAPRO"},
        {"WMA outside ASF", audio(14, 44100, 128000, 10), "(none)"},
        {"PCM is not an audio-detector codec", audio(18, 44100, 1411200), "(none)"},
    };
    for (const Case& c : cases) {
        psi_info psi = make_psi(c.stream);
        // The path names no file, so each answer has to come from the record alone.
        EXPECT_EQ(name_of(get_profile_audio(&psi, "/nonexistent")), c.expected) << c.what;
    }
    psi_info wma = make_psi(audio(14, 44100, 0, 8));
    wma.numchan = 2;
    // The audio rate is 0 here and only the average is known. The detector is expected to write
    // 192000 into abitrate of the caller's record, so a call can change its input.
    wma.avgBitrate = 192000;
    EXPECT_EQ(name_of(get_profile_audio(&wma, "/nonexistent")), "WMABASE");
    EXPECT_EQ(wma.abitrate, 192000u) << "WMA takes the stream's average rate";
}

// AAC names by object type and channel count; an MP4 file is never ADTS.
TEST(AudioProfiles, AacByChannelsAndObjectType)
{
    // The sample rate is fixed at 48000, so rows differ by transport, channels, bit rate, object
    // type and codec. Object type 0 means the probe did not read one.
    auto aac = [](uint32_t type, uint32_t channels, uint32_t abit = 128000, uint8_t object = 0,
                  uint32_t codec = 3) {
        Stream s = audio(codec, 48000, abit, type);
        s.numchan = channels;
        s.audioProfile = object;
        return s;
    };
    // Every row passes this real ADTS file, even the M4A ones. The two 5.1 rows thus show that
    // transport 10 gives the ISO name without regard to the framing in the file, while transport 1
    // gives the ADTS name.
    const std::string adts = dmstest::fixture("aac_adts.aac");
    struct Case {
        const char* what;
        Stream stream;
        const char* expected;
        const char* mime;
    } cases[] = {
        {"stereo M4A", aac(10, 2), "AAC_ISO_320", "audio/mp4"},
        {"5.1 M4A", aac(10, 6, 384000), "AAC_MULT5_ISO", "audio/mp4"},
        {"5.1 ADTS", aac(1, 6, 384000), "AAC_MULT5_ADTS", "audio/vnd.dlna.adts"},
        {"7.1 M4A", aac(10, 8, 512000), "(none)", nullptr},
        {"stereo over 320k meets MULT5", aac(10, 2, 320001), "AAC_MULT5_ISO", "audio/mp4"},
        {"5.1 over 1440k", aac(10, 6, 1440001), "(none)", nullptr},
        {"HE-AAC M4A", aac(10, 2, 64000, PSI_AAC_HE, 5), "(none)", nullptr},
        {"LTP M4A", aac(10, 2, 128000, PSI_AAC_LTP), "(none)", nullptr},
        {"LC stated by the probe", aac(1, 2, 128000, PSI_AAC_LC), "AAC_ADTS_320",
         "audio/vnd.dlna.adts"},
    };
    for (const Case& c : cases) {
        psi_info psi = make_psi(c.stream);
        const dlna_profile* p = get_profile_audio(&psi, adts.c_str());
        EXPECT_EQ(name_of(p), c.expected) << c.what;
        // The rows without a profile carry a null mime. Testing p as well keeps a wrong null
        // answer, already reported by the non-fatal check above, from being dereferenced.
        if (p && c.mime) {
            EXPECT_STREQ(p->mime, c.mime) << c.what;
        }
    }
}

TEST(AdtsReader, HeadersAndBounds)
{
    // Found and packed are separate because 0 is a valid packed value. In the first row 0x50 holds
    // profile bits 01 and rate index 4, packed as 0x14. In the MPEG-2 row 0xF9 has the MPEG-2 bit
    // set, adding 0x40, and 0x0C holds profile 0 and rate index 3, giving 0x43.
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        int found;
        int packed;
    } cases[] = {
        {"MPEG-4 LC 44.1k", {0xFF, 0xF1, 0x50, 0x80, 0, 0}, 1, 0x14},
        {"packs to zero, still ADTS", {0xFF, 0xF1, 0x00, 0x00, 0, 0}, 1, 0x00},
        {"MPEG-2 main", {0x00, 0xFF, 0xF9, 0x0C, 0x80}, 1, 0x43},
        {"layer bits set: MP3, not ADTS", {0xFF, 0xFB, 0x90, 0x64}, 0, 0},
        {"sync at the last two bytes", {0x00, 0x00, 0xFF, 0xF1}, 0, 0},
        {"one byte", {0xFF}, 0, 0},
        {"empty", {}, 0, 0},
    };
    for (const Case& c : cases) {
        // An exact-size heap copy, so that a read past the end trips the sanitizer.
        std::unique_ptr<uint8_t[]> copy(new uint8_t[c.bytes.size() + (c.bytes.empty() ? 1 : 0)]);
        std::copy(c.bytes.begin(), c.bytes.end(), copy.get());
        // Starting from 0xEE shows that the reader really stores the 0 of the second row instead
        // of leaving the variable alone.
        uint8_t packed = 0xEE;
        EXPECT_EQ(adts_info_from_bytes(copy.get(), c.bytes.size(), &packed), c.found) << c.what;
        if (c.found) {
            EXPECT_EQ(packed, c.packed) << c.what;
        }
    }
    // The sync search finds the pair at offset 2 although the header reader refuses the same
    // bytes, since the fields after the sync word are cut off. With length 3 only half of the pair
    // is in range, so the answer is -1.
    const uint8_t tail[] = {0x00, 0x00, 0xFF, 0xF1};
    EXPECT_EQ(next_syncword_pos(tail, sizeof tail), 2);
    EXPECT_EQ(next_syncword_pos(tail, 3), -1);
}

TEST(AdtsReader, FilesDecideAdtsOrIso)
{
    dmstest::TempDir dir;
    // This header packs to 0, so a detector that took 0 for "no ADTS" would name zero.aac wrongly.
    std::vector<uint8_t> zero_packed = {0xFF, 0xF1, 0x00, 0x00, 0x01, 0x7F, 0xFC};
    std::vector<uint8_t> after_id3 = id3_tag(600);
    // The real header starts at offset 600, just past the tag. Reaching it takes the size in the
    // tag header; a plain scan would stop at the decoy at offset 100.
    after_id3.insert(after_id3.end(), {0xFF, 0xF1, 0x50, 0x80, 0x01, 0x7F, 0xFC});
    std::vector<uint8_t> id3_only = id3_tag(600);
    // Only zeros follow the tag, so the decoy inside it is the sole sync word and the file must
    // not count as ADTS.
    id3_only.resize(1200, 0x00);
    std::vector<uint8_t> m4a = {0, 0, 0, 0x20, 'f', 't', 'y', 'p', 'M', '4', 'A', ' '};
    m4a.resize(700, 0);
    // moov last: the sample data right after the ftyp box holds a sync word.
    std::vector<uint8_t> m4a_sync = m4a;
    const uint8_t sync[] = {0xFF, 0xF1, 0x50, 0x80, 0x01, 0x7F, 0xFC};
    // The ftyp box is 0x20 = 32 bytes long, so offset 40 lies beyond it.
    std::copy(std::begin(sync), std::end(sync), m4a_sync.begin() + 40);
    struct {
        const char* name;
        uint32_t type;
        std::vector<uint8_t> bytes;
        const char* expected;
    } files[] = {
        {"zero.aac", 1, zero_packed, "AAC_ADTS_320"},
        {"tagged.aac", 1, after_id3, "AAC_ADTS_320"},
        {"tag-only.aac", 1, id3_only, "AAC_ISO_320"},
        {"song.m4a", 10, m4a, "AAC_ISO_320"},
        {"sync-early.m4a", 10, m4a_sync, "AAC_ISO_320"},
        {"adts-named.m4a", 10, zero_packed, "AAC_ISO_320"},
    };
    for (const auto& f : files) {
        ASSERT_TRUE(proftest::write_bytes(dir.file(f.name), f.bytes));
        psi_info psi = make_psi(audio(3, 44100, 128000, f.type));
        EXPECT_EQ(name_of(get_profile_audio(&psi, dir.file(f.name).c_str())), f.expected) << f.name;
    }
    // 0x14 belongs to the header after the tag. The decoy, followed by zeros, would pack to 0x40,
    // so this value proves which of the two was read.
    EXPECT_EQ(getAdtsInfo(dir.file("tagged.aac").c_str()), 0x14);
    // A missing file gives 0, the same as a header that packs to 0.
    EXPECT_EQ(getAdtsInfo(dir.file("missing.aac").c_str()), 0);

    psi_info psi = make_psi(audio(3, 48000, 64000));
    EXPECT_EQ(name_of(get_profile_audio(&psi, dmstest::fixture("aac_adts.aac").c_str())),
              "AAC_ADTS_320");
    psi = make_psi(audio(3, 48000, 64000, 10));
    EXPECT_EQ(name_of(get_profile_audio(&psi, dmstest::fixture("h264_aac.mp4").c_str())),
              "AAC_ISO_320");
}
