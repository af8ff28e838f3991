// Video profile ladders: MPEG-2 transport/program/elementary streams, AVC,
// WMV and MPEG-4 Part 2, from hand-built stream information, plus the
// zero time-stamp probe on crafted transport-stream files.
#include <gtest/gtest.h>
#include <stdint.h>
#include <string>
#include <vector>
#include "dlna_stream.h"
#include "dms_profiles.h"
#include "dms_test.h"
#include "profile_psi.h"

using proftest::make_psi;
using proftest::name_of;
using proftest::Stream;
using proftest::with_profile;

namespace {

// One row of a ladder test. The stream is turned into a psi_info by make_psi, what is printed when
// the row fails, and expected is the profile name, with "(none)" for a stream that must get no
// name at all.
struct Case {
    const char* what;
    Stream stream;
    const char* expected;
};

// 192-byte packets (stamp + 188-byte packet), or 188-byte packets when
// stamp is empty; every payload is full of 0x47 bytes.
std::vector<uint8_t> ts_packets(int count, size_t packet, const std::vector<uint8_t>& second_stamp)
{
    std::vector<uint8_t> out;
    for (int i = 0; i < count; ++i) {
        // Only 192-byte packets get the four stamp bytes in front, so the 0x47 sync byte sits at
        // offset 4 of each packet instead of offset 0.
        if (packet == 192) {
            // Only the packet at index 1 takes the caller's stamp; the others stay zero. A probe
            // that looked at the first stamp alone would miss the difference.
            std::vector<uint8_t> stamp = i == 1 ? second_stamp : std::vector<uint8_t>{0, 0, 0, 0};
            out.insert(out.end(), stamp.begin(), stamp.end());
        }
        out.push_back(0x47);
        // Every third payload byte imitates a sync byte, so a bare search for 0x47 proves nothing.
        // In a 188-byte run, offset 4 holds 0x47 (k = 3) as if a stamp came before it, but 4 + 192
        // = 196 is byte 8 of the second packet, where k = 7 gives 0x11. Only the distance between
        // packets tells the two sizes apart.
        for (int k = 0; k < 187; ++k) out.push_back(k % 3 == 0 ? 0x47 : 0x11);
    }
    return out;
}

// Runs a table through a detector that needs nothing but the stream record. get_profile_mpeg2_ts
// also takes a file path, which is why its tests have loops of their own.
void expect_cases(const std::vector<Case>& cases, dlna_profile* (*detector)(psi_info*))
{
    for (const Case& c : cases) {
        // Built afresh for each row because a detector may write to the record: get_profile_avc
        // stores a derived video rate in vbitrate.
        psi_info psi = make_psi(c.stream);
        EXPECT_EQ(name_of(detector(&psi)), c.expected) << c.what;
    }
}

}  // namespace

// The answer is 1 only for 192-byte packets whose stamps are zero. 188-byte packets, real stamps,
// input too short for a packet and data without sync bytes all give 0, so 0 does not mean that
// real stamps were seen.
TEST(ZeroStampProbe, JudgesPacketSizeAtPacketBoundaries)
{
    struct Probe {
        const char* what;
        std::vector<uint8_t> bytes;
        // Expected return value. The 960 zero bytes of the last row are as long as five 192-byte
        // packets and have zeros where the stamps would be, so the missing sync byte alone must
        // turn the answer to 0.
        int zero;
    } probes[] = {
        {"zero stamps, 0x47 in every payload", ts_packets(5, 192, {0, 0, 0, 0}), 1},
        {"real stamp on the second packet", ts_packets(5, 192, {0x00, 0x12, 0x34, 0x56}), 0},
        {"188-byte packets", ts_packets(5, 188, {}), 0},
        {"two 192-byte packets only", ts_packets(2, 192, {0, 0, 0, 0}), 1},
        {"shorter than one packet", std::vector<uint8_t>(187, 0x47), 0},
        {"no sync byte", std::vector<uint8_t>(960, 0x00), 0},
    };
    for (const Probe& p : probes)
        EXPECT_EQ(isZeroTTSBytes(p.bytes.data(), p.bytes.size()), p.zero) << p.what;
}

