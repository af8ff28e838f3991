// The profile dispatcher (transport and codec routing, file-name fallbacks),
// the profiles of the committed media fixtures, and the protocolInfo text.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include "dms_profiles.h"
#include "dms_test.h"
#include "profile_psi.h"

using proftest::make_psi;
using proftest::name_of;
using proftest::Stream;

namespace {

std::string protocol(int mode, const char* ps, int ci, uint32_t op, uint32_t flags,
                     const dlna_profile* profile, const char* host = nullptr, int port = 0)
{
    // The text comes back as a heap string that the caller must free. A null answer becomes
    // "(null)" so that it can be compared like any other, and free accepts null.
    char* text = write_protocol_info(mode, ps, ci, op, flags, profile, host, port);
    std::string out = text ? text : "(null)";
    free(text);
    return out;
}

// The result can be null if the table lookup fails, so the caller asserts on it before comparing
// texts.
const dlna_profile* avc_hd_ac3_t()
{
    return get_avc_profile(DlnaTransportType_eTsTimestamped, 13, 18);
}

}  // namespace

TEST(ProfileDispatch, RoutesByTransportAndCodec)
{
    // The stream values are in the order of proftest::Stream: transport, video codec, audio codec,
    // width, height, frame rate and so on. An expected "" is a real profile with an empty name, as
    // WAV has, while "(none)" means a null answer. The first row has a known transport and a .gif
    // name, and shows that the name is not used as a fallback then.
    struct Case {
        const char* what;
        Stream stream;
        const char* path;
        const char* expected;
    } cases[] = {
        {"TS with another video codec", {2, 27, 7}, "/m/a.gif", "(none)"},
        {"unknown transport, .wav", {0}, "/m/a.wav", ""},
        {"unknown transport, .GIF that cannot be read", {0}, "/m/a.GIF", "(none)"},
        {"extension case does not matter", {0}, "/m/a.Wav", ""},
        {"only the extension counts", {0}, "/m/a.wav.txt", "(none)"},
        {"a directory named .gif is no extension", {0}, "/m/x.gif/file", "(none)"},
        {"unknown transport, .PCM", {9}, "/m/B-LPCM-2.PCM", "LPCM"},
        {"raw PCM named .lpcm", {0}, "/m/a.lpcm", "LPCM"},
        {"raw PCM named .l16", {0}, "/m/a.L16", "LPCM"},
        {"ES with MPEG-2 video and AC-3 is audio", {1, 2, 7, 720, 480, 29.97f, 0, 384000, 384000, 48000, 2},
         "/m/a.mpg", "AC3"},
        {"ES video only", {1, 2, 0, 720, 480, 29.97f, 0, 384000}, "/m/a.m2v", "(none)"},
        {"ES other video, no audio", {1, 5}, "/m/a.264", "(none)"},
        {"ASF without codecs", {8}, "/m/a.wmv", "(none)"},
        {"ASF audio only", {8, 0, 14, 0, 0, 0, 0, 128000, 0, 44100, 2}, "/m/a.wma", "WMABASE"},
        {"MP4 without video", {10, 0, 3}, "/nonexistent.m4a", "AAC_ISO_320"},
        {"MP4 with MPEG-4 video", {10, 3, 3, 640, 480, 25.0f, 2500000}, "/m/a.mp4",
         "MPEG4_P2_MP4_SP_VGA_AAC"},
        {"ASF with WMV 8", {8, 6, 14, 720, 480, 30.0f, 0, 5000000, 128000, 44100, 2, 0, 0, 0,
                             PSI_VIDEO_WMV_PRE9}, "/m/a.wmv", "(none)"},
        {"Matroska AVC", {12, 5, 7, 1920, 1080, 25.0f, 8000000, 8500000}, "/m/a.mkv",
         "AVC_MKV_MP_HD_AC3"},
        {"VOB", {3, 2, 7, 720, 576, 25.0f, 0, 0, 192000}, "/m/a.vob", "MPEG_PS_PAL"},
    };
    for (const Case& c : cases) {
        // Each row needs a fresh record, because the dispatcher may write into it, as the WAV test
        // below shows.
        psi_info psi = make_psi(c.stream);
        EXPECT_EQ(name_of(get_dlna_profile(&psi, c.path)), c.expected) << c.what;
    }
}

