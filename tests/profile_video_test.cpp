// Video profile ladders: MPEG-2 transport/program/elementary streams, AVC,
// WMV and MPEG-4 Part 2, from hand-built stream information, plus the
// zero time-stamp probe on crafted transport-stream files.
#include <gtest/gtest.h>
#include <stdint.h>
#include <string>
#include <vector>
#include "dms_profiles.h"
#include "dms_test.h"
#include "profile_psi.h"

using proftest::make_psi;
using proftest::name_of;
using proftest::Stream;

namespace {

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
        if (packet == 192) {
            std::vector<uint8_t> stamp = i == 1 ? second_stamp : std::vector<uint8_t>{0, 0, 0, 0};
            out.insert(out.end(), stamp.begin(), stamp.end());
        }
        out.push_back(0x47);
        for (int k = 0; k < 187; ++k) out.push_back(k % 3 == 0 ? 0x47 : 0x11);
    }
    return out;
}

void expect_cases(const std::vector<Case>& cases, dlna_profile* (*detector)(psi_info*))
{
    for (const Case& c : cases) {
        psi_info psi = make_psi(c.stream);
        EXPECT_EQ(name_of(detector(&psi)), c.expected) << c.what;
    }
}

}  // namespace

TEST(ZeroStampProbe, JudgesPacketSizeAtPacketBoundaries)
{
    struct Probe {
        const char* what;
        std::vector<uint8_t> bytes;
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

TEST(ZeroStampProbe, FilesAndTheTransportStreamSuffix)
{
    dmstest::TempDir dir;
    const std::string zero = dir.file("zero.ts"), stamped = dir.file("stamped.ts");
    ASSERT_TRUE(proftest::write_bytes(zero, ts_packets(5, 192, {0, 0, 0, 0})));
    ASSERT_TRUE(proftest::write_bytes(stamped, ts_packets(5, 192, {0x00, 0x12, 0x34, 0x56})));
    EXPECT_EQ(isFileZeroTTS(zero.c_str()), 1);
    EXPECT_EQ(isFileZeroTTS(stamped.c_str()), 0);
    EXPECT_EQ(isFileZeroTTS(dir.file("missing.ts").c_str()), 0);

    Stream eu{2, 2, 7, 720, 576, 25.0f, 3000000, 3500000, 384000};
    struct {
        std::string path;
        uint8_t tstamp;
        const char* expected;
    } rows[] = {{zero, 1, "MPEG_TS_SD_EU"},
                {stamped, 1, "MPEG_TS_SD_EU_T"},
                {dir.file("never-read.ts"), 0, "MPEG_TS_SD_EU_ISO"}};
    for (const auto& r : rows) {
        eu.tstamp = r.tstamp;
        psi_info psi = make_psi(eu);
        EXPECT_EQ(name_of(get_profile_mpeg2_ts(&psi, r.path.c_str())), r.expected) << r.path;
    }
}

TEST(Mpeg2TransportStream, Ladders)
{
    auto ts = [](uint16_t w, uint16_t h, float fps, uint32_t acodec, uint32_t abit,
                 uint32_t vbit = 3000000) {
        return Stream{2, 2, acodec, w, h, fps, vbit, vbit + abit, abit};
    };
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
        {"AAC low level, width alone", ts(352, 576, 30.0f, 3, 128000), "MPEG_TS_MP_LL_AAC_ISO"},
        {"AAC video rate limit inclusive", ts(352, 288, 30.0f, 3, 256000, 4000000),
         "MPEG_TS_MP_LL_AAC_ISO"},
        {"AAC video rate over: NA rule", ts(352, 480, 30.0f, 3, 128000, 4000001),
         "MPEG_TS_SD_NA_ISO"},
        {"AAC audio rate over: EU rule", ts(352, 288, 25.0f, 3, 256001), "MPEG_TS_SD_EU_ISO"},
    };
    for (const Case& c : cases) {
        psi_info psi = make_psi(c.stream);
        EXPECT_EQ(name_of(get_profile_mpeg2_ts(&psi, "/nonexistent.ts")), c.expected) << c.what;
    }
    Stream aac_stamped = ts(352, 576, 30.0f, 3, 128000);
    aac_stamped.tstamp = 1;
    psi_info psi = make_psi(aac_stamped);
    EXPECT_EQ(name_of(get_profile_mpeg2_ts(&psi, "/nonexistent.ts")), "MPEG_TS_MP_LL_AAC_T");
    EXPECT_STREQ(get_profile_mpeg2_ts(&psi, "/nonexistent.ts")->mime, "video/vnd.dlna.mpeg-tts");
}

TEST(Mpeg2ProgramStream, Ladders)
{
    auto ps = [](uint32_t type, uint16_t w, uint16_t h, float fps, uint32_t acodec, uint32_t abit) {
        return Stream{type, 2, acodec, w, h, fps, 4000000, 4500000, abit};
    };
    expect_cases(
        {
            {"DVD NTSC AC-3 448k", ps(3, 720, 480, 29.97f, 7, 448000), "MPEG_PS_NTSC"},
            {"DVD NTSC AC-3 640k", ps(3, 720, 480, 29.97f, 7, 640000), "MPEG_PS_NTSC_XAC3"},
            {"codec 8 at 448k", ps(3, 720, 480, 29.97f, 8, 448000), "(none)"},
            {"codec 8 at 640k is XAC3", ps(4, 720, 480, 29.97f, 8, 640000), "MPEG_PS_NTSC_XAC3"},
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
}

TEST(Avc, LadderEdges)
{
    auto avc = [](uint32_t type, uint16_t w, uint16_t h, uint32_t acodec, uint32_t v, uint32_t a,
                  uint8_t tstamp = 0, float fps = 25.0f) {
        return Stream{type, 5, acodec, w, h, fps, v, a, 128000, 48000, 2, tstamp};
    };
    expect_cases(
        {
            {"HD TS AC-3", avc(2, 1920, 1080, 7, 8000000, 8500000), "AVC_TS_MP_HD_AC3_ISO"},
            {"HD TS AC-3 stamped", avc(2, 1920, 1080, 7, 8000000, 8500000, 1),
             "AVC_TS_MP_HD_AC3_T"},
            {"HD TS AAC", avc(2, 1920, 1080, 3, 8000000, 8500000), "AVC_TS_MP_HD_AAC_ISO"},
            {"HD Matroska AAC has no row", avc(12, 1920, 1080, 3, 8000000, 8500000), "(none)"},
            {"HD Matroska AC-3", avc(12, 1920, 1080, 7, 8000000, 8500000), "AVC_MKV_MP_HD_AC3"},
            {"QCIF at 15.0: class 1", avc(10, 176, 144, 3, 100000, 200000, 0, 15.0f), "(none)"},
            {"QCIF at 25: class 2", avc(10, 176, 144, 3, 100000, 200000), "(none)"},
            {"CIF 520k", avc(10, 352, 288, 3, 300000, 500000), "AVC_MP4_BL_CIF15_AAC_520"},
            {"CIF 520k inclusive", avc(10, 352, 288, 3, 300000, 520000), "AVC_MP4_BL_CIF15_AAC_520"},
            {"CIF 540k: TS class 6", avc(2, 352, 288, 3, 300000, 540000),
             "AVC_TS_BL_CIF15_AAC_540_ISO"},
            {"QVGA 600k: class 3", avc(10, 320, 240, 3, 384000, 600000), "AVC_MP4_BL_CIF15_AAC"},
            {"CIF 600k: class 4", avc(10, 352, 288, 3, 384000, 600000), "AVC_MP4_BL_CIF15_AAC"},
            {"CIF 940k: class 9", avc(2, 352, 288, 3, 800000, 940000),
             "AVC_TS_BL_CIF30_AAC_940_ISO"},
            {"CIF 1.3M: class 7", avc(10, 352, 288, 3, 1000000, 1300000),
             "AVC_MP4_BL_L2_CIF30_AAC"},
            {"CIF 3M AC-3: class 8", avc(10, 352, 288, 7, 2000000, 3000000),
             "AVC_MP4_BL_CIF30_AC3"},
            {"VGA 4M: class 11", avc(10, 640, 480, 3, 4000000, 4200000), "AVC_MP4_BL_L3_SD_AAC"},
            {"VGA 5M: class 12, no AAC row", avc(10, 640, 480, 3, 5000000, 5200000), "(none)"},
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

TEST(Avc, VideoRateFromTheTotal)
{
    psi_info psi = make_psi({10, 5, 3, 640, 480, 25.0f, 0, 5000000, 192000});
    get_profile_avc(&psi);
    EXPECT_EQ(psi.vbitrate, 4808000u);

    psi = make_psi({10, 5, 3, 640, 480, 25.0f, 0, 5000000, 0});
    get_profile_avc(&psi);
    EXPECT_EQ(psi.vbitrate, 5000000u);

    // Audio above the total must not wrap to ~4e9 and make SD look like HD.
    psi = make_psi({10, 5, 3, 720, 576, 25.0f, 0, 100000, 192000});
    EXPECT_EQ(name_of(get_profile_avc(&psi)), "AVC_MP4_BL_L3_SD_AAC");
    EXPECT_EQ(psi.vbitrate, 0u);

    psi = make_psi({10, 5, 3, 720, 576, 25.0f, 0, 0, 192000});
    get_profile_avc(&psi);
    EXPECT_EQ(psi.vbitrate, 0u);
}

TEST(Avc, RecordsCarryMimeAndLabelByName)
{
    struct {
        uint32_t container;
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
        ASSERT_NE(p, nullptr) << r.name;
        EXPECT_STREQ(p->profile_id, r.name);
        EXPECT_STREQ(p->mime, r.mime) << r.name;
        EXPECT_STREQ(p->label, r.label) << r.name;
    }
    EXPECT_EQ(get_avc_profile(10, 3, 1), get_avc_profile(10, 4, 1));
    ASSERT_NE(get_avc_profile(19, 13, 18), nullptr);
    EXPECT_STREQ(get_avc_profile(19, 13, 18)->profile_id, "AVC_TS_MP_HD_AC3");
}

TEST(Wmv, Ladder)
{
    auto wmv = [](uint16_t w, uint16_t h, uint32_t avg, uint32_t acodec, uint32_t abit,
                  uint32_t rate = 44100, uint32_t ch = 2) {
        return Stream{8, 6, acodec, w, h, 30.0f, 0, avg, abit, rate, ch};
    };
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
        },
        get_profile_wmv);
}

TEST(Mpeg4Part2, LadderAndDefault)
{
    auto mp4 = [](uint32_t vcodec, uint16_t w, uint16_t h, float fps, uint32_t v, uint32_t acodec,
                  uint32_t type = 10) {
        return Stream{type, vcodec, acodec, w, h, fps, v, v + 128000, 128000};
    };
    expect_cases(
        {
            {"VGA 2.5M", mp4(3, 640, 480, 25.0f, 2500000, 3), "MPEG4_P2_MP4_SP_VGA_AAC"},
            {"VGA at 35 fps: default", mp4(3, 640, 480, 35.0f, 2500000, 3), "MPEG4_P2_MP4_SP_AAC"},
            {"H.263 QCIF AMR", mp4(4, 176, 144, 15.0f, 64000, 19), "MPEG4_H263_3GPP_P3_L10_AMR"},
            {"H.263 over 64k: default", mp4(4, 176, 144, 15.0f, 64001, 19), "MPEG4_P2_MP4_SP_AAC"},
            {"SP L0B", mp4(3, 128, 96, 15.0f, 128000, 3), "MPEG4_P2_3GPP_SP_L0B_AAC"},
            {"SP L2", mp4(3, 320, 240, 15.0f, 100000, 3), "MPEG4_P2_MP4_SP_L2_AAC"},
            {"SP 384k HE-AAC", mp4(3, 352, 288, 30.0f, 384000, 5), "MPEG4_P2_MP4_SP_HEAAC"},
            {"ASP L4 2M", mp4(3, 352, 576, 25.0f, 2000000, 3), "MPEG4_P2_MP4_ASP_L4_SO_AAC"},
            {"ASP 8M", mp4(3, 720, 576, 25.0f, 8000000, 3), "MPEG4_P2_MP4_ASP_AAC"},
            {"over 8M: default", mp4(3, 720, 576, 25.0f, 8000001, 3), "MPEG4_P2_MP4_SP_AAC"},
            {"TS: default too", mp4(3, 720, 576, 25.0f, 8000001, 3, 2), "MPEG4_P2_MP4_SP_AAC"},
            {"Matroska unclassified", mp4(3, 720, 576, 25.0f, 8000001, 3, 12), "(none)"},
            {"AVI not accepted", mp4(3, 640, 480, 25.0f, 2500000, 3, 9), "(none)"},
        },
        get_profile_mp4_p2);
}