// Ties the file probe to the name suffix. A stream without time stamps ends in _ISO, one with real
// stamps in _T, and one whose stamps are all zero has no suffix.
TEST(ZeroStampProbe, FilesAndTheTransportStreamSuffix)
{
    dmstest::TempDir dir;
    const std::string zero = dir.file("zero.ts"), stamped = dir.file("stamped.ts");
    ASSERT_TRUE(proftest::write_bytes(zero, ts_packets(5, 192, {0, 0, 0, 0})));
    ASSERT_TRUE(proftest::write_bytes(stamped, ts_packets(5, 192, {0x00, 0x12, 0x34, 0x56})));
    EXPECT_EQ(isFileZeroTTS(zero.c_str()), 1);
    EXPECT_EQ(isFileZeroTTS(stamped.c_str()), 0);
    // A file that cannot be opened counts as not zero-stamped, the same answer as for real stamps.
    // The Ladders test relies on this when a stamped stream with a nonexistent path still gets a
    // _T name.
    EXPECT_EQ(isFileZeroTTS(dir.file("missing.ts").c_str()), 0);

    // The values stand in this order: container type, video codec, audio codec, width, height,
    // frame rate, video rate, total rate, audio rate. The rows below change only the stamp flag.
    Stream eu{2, 2, 7, 720, 576, 25.0f, 3000000, 3500000, 384000};
    struct {
        std::string path;
        uint8_t tstamp;
        const char* expected;
    } rows[] = {{zero, 1, "MPEG_TS_SD_EU"},
                {stamped, 1, "MPEG_TS_SD_EU_T"},
                {dir.file("never-read.ts"), 0, "MPEG_TS_SD_EU_ISO"}};
    // The last path is never created. With tstamp at 0 the _ISO name must come out without any
    // help from the file.
    for (const auto& r : rows) {
        // The flag has to be set before make_psi, which builds the record from the stream as it is
        // at that moment.
        eu.tstamp = r.tstamp;
        psi_info psi = make_psi(eu);
        EXPECT_EQ(name_of(get_profile_mpeg2_ts(&psi, r.path.c_str())), r.expected) << r.path;
    }
}

// Rows in pairs stand on both sides of a limit, so a comparison that is off by one shows up. AC-3
// at 448000 keeps MPEG_TS_HD_NA and 448001 moves to the XAC3 name; AAC with video at 4000000 fits
// the low-level name and 4000001 fits none.
TEST(Mpeg2TransportStream, Ladders)
{
    // The total is always the video rate plus the audio rate, so a row states only what it is
    // about. The stamp flag is left at its default, which is why the names in the table end in
    // _ISO.
    auto ts = [](uint16_t w, uint16_t h, float fps, uint32_t acodec, uint32_t abit,
                 uint32_t vbit = 3000000) {
        return Stream{2, 2, acodec, w, h, fps, vbit, vbit + abit, abit};
    };
    // Frame rates are compared without their fraction: 29.5 and 29.97 both become 29 and meet the
    // same rows, while 25 and 24 are separate values. Size and frame rate must match together, so
    // 720x480 fails at 24 although 704x480 passes at 23.976.
    std::vector<Case> cases = {
        {"HD AC-3 640k", ts(1920, 1080, 29.97f, 7, 640000), "MPEG_TS_HD_NA_XAC3_ISO"},
        {"HD AC-3 384k", ts(1920, 1080, 29.97f, 7, 384000), "MPEG_TS_HD_NA_ISO"},
        {"XAC3 limit is inclusive", ts(1280, 720, 59.94f, 7, 448000), "MPEG_TS_HD_NA_ISO"},
        {"XAC3 above the limit", ts(1280, 720, 59.94f, 7, 448001), "MPEG_TS_HD_NA_XAC3_ISO"},
        {"HD at 25 fps goes to the European rule", ts(1920, 1080, 25.0f, 7, 384000), "(none)"},
        {"SD 720x480 at 29.97", ts(720, 480, 29.97f, 7, 384000), "MPEG_TS_SD_NA_ISO"},
        {"29.5 truncates to the 29.97 rows", ts(352, 480, 29.5f, 7, 192000), "MPEG_TS_SD_NA_ISO"},
        {"720x480 has no 24 fps row", ts(720, 480, 24.0f, 7, 192000), "(none)"},
        {"704x480 at 23.976", ts(704, 480, 23.976f, 7, 192000), "MPEG_TS_SD_NA_ISO"},
        {"EU 252x288", ts(252, 288, 25.0f, 1, 192000), "MPEG_TS_SD_EU_ISO"},
        {"EU size unknown", ts(640, 576, 25.0f, 1, 192000), "(none)"},
        {"AAC video rate limit inclusive", ts(352, 288, 30.0f, 3, 256000, 4000000),
         "MPEG_TS_MP_LL_AAC_ISO"},
        // AAC fits only the low-level names: never an EU or NA name, which carry
        // MPEG-1 audio or AC-3.
        {"AAC 352x576 is beyond low level", ts(352, 576, 30.0f, 3, 128000), "(none)"},
        {"AAC video rate over: no NA name", ts(352, 480, 30.0f, 3, 128000, 4000001), "(none)"},
        {"AAC audio rate over: no EU name", ts(352, 288, 25.0f, 3, 256001), "(none)"},
        {"MPEG-2 SD at 25 fps with AAC", ts(720, 576, 25.0f, 3, 192000), "(none)"},
        {"MP@LL CIF at 25 fps with AAC", ts(352, 288, 25.0f, 3, 128000, 2000000),
         "MPEG_TS_MP_LL_AAC_ISO"},
        {"MP@LL SIF at 29.97 fps with AAC", ts(352, 240, 29.97f, 3, 128000, 2000000),
         "MPEG_TS_MP_LL_AAC_ISO"},
        {"low level over 30 fps", ts(352, 288, 50.0f, 3, 128000, 2000000), "(none)"},
        {"EU SD with MP3", ts(720, 576, 25.0f, 2, 192000), "(none)"},
        {"NA SD with E-AC-3", ts(720, 480, 29.97f, 8, 384000), "(none)"},
        {"NA SD with MPEG audio", ts(720, 480, 29.97f, 1, 224000), "MPEG_TS_SD_NA_ISO"},
        {"EU SD without audio", ts(720, 576, 25.0f, 0, 0), "MPEG_TS_SD_EU_ISO"},
    };
    for (const Case& c : cases) {
        psi_info psi = make_psi(c.stream);
        // The path names no real file. That is harmless for the rows above because their streams
        // carry no stamps and the suffix is _ISO whatever the file holds.
        EXPECT_EQ(name_of(get_profile_mpeg2_ts(&psi, "/nonexistent.ts")), c.expected) << c.what;
    }
    // With the flag set and a file that cannot be read, the stream is taken to have real stamps:
    // the suffix becomes _T and the MIME type changes with it to video/vnd.dlna.mpeg-tts.
    Stream aac_stamped = ts(352, 288, 30.0f, 3, 128000);
    aac_stamped.tstamp = 1;
    psi_info psi = make_psi(aac_stamped);
    EXPECT_EQ(name_of(get_profile_mpeg2_ts(&psi, "/nonexistent.ts")), "MPEG_TS_MP_LL_AAC_T");
    EXPECT_STREQ(get_profile_mpeg2_ts(&psi, "/nonexistent.ts")->mime, "video/vnd.dlna.mpeg-tts");

    // Low-level AAC names carry stereo AAC LC only.
    Stream multi = ts(352, 288, 25.0f, 3, 192000, 2000000);
    // Size, frame rate and video rate are those of the CIF row at 25 fps that gets
    // MPEG_TS_MP_LL_AAC_ISO, and 192000 is under the audio limit, so the six channels alone must
    // cost it the name.
    multi.numchan = 6;
    psi = make_psi(multi);
    EXPECT_EQ(name_of(get_profile_mpeg2_ts(&psi, "/nonexistent.ts")), "(none)") << "5.1 AAC";
    Stream he = ts(352, 288, 25.0f, 5, 64000, 2000000);
    // The audio codec number and the audio profile both say HE-AAC here. The low rate of 64000
    // makes sure that it is the kind of audio, not its rate, that rules the name out.
    he.audioProfile = PSI_AAC_HE;
    psi = make_psi(he);
    EXPECT_EQ(name_of(get_profile_mpeg2_ts(&psi, "/nonexistent.ts")), "(none)") << "HE-AAC";
}