TEST(ProfileDispatch, WavByNameAssumesMonoPcm)
{
    // Nothing but psiValid is set, so the whole answer comes from the extension.
    psi_info psi = make_psi({0});
    const dlna_profile* p = get_dlna_profile(&psi, "/m/a.wav");
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p->label, "mono");
    EXPECT_STREQ(p->mime, "audio/wav");
    // The fallback also stores its assumptions in the caller's record: codec 18 and one channel,
    // where both were 0.
    EXPECT_EQ(psi.audioCodec, 18u);
    EXPECT_EQ(psi.numchan, 1u);
}

// The committed fixtures through their probed-looking records: the
// detectors that read files read the real fixture bytes.
TEST(ProfileDispatch, FixtureFiles)
{
    // The two mpeg2_mp2.mpg rows use one file with different records. At 720 x 576 the answer is
    // MPEG_PS_PAL and at 320 x 240 there is none, so for this transport the record decides and not
    // the file.
    struct Case {
        const char* fixture;
        Stream stream;
        const char* expected;
    } cases[] = {
        {"aac_adts.aac", {1, 0, 3, 0, 0, 0, 0, 64000, 64000, 48000, 2}, "AAC_ADTS_320"},
        {"h264_aac.mp4", {10, 0, 3, 0, 0, 0, 0, 64000, 64000, 48000, 2}, "AAC_ISO_320"},
        {"mpeg2_mp2.mpg", {3, 2, 1, 720, 576, 25.0f, 0, 314000, 64000, 48000, 2}, "MPEG_PS_PAL"},
        {"mpeg2_mp2.mpg", {3, 2, 1, 320, 240, 25.0f, 100000, 170000, 64000, 48000, 2}, "(none)"},
        {"jpeg_640x480.jpg", {17}, "JPEG_SM"},
        {"png_320x240.png", {16}, "PNG_LRG"},
        {"lpcm_s16be.pcm", {0}, "LPCM"},
        {"wav_s16le.wav", {13, 0, 18, 0, 0, 0, 0, 1411200, 1411200, 44100, 2}, ""},
    };
    for (const Case& c : cases) {
        psi_info psi = make_psi(c.stream);
        EXPECT_EQ(name_of(get_dlna_profile(&psi, dmstest::fixture(c.fixture).c_str())), c.expected)
            << c.fixture;
    }
    // 192-byte packets with real stamps: "_T"; with tstampEnabled clear the file is not read.
    psi_info ts = make_psi({2, 2, 7, 720, 576, 25.0f, 3000000, 3500000, 384000, 48000, 2, 1});
    EXPECT_EQ(name_of(get_dlna_profile(&ts, dmstest::fixture("h264_aac.m2ts").c_str())),
              "MPEG_TS_SD_EU_T");
    // The record is otherwise the same as above, so the change from "_T" to "_ISO" follows the
    // flag.
    ts.tstampEnabled = 0;
    EXPECT_EQ(name_of(get_dlna_profile(&ts, dmstest::fixture("h264_aac.ts").c_str())),
              "MPEG_TS_SD_EU_ISO");
}

TEST(ProtocolInfo, LayoutOfTheFourthField)
{
    ASSERT_NE(avc_hd_ac3_t(), nullptr);
    // The flags print as 8 hex digits followed by 24 zeros, and the operation value 0x11 prints as
    // "11". The speed list appears between them as given.
    EXPECT_EQ(protocol(1, "-2,2,4", 0, 0x11, 0x01500000, avc_hd_ac3_t()),
              "http-get:*:video/vnd.dlna.mpeg-tts:DLNA.ORG_PN=AVC_TS_MP_HD_AC3_T;DLNA.ORG_OP=11;"
              "DLNA.ORG_PS=-2,2,4;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01500000000000000000000000000000");

    // An MPEG-2 HD record without time stamps; the profile found for it serves the remaining
    // checks of this test.
    psi_info ts = make_psi({2, 2, 7, 1920, 1080, 29.97f, 8000000, 8400000, 384000});
    const dlna_profile* hd_iso = get_profile_mpeg2_ts(&ts, "/nonexistent.ts");
    ASSERT_NE(hd_iso, nullptr);
    // With a host the third field becomes the DTCP type carrying host, port and the original MIME
    // type, and the profile name gains the prefix "DTCP_". The quotes are expected escaped twice.
    // Operation 0 and the speed "1" leave their parameters out.
    EXPECT_EQ(protocol(1, "1", 0, 0, 0x01310000, hd_iso, "192.168.1.5", 8201),
              "http-get:*:application/x-dtcp1;DTCP1HOST=192.168.1.5;DTCP1PORT=8201;"
              "CONTENTFORMAT=&amp;quot;video/mpeg&amp;quot;:DLNA.ORG_PN=DTCP_MPEG_TS_HD_NA_ISO;"
              "DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01310000000000000000000000000000");
    EXPECT_EQ(protocol(1, "1", 0, 0, 0x01310000, hd_iso),
              "http-get:*:video/mpeg:DLNA.ORG_PN=MPEG_TS_HD_NA_ISO;DLNA.ORG_CI=0;"
              "DLNA.ORG_FLAGS=01310000000000000000000000000000")
        << "no DTCP host: the DTCP form is left out";

    // CI and the flags are written even when zero, unlike the operation and speed parts, which
    // appear here because neither has its default value.
    EXPECT_EQ(protocol(1, "1,2", 1, 0x01, 0, hd_iso),
              "http-get:*:video/mpeg:DLNA.ORG_PN=MPEG_TS_HD_NA_ISO;DLNA.ORG_OP=01;"
              "DLNA.ORG_PS=1,2;DLNA.ORG_CI=1;DLNA.ORG_FLAGS=00000000000000000000000000000000");
    // Mode 0 drops the leading "http-get:*:" and keeps the MIME type and the fourth field.
    EXPECT_EQ(protocol(0, "1", 0, 0, 0, hd_iso),
              "video/mpeg:DLNA.ORG_PN=MPEG_TS_HD_NA_ISO;DLNA.ORG_CI=0;"
              "DLNA.ORG_FLAGS=00000000000000000000000000000000");
}

TEST(ProtocolInfo, WavHasNoProfileNameAndLongTextsAreCut)
{
    psi_info wav = make_psi({13, 0, 18, 0, 0, 0, 0, 0, 0, 44100, 2});
    const dlna_profile* p = get_profile_wave(&wav);
    ASSERT_NE(p, nullptr);
    // The WAV record has an empty profile name, so the field begins with the operation part and no
    // empty DLNA.ORG_PN is written.
    EXPECT_EQ(protocol(1, "1", 0, 0x01, 0x00100000, p),
              "http-get:*:audio/wav:DLNA.ORG_OP=01;DLNA.ORG_CI=0;"
              "DLNA.ORG_FLAGS=00100000000000000000000000000000");
    // Searching backwards from position 0 can only match at the very start, so this is a prefix
    // test. A speed list is written even with operation 0.
    EXPECT_EQ(protocol(1, "2", 0, 0, 0, p).rfind("http-get:*:audio/wav:DLNA.ORG_PS=2;", 0), 0u);

    // 600 digits alone exceed the space for the fourth field, so the cut falls inside the speed
    // list.
    std::string speeds(600, '4');
    std::string cut = protocol(1, speeds.c_str(), 0, 0, 0, p);
    // 447 characters and the terminator make 448 bytes. The 21 characters before the field are not
    // part of that limit, so the whole text has 468.
    EXPECT_EQ(cut.size(), strlen("http-get:*:audio/wav:") + 447) << "the fourth field fits 448 bytes";
    // Without a profile there is no text at all, and the helper turns the null into this word.
    EXPECT_EQ(protocol(1, "1", 0, 0, 0, nullptr), "(null)");
}