TEST(Mpeg2ProgramStream, Ladders)
{
    // Video and total rate are fixed, so container type, picture, frame rate and audio are all
    // that separate one row from the next.
    auto ps = [](uint32_t type, uint16_t w, uint16_t h, float fps, uint32_t acodec, uint32_t abit) {
        return Stream{type, 2, acodec, w, h, fps, 4000000, 4500000, abit};
    };
    // Types 3 and 4 share the MPEG_PS names and type 1 gives MPEG_ES names. The frame rate picks
    // the size list: 352x240 is known at 29.97 but not at 25. Unlike the transport stream ladder,
    // which names an EU stream without audio, a video-only elementary stream gets nothing.
    expect_cases(
        {
            {"DVD NTSC AC-3 448k", ps(3, 720, 480, 29.97f, 7, 448000), "MPEG_PS_NTSC"},
            {"DVD NTSC AC-3 640k", ps(3, 720, 480, 29.97f, 7, 640000), "MPEG_PS_NTSC_XAC3"},
            {"codec 8 at 448k", ps(3, 720, 480, 29.97f, 8, 448000), "(none)"},
            {"E-AC-3 at 640k is not XAC3", ps(4, 720, 480, 29.97f, 8, 640000), "(none)"},
            {"30 fps is neither", ps(3, 720, 480, 30.0f, 7, 448000), "(none)"},
            {"PES PAL MPEG audio", ps(4, 352, 288, 25.0f, 1, 224000), "MPEG_PS_PAL"},
            {"PAL size unknown", ps(3, 352, 240, 25.0f, 1, 224000), "(none)"},
            {"codec 10 accepted", ps(3, 352, 240, 29.97f, 10, 1536000), "MPEG_PS_NTSC"},
            {"ES NTSC", ps(1, 720, 480, 29.97f, 1, 192000), "MPEG_ES_NTSC"},
            {"ES PAL XAC3", ps(1, 720, 576, 25.0f, 7, 640000), "MPEG_ES_PAL_XAC3"},
            {"video-only ES", ps(1, 720, 576, 25.0f, 0, 0), "(none)"},
            {"transport stream", ps(2, 720, 576, 25.0f, 1, 192000), "(none)"},
        },
        get_profile_mpeg2_ps_es);
    // An MPEG-1 system stream with MPEG-1 video carries no MPEG_PS name.
    Stream mpeg1 = ps(3, 352, 288, 25.0f, 1, 224000);
    // Apart from the container type this is the stream of the "PES PAL MPEG audio" row, which gets
    // MPEG_PS_PAL, so the MPEG-1 flag is what must refuse the name.
    mpeg1.videoFlags = PSI_VIDEO_MPEG1;
    psi_info psi = make_psi(mpeg1);
    EXPECT_EQ(name_of(get_profile_mpeg2_ps_es(&psi)), "(none)");
}

TEST(Avc, LadderEdges)
{
    // Here v is the video rate and a is the total, not the audio rate, which is fixed at 128000.
    // The CIF and QVGA labels such as 520k or 940k quote the total, while the VGA and SD labels
    // such as 5M or 10M quote the video rate.
    auto avc = [](uint32_t type, uint16_t w, uint16_t h, uint32_t acodec, uint32_t v, uint32_t a,
                  uint8_t tstamp = 0, float fps = 25.0f) {
        return Stream{type, 5, acodec, w, h, fps, v, a, 128000, 48000, 2, tstamp};
    };
    // Classes are tried in turn, and one without a row for this container and audio passes the
    // stream on. SD at a video rate of exactly 10000000 keeps the SD name; one bit per second more
    // leaves that class, and the width of 720 then leads to the HD name. A height of 1080 does the
    // same for an odd width, but 1000x1000 meets neither rule.
    expect_cases(
        {
            {"HD TS AC-3", avc(2, 1920, 1080, 7, 8000000, 8500000), "AVC_TS_MP_HD_AC3_ISO"},
            {"HD TS AC-3 stamped", avc(2, 1920, 1080, 7, 8000000, 8500000, 1),
             "AVC_TS_MP_HD_AC3_T"},
            {"HD TS AAC", avc(2, 1920, 1080, 3, 8000000, 8500000), "AVC_TS_MP_HD_AAC_ISO"},
            {"HD Matroska AAC has no row", avc(12, 1920, 1080, 3, 8000000, 8500000), "(none)"},
            {"HD Matroska AC-3", avc(12, 1920, 1080, 7, 8000000, 8500000), "AVC_MKV_MP_HD_AC3"},
            // A stream meets every class whose ceilings it stays within: the
            // first class with a row decides (QCIF at 15 fps fits the CIF15 names).
            {"QCIF at 15.0: class 1, then 5", avc(10, 176, 144, 3, 100000, 200000, 0, 15.0f),
             "AVC_MP4_BL_CIF15_AAC_520"},
            {"QCIF at 25: a CIF30 name", avc(10, 176, 144, 3, 100000, 200000),
             "AVC_MP4_BL_L2_CIF30_AAC"},
            {"CIF 520k", avc(10, 352, 288, 3, 300000, 500000, 0, 15.0f), "AVC_MP4_BL_CIF15_AAC_520"},
            {"CIF 520k inclusive", avc(10, 352, 288, 3, 300000, 520000, 0, 15.0f),
             "AVC_MP4_BL_CIF15_AAC_520"},
            {"CIF 540k: TS class 6", avc(2, 352, 288, 3, 300000, 540000, 0, 15.0f),
             "AVC_TS_BL_CIF15_AAC_540_ISO"},
            {"QVGA 600k: class 3", avc(10, 320, 240, 3, 384000, 600000, 0, 15.0f),
             "AVC_MP4_BL_CIF15_AAC"},
            {"CIF 600k: class 4", avc(10, 352, 288, 3, 384000, 600000, 0, 15.0f),
             "AVC_MP4_BL_CIF15_AAC"},
            {"CIF 520k at 25 fps is no CIF15 stream", avc(10, 352, 288, 3, 300000, 500000),
             "AVC_MP4_BL_L2_CIF30_AAC"},
            {"CIF 940k: class 9", avc(2, 352, 288, 3, 800000, 940000),
             "AVC_TS_BL_CIF30_AAC_940_ISO"},
            {"CIF 1.3M: class 7", avc(10, 352, 288, 3, 1000000, 1300000),
             "AVC_MP4_BL_L2_CIF30_AAC"},
            {"CIF 3M AC-3: class 8", avc(10, 352, 288, 7, 2000000, 3000000),
             "AVC_MP4_BL_CIF30_AC3"},
            {"VGA 4M: class 11", avc(10, 640, 480, 3, 4000000, 4200000), "AVC_MP4_BL_L3_SD_AAC"},
            {"VGA 5M: class 12, stereo AAC meets MULT5", avc(10, 640, 480, 3, 5000000, 5200000),
             "AVC_MP4_MP_SD_AAC_MULT5"},
            {"VGA 5M AC-3: class 12", avc(10, 640, 480, 7, 5000000, 5200000), "AVC_MP4_MP_SD_AC3"},
            {"SD 10M TS AC-3", avc(2, 704, 576, 7, 10000000, 10200000), "AVC_TS_MP_SD_AC3_ISO"},
            {"SD over 10M: width 720 rule", avc(2, 720, 576, 7, 10000001, 10200000),
             "AVC_TS_MP_HD_AC3_ISO"},
            {"odd size, height 1080", avc(2, 1000, 1080, 7, 8000000, 8500000),
             "AVC_TS_MP_HD_AC3_ISO"},
            {"odd size", avc(2, 1000, 1000, 7, 8000000, 8500000), "(none)"},
            {"AC-3 plus is its own class", avc(2, 1920, 1080, 8, 8000000, 8500000), "(none)"},
        },
        get_profile_avc);
}

// The H.264 profile and level the probe reads, the container brand and the
// real soundtrack choose among the map's rows; no near name is given.
TEST(Avc, ProfileLevelAndSoundtrack)
{
    // The profile and level are the H.264 numbers: 66 is Baseline, 77 Main, 88 Extended and 100
    // High, and the level is ten times its usual form, so 31 means 3.1.
    auto avc = [](uint32_t type, uint16_t w, uint16_t h, uint32_t acodec, uint8_t profile,
                  uint8_t level, uint32_t channels = 2, uint32_t rate = 48000) {
        // Keeps the rate in step with the picture: 8 Mbit/s from a width of 1280 up, 2 Mbit/s
        // below. The rate then never pushes a row out of its size class, and profile, level and
        // audio decide.
        uint32_t v = w >= 1280 ? 8000000 : 2000000;
        Stream s{type, 5, acodec, w, h, 25.0f, v, v + 192000, 192000, rate, channels};
        return with_profile(s, profile, level);
    };
    // Both helpers take the stream by value and return the changed copy, so one base stream can
    // serve several rows.
    auto in3gp = [](Stream s) { s.brand = PSI_BRAND_3GPP; return s; };
    auto he = [](Stream s) { s.audioProfile = PSI_AAC_HE; return s; };
    Stream qcif{10, 5, 3, 176, 144, 15.0f, 100000, 200000, 64000, 48000, 2};
    Stream cif30{10, 5, 3, 352, 288, 30.0f, 800000, 900000, 96000, 48000, 2};
    // Differs from cif30 only in its rates. A total of 900000 fits the L2 name, while 2000000 is
    // beyond it and ends at AVC_MP4_BL_CIF30_AAC_MULT5.
    Stream cif30_2m{10, 5, 3, 352, 288, 30.0f, 1800000, 2000000, 96000, 48000, 2};
    // Many rows change one property of a neighbour. Main SD at level 30 has an SD name, and at 31
    // it moves to the HD name, which allows up to level 40; 41 has none. A Baseline stream keeps
    // the Baseline name with stereo AAC but takes the Main MULT5 name with 5.1 sound. High takes a
    // name in Matroska and none in the MP4 and transport stream rows.
    expect_cases(
        {
            {"Main SD MP4 AAC", avc(10, 720, 576, 3, 77, 30), "AVC_MP4_MP_SD_AAC_MULT5"},
            {"Baseline SD MP4 AAC stays", avc(10, 720, 576, 3, 66, 30), "AVC_MP4_BL_L3_SD_AAC"},
            {"High SD MP4 AAC", avc(10, 720, 576, 3, 100, 30), "(none)"},
            {"Main SD MP4 MP3", avc(10, 720, 576, 2, 77, 30, 2, 44100), "AVC_MP4_MP_SD_MPEG1_L3"},
            {"Main SD MP4 MP3 at 22.05 kHz", avc(10, 720, 576, 2, 77, 30, 2, 22050), "(none)"},
            {"Main SD MP4 AC-3", avc(10, 720, 576, 7, 77, 30, 6), "AVC_MP4_MP_SD_AC3"},
            {"Main SD MP4 HE-AAC", he(avc(10, 720, 576, 5, 77, 30)), "AVC_MP4_MP_SD_HEAAC_L2"},
            {"Main SD MP4 5.1 AAC", avc(10, 720, 576, 3, 77, 30, 6), "AVC_MP4_MP_SD_AAC_MULT5"},
            {"Main SD MP4 7.1 AAC", avc(10, 720, 576, 3, 77, 30, 8), "(none)"},
            {"Main SD MP4 MPEG audio layer II", avc(10, 720, 576, 1, 77, 30), "(none)"},
            {"Baseline SD MP4 5.1 AAC: the Main name", avc(10, 720, 576, 3, 66, 30, 6),
             "AVC_MP4_MP_SD_AAC_MULT5"},
            {"Extended profile", avc(10, 720, 576, 3, 88, 30), "(none)"},
            {"Baseline CIF30 MP4 AAC", with_profile(cif30, 66, 20), "AVC_MP4_BL_L2_CIF30_AAC"},
            {"Baseline CIF30 MP4 AAC 2M", with_profile(cif30_2m, 66, 20),
             "AVC_MP4_BL_CIF30_AAC_MULT5"},
            {"Main CIF30 MP4 AAC: an SD name", with_profile(cif30, 77, 30),
             "AVC_MP4_MP_SD_AAC_MULT5"},
            {"3GP Baseline QCIF15 AAC", in3gp(with_profile(qcif, 66, 11)),
             "AVC_3GPP_BL_QCIF15_AAC"},
            {"3GP Baseline CIF30 AAC: no MP4 name", in3gp(with_profile(cif30, 66, 20)), "(none)"},
            {"3GPP2 file", [&] { Stream s = with_profile(qcif, 66, 11); s.brand = PSI_BRAND_3GPP2; return s; }(),
             "(none)"},
            {"TS High 1080i MP2", avc(2, 1920, 1080, 1, 100, 40), "(none)"},
            {"TS Main 1080 MP2", avc(2, 1920, 1080, 1, 77, 40), "(none)"},
            {"TS Main HD AAC stays", avc(2, 1920, 1080, 3, 77, 40), "AVC_TS_MP_HD_AAC_ISO"},
            {"TS Main HD 5.1 AAC", avc(2, 1920, 1080, 3, 77, 40, 6), "AVC_TS_MP_HD_AAC_MULT5_ISO"},
            {"TS Main HD level 4.1", avc(2, 1920, 1080, 7, 77, 41), "(none)"},
            {"TS Main HD DTS", avc(2, 1920, 1080, DLNA_AUDIO_CODEC_DTS, 77, 40), "(none)"},
            {"TS Main SD AAC", avc(2, 720, 576, 3, 77, 30), "AVC_TS_MP_SD_AAC_MULT5_ISO"},
            {"TS Main SD MP3", avc(2, 720, 576, 2, 77, 30), "AVC_TS_MP_SD_MPEG1_L3_ISO"},
            {"TS Main SD at level 3.1: the HD name", avc(2, 720, 576, 7, 77, 31),
             "AVC_TS_MP_HD_AC3_ISO"},
            {"Matroska High HD AC-3", avc(12, 1920, 1080, 7, 100, 40), "AVC_MKV_HP_HD_AC3"},
            {"Matroska Main HD AC-3 stays", avc(12, 1920, 1080, 7, 77, 40), "AVC_MKV_MP_HD_AC3"},
            {"Matroska High HD 5.1 AAC", avc(12, 1920, 1080, 3, 100, 40, 6),
             "AVC_MKV_HP_HD_AAC_MULT5"},
        },
        get_profile_avc);
    // The 3GPP brand changes the MIME type as well as the name, although the container number 10
    // is the same one that gives video/mp4 elsewhere.
    psi_info psi = make_psi(in3gp(with_profile(qcif, 66, 11)));
    EXPECT_STREQ(get_profile_avc(&psi)->mime, "video/3gpp");
}

// When the probe gives no video rate, get_profile_avc works it out as total minus audio and stores
// it in the caller's record. That side effect is what these checks read.
TEST(Avc, VideoRateFromTheTotal)
{
    psi_info psi = make_psi({10, 5, 3, 640, 480, 25.0f, 0, 5000000, 192000});
    get_profile_avc(&psi);
    // 5000000 - 192000 = 4808000.
    EXPECT_EQ(psi.vbitrate, 4808000u);

    psi = make_psi({10, 5, 3, 640, 480, 25.0f, 0, 5000000, 0});
    get_profile_avc(&psi);
    // With an unknown audio rate nothing is subtracted, and the whole total counts as video.
    EXPECT_EQ(psi.vbitrate, 5000000u);

    // Audio above the total must not wrap to ~4e9 and make SD look like HD.
    psi = make_psi({10, 5, 3, 720, 576, 25.0f, 0, 100000, 192000});
    EXPECT_EQ(name_of(get_profile_avc(&psi)), "AVC_MP4_BL_L3_SD_AAC");
    // The difference of 100000 - 192000 is held at 0. In 32 unsigned bits it would be 4294875296,
    // far above the 10 Mbit/s ceiling of the SD class.
    EXPECT_EQ(psi.vbitrate, 0u);

    // An unknown total with a known audio rate is the same underflow with no total to start from,
    // and it must also end at 0.
    psi = make_psi({10, 5, 3, 720, 576, 25.0f, 0, 0, 192000});
    get_profile_avc(&psi);
    EXPECT_EQ(psi.vbitrate, 0u);
}

// Looks records up directly by container, class and audio key, without the ladder. Container 2
// gives the _ISO name, 18 the _T name and 19 the name without suffix, so the stamp state is part
// of the container key.
TEST(Avc, RecordsCarryMimeAndLabelByName)
{
    struct {
        uint32_t container;
        // The level here is the class number that the ladder tests mention, such as 13 for HD or 3
        // and 4 for CIF15. It is not the H.264 level.
        int level, audio;
        const char *name, *mime, *label;
    } rows[] = {
        {2, 13, 18, "AVC_TS_MP_HD_AC3_ISO", "video/mpeg", "HD"},
        {18, 13, 18, "AVC_TS_MP_HD_AC3_T", "video/vnd.dlna.mpeg-tts", "HD"},
        {10, 3, 1, "AVC_MP4_BL_CIF15_AAC", "video/mp4", "CIF15"},
        {10, 4, 1, "AVC_MP4_BL_CIF15_AAC", "video/mp4", "CIF15"},
        {12, 13, 18, "AVC_MKV_MP_HD_AC3", "video/x-matroska", "HD"},
        {10, 8, 18, "AVC_MP4_BL_CIF30_AC3", "video/mp4", "CIF30"},
    };
    for (const auto& r : rows) {
        const dlna_profile* p = get_avc_profile(r.container, r.level, r.audio);
        // ASSERT ends the test on a missing record, before the lines below read through the
        // pointer.
        ASSERT_NE(p, nullptr) << r.name;
        EXPECT_STREQ(p->profile_id, r.name);
        EXPECT_STREQ(p->mime, r.mime) << r.name;
        EXPECT_STREQ(p->label, r.label) << r.name;
    }
    // Compares pointers, not text: class 3 and class 4 must lead to one shared record.
    EXPECT_EQ(get_avc_profile(10, 3, 1), get_avc_profile(10, 4, 1));
    ASSERT_NE(get_avc_profile(19, 13, 18), nullptr);
    EXPECT_STREQ(get_avc_profile(19, 13, 18)->profile_id, "AVC_TS_MP_HD_AC3");
}

TEST(Wmv, Ladder)
{
    // The video rate is left at 0, so the ladder has to work from the average rate of the whole
    // file.
    auto wmv = [](uint16_t w, uint16_t h, uint32_t avg, uint32_t acodec, uint32_t abit,
                  uint32_t rate = 44100, uint32_t ch = 2) {
        return Stream{8, 6, acodec, w, h, 30.0f, 0, avg, abit, rate, ch};
    };
    // Size and average rate choose the family, then the audio chooses the ending. Codec 14 is BASE
    // at 128000 and FULL at 385000, while codec 15 or six channels mean PRO. The HD family has no
    // BASE, so the same 128000 audio gives no name there. Limits are inclusive: 96000 stays in the
    // first class and 96001 goes to the next.
    expect_cases(
        {
            {"SD base", wmv(720, 480, 5000000, 14, 128000), "WMVMED_BASE"},
            {"SD full", wmv(720, 480, 5000000, 14, 385000), "WMVMED_FULL"},
            {"SD pro", wmv(720, 480, 5000000, 15, 128000), "WMVMED_PRO"},
            {"WMA 6 channels is pro", wmv(720, 480, 5000000, 14, 128000, 48000, 6), "WMVMED_PRO"},
            {"HD full", wmv(1280, 720, 8000000, 14, 256000), "WMVHIGH_FULL"},
            {"HD base has no row", wmv(1280, 720, 8000000, 14, 128000), "(none)"},
            {"HD pro", wmv(1920, 1080, 20000000, 15, 768000), "WMVHIGH_PRO"},
            {"over 20M", wmv(1920, 1080, 20000001, 15, 768000), "(none)"},
            {"QCIF 96k", wmv(176, 144, 96000, 14, 32000), "WMVSPLL_BASE"},
            {"QCIF 96001 is class 2", wmv(176, 144, 96001, 14, 32000), "WMVSPML_BASE"},
            {"not WMA audio", wmv(720, 480, 5000000, 2, 128000), "(none)"},
            {"no codecs at all", Stream{8}, "(none)"},
            {"WMV 8 video", [&] { Stream s = wmv(720, 480, 5000000, 14, 128000); s.videoFlags = PSI_VIDEO_WMV_PRE9; return s; }(),
             "(none)"},
        },
        get_profile_wmv);
}

TEST(Mpeg4Part2, LadderWithoutDefault)
{
    // The total is the video rate plus a fixed 128000 of audio. The container comes last so that
    // most rows can leave it at 10.
    auto mp4 = [](uint32_t vcodec, uint16_t w, uint16_t h, float fps, uint32_t v, uint32_t acodec,
                  uint32_t type = 10) {
        return Stream{type, vcodec, acodec, w, h, fps, v, v + 128000, 128000};
    };
    // A stream past the last limit gets no name instead of a catch-all one. H.263 stops after
    // 64000 and the largest Advanced Simple name after 8000000. Where a row gives the MPEG-4
    // profile, that counts too: CIF at 300k marked Advanced Simple must skip the SP names that its
    // rate would fit.
    expect_cases(
        {
            {"VGA 2.5M", mp4(3, 640, 480, 25.0f, 2500000, 3), "MPEG4_P2_MP4_SP_VGA_AAC"},
            {"VGA at 35 fps: no default", mp4(3, 640, 480, 35.0f, 2500000, 3), "(none)"},
            {"H.263 QCIF AMR", mp4(4, 176, 144, 15.0f, 64000, 19), "MPEG4_H263_3GPP_P3_L10_AMR"},
            {"H.263 over 64k: no default", mp4(4, 176, 144, 15.0f, 64001, 19), "(none)"},
            {"SP L0B", mp4(3, 128, 96, 15.0f, 128000, 3), "MPEG4_P2_3GPP_SP_L0B_AAC"},
            {"SP L2", mp4(3, 320, 240, 15.0f, 100000, 3), "MPEG4_P2_MP4_SP_L2_AAC"},
            {"SP 384k HE-AAC", mp4(3, 352, 288, 30.0f, 384000, 5), "MPEG4_P2_MP4_SP_HEAAC"},
            {"ASP L4 2M", mp4(3, 352, 576, 25.0f, 2000000, 3), "MPEG4_P2_MP4_ASP_L4_SO_AAC"},
            {"ASP 8M", mp4(3, 720, 576, 25.0f, 8000000, 3), "MPEG4_P2_MP4_ASP_AAC"},
            {"over 8M: no default", mp4(3, 720, 576, 25.0f, 8000001, 3), "(none)"},
            {"TS: no default either", mp4(3, 720, 576, 25.0f, 8000001, 3, 2), "(none)"},
            {"Simple VGA at 1.5M", with_profile(mp4(3, 640, 480, 25.0f, 1500000, 3), 0, 3),
             "MPEG4_P2_MP4_SP_VGA_AAC"},
            {"Advanced Simple CIF 300k: no SP name",
             with_profile(mp4(3, 352, 288, 25.0f, 300000, 3), 15, 3), "MPEG4_P2_MP4_ASP_L4_SO_AAC"},
            {"Advanced Simple VGA 2.5M", with_profile(mp4(3, 640, 480, 25.0f, 2500000, 3), 15, 5),
             "MPEG4_P2_MP4_ASP_AAC"},
            {"Simple CIF with 5.1 AAC", [&] { Stream s = mp4(3, 352, 288, 25.0f, 300000, 3); s.numchan = 6; return s; }(),
             "(none)"},
            {"Simple CIF with PCM", mp4(3, 352, 288, 25.0f, 300000, 18), "(none)"},
            {"Matroska unclassified", mp4(3, 720, 576, 25.0f, 8000001, 3, 12), "(none)"},
            {"AVI not accepted", mp4(3, 640, 480, 25.0f, 2500000, 3, 9), "(none)"},
        },
        get_profile_mp4_p2);
    // A 3GPP file takes the 3GPP rows only, announced as video/3gpp.
    auto in3gp = [&](Stream s) { s.brand = PSI_BRAND_3GPP; return s; };
    // The CIF row has the rate and size of a plain Simple Profile MP4 stream, but no 3GPP row is
    // large enough for it, and the brand forbids falling back to an MP4 name.
    expect_cases(
        {
            {"3GP SP QCIF15 AAC", in3gp(mp4(3, 176, 144, 15.0f, 100000, 3)), "MPEG4_P2_3GPP_SP_L0B_AAC"},
            {"3GP SP CIF 300k: no MP4 name", in3gp(mp4(3, 352, 288, 25.0f, 300000, 3)), "(none)"},
            {"3GP H.263 QCIF AMR", in3gp(mp4(4, 176, 144, 15.0f, 64000, 19)),
             "MPEG4_H263_3GPP_P3_L10_AMR"},
        },
        get_profile_mp4_p2);
    psi_info psi = make_psi(in3gp(mp4(3, 176, 144, 15.0f, 100000, 3)));
    EXPECT_STREQ(get_profile_mp4_p2(&psi)->mime, "video/3gpp");
}
