// Items built from the committed media fixtures through the real probe and
// the real profiles: class, MIME type, protocolInfo, duration and picture
// size; the bad files; and the server-wide protocol lists.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>

#include "buffer.h"
#include "dms_profiles.h"
#include "dirdbase_item_internal.h"
#include "mime_table.h"
#include "scan_support.h"

using dmstest::fixture;

namespace {

// Completes the eight leading digits of DLNA.ORG_FLAGS to the 32 that the field has.
const std::string Z24(24, '0');

// The least that create_new_item needs: a context with addresses, ports and two protocol lists,
// without a running server. Tests build items through build() and hand them back with
// release_new_item.
struct Context {
    Context()
    {
        scantest::probe_service();
        memset(&settings, 0, sizeof settings);
        // Points to the settings member of this same object, so a Context must not be copied.
        ctx.settings = &settings;
        snprintf(ctx.FileHttpBaseURL, sizeof ctx.FileHttpBaseURL, "http://127.0.0.1:4321/cds/ContentDir");
        snprintf(ctx.host, sizeof ctx.host, "127.0.0.1");
        ctx.port = 4321;
        ctx.dtcp_port = 4322;
        ctx.src_protocol_list = buffer_new();
        // Entries for items without a DLNA profile go here, and those with one go to
        // src_protocol_list. ProtocolList below shows the split.
        ctx.other_protocol_list = buffer_new();
        // A value left in the environment of whoever runs the tests could otherwise change the
        // results.
        unsetenv("metaInfoDir");
    }
    ~Context()
    {
        buffer_free(ctx.src_protocol_list);
        buffer_free(ctx.other_protocol_list);
    }
    // Each item gets id 10000 and parent "1", and the last argument of 0 says that it is no
    // recording. A size of 0 means that the real size is read from the file.
    cds_object* build(const std::string& path, uint64_t size = 0)
    {
        const char* slash = strrchr(path.c_str(), '/');
        if (!size) size = dmstest::read_file(path).size();
        return create_new_item(&ctx, 10000, path.c_str(), size, slash ? slash + 1 : path.c_str(), "1", 0);
    }
    // A list that has no text yet may have no data pointer, and it counts as empty.
    std::string list(buffer* b) { return b && b->data ? std::string(b->data, b->len) : ""; }
    DmsOpenSettings settings;
    virdir_context ctx{};
};

// What one fixture must turn into. The whole protocolInfo text is compared, so a change in the
// order of its fields fails a row just as a wrong value does.
struct Row {
    const char* file;
    const char* cls;
    const char* protocol;  // whole protocolInfo
    // Empty where no duration is known, as for pictures and for the MP4 files that cannot be
    // probed.
    const char* duration;  // itemDurationString
    int width, height;
    const char* label;     // label of the DLNA profile; nullptr: no profile
};

class FixtureItem : public ::testing::TestWithParam<Row> {};

TEST_P(FixtureItem, IsBuiltAsExpected)
{
    const Row& r = GetParam();
    Context c;
    cds_object* item = c.build(fixture(r.file));
    // Leaves the test here on a null item, because the checks that follow read through it.
    ASSERT_NE(item, nullptr) << r.file;
    EXPECT_STREQ(item->mime_class, r.cls);
    EXPECT_EQ(std::string(item->file_info.protocol), r.protocol);
    EXPECT_STREQ(item->file_info.itemDurationString, r.duration);
    EXPECT_EQ(item->file_info.videoWidth, r.width);
    EXPECT_EQ(item->file_info.videoHeight, r.height);
    const dlna_profile* p = item->dlna_info.profile;
    if (r.label) {
        ASSERT_NE(p, nullptr);
        EXPECT_STREQ(p->label, r.label);
    } else {
        // The streamed text is evaluated only when the check fails, that is, when p is not null,
        // so reading p->profile_id is sound.
        EXPECT_EQ(p, nullptr) << p->profile_id;
    }
    release_new_item(&c.ctx, item);
}

// These are macros and not constants because the rows join them to their neighbours as adjacent
// string literals, which only works with literals.
#define AV_FLAGS "DLNA.ORG_FLAGS=01500000000000000000000000000000"
#define IMAGE_FLAGS "DLNA.ORG_FLAGS=00d00000000000000000000000000000"
#define AUDIO "object.item.audioItem.musicTrack"
#define VIDEO "object.item.videoItem"
#define PHOTO "object.item.imageItem.photo"

// The H.264/AAC Matroska clip keeps no profile: Matroska has one only for HD
// with AC-3, which the AC-3 clip gets.
INSTANTIATE_TEST_SUITE_P(Fixtures, FixtureItem, ::testing::Values(
    Row{"mp3_id3v23.mp3", AUDIO, "http-get:*:audio/mpeg:DLNA.ORG_PN=MP3;DLNA.ORG_OP=11;DLNA.ORG_CI=0;" AV_FLAGS,
        "00:00:02.037", 0, 0, "2-ch"},
    Row{"mp3_id3v24.mp3", AUDIO, "http-get:*:audio/mpeg:DLNA.ORG_PN=MP3;DLNA.ORG_OP=11;DLNA.ORG_CI=0;" AV_FLAGS,
        "00:00:02.037", 0, 0, "2-ch"},
    Row{"h264_aac.ts", VIDEO,
        "http-get:*:video/mpeg:DLNA.ORG_PN=AVC_TS_MP_HD_AAC_ISO;DLNA.ORG_OP=11;DLNA.ORG_CI=0;" AV_FLAGS,
        "00:00:02.021", 1280, 720, "HD"},
    Row{"h264_aac.m2ts", VIDEO,
        "http-get:*:video/vnd.dlna.mpeg-tts:DLNA.ORG_PN=AVC_TS_MP_HD_AAC_T;DLNA.ORG_OP=11;DLNA.ORG_CI=0;" AV_FLAGS,
        "00:00:02.021", 1280, 720, "HD"},
    // Labels the streams meet: Main is no Baseline stream, High and MPEG audio
    // layer II fit no AVC name (a plain transport stream is video/mpeg then),
    // 5.1 AAC is MULT5 and an MP4 file is never ADTS, ".mts" is ".m2ts".
    Row{"h264_main_aac.mp4", VIDEO,
        "http-get:*:video/mp4:DLNA.ORG_PN=AVC_MP4_MP_SD_AAC_MULT5;DLNA.ORG_OP=11;DLNA.ORG_CI=0;" AV_FLAGS,
        "00:00:02", 720, 576, "SD"},
    Row{"h264_high_1080i_mp2.ts", VIDEO, "http-get:*:video/mpeg:DLNA.ORG_OP=11;DLNA.ORG_CI=0;" AV_FLAGS,
        "00:00:01.010", 1920, 1080, nullptr},
    Row{"aac_51.m4a", AUDIO,
        "http-get:*:audio/mp4:DLNA.ORG_PN=AAC_MULT5_ISO;DLNA.ORG_OP=11;DLNA.ORG_CI=0;" AV_FLAGS,
        "00:00:01", 0, 0, "2-ch multi"},
    Row{"h264_ac3.mts", VIDEO,
        "http-get:*:video/vnd.dlna.mpeg-tts:DLNA.ORG_PN=AVC_TS_MP_HD_AC3_T;DLNA.ORG_OP=11;DLNA.ORG_CI=0;" AV_FLAGS,
        "00:00:02.005", 1280, 720, "HD"},
    Row{"h264_qcif.3gp", VIDEO,
        "http-get:*:video/3gpp:DLNA.ORG_PN=AVC_3GPP_BL_QCIF15_AAC;DLNA.ORG_OP=11;DLNA.ORG_CI=0;" AV_FLAGS,
        "00:00:01", 176, 144, "QCIF15"},
    Row{"mpeg2_mp2.mpg", VIDEO, "http-get:*:video/mpeg:DLNA.ORG_PN=MPEG_PS_PAL;DLNA.ORG_OP=11;DLNA.ORG_CI=0;" AV_FLAGS,
        "00:00:01.930", 720, 576, "SD"},
    Row{"h264_aac.mp4", VIDEO,
        "http-get:*:video/mp4:DLNA.ORG_PN=AVC_MP4_BL_L3_SD_AAC;DLNA.ORG_OP=11;DLNA.ORG_CI=0;" AV_FLAGS,
        "00:00:02", 720, 576, "SD"},
    Row{"h264_aac.mkv", VIDEO, "http-get:*:video/x-matroska:DLNA.ORG_OP=11;DLNA.ORG_CI=0;" AV_FLAGS,
        "00:00:02.021", 320, 240, nullptr},
    Row{"h264_ac3.mkv", VIDEO,
        "http-get:*:video/x-matroska:DLNA.ORG_PN=AVC_MKV_MP_HD_AC3;DLNA.ORG_OP=11;DLNA.ORG_CI=0;" AV_FLAGS,
        "00:00:02.016", 1280, 720, "HD"},
    // WMV 8 video fits none of the WMV names (they carry WMV 9).
    Row{"wmv2_wma.wmv", VIDEO, "http-get:*:video/x-ms-wmv:DLNA.ORG_OP=11;DLNA.ORG_CI=0;" AV_FLAGS,
        "00:00:02.086", 320, 240, nullptr},
    // The WAV records carry no profile name.
    Row{"wav_s16le.wav", AUDIO, "http-get:*:audio/wav:DLNA.ORG_OP=11;DLNA.ORG_CI=0;" AV_FLAGS, "", 0, 0, "2-ch"},
    // Raw PCM is not probed: no duration, no time seek, and the rate a ".pcm" name is taken to have.
    Row{"lpcm_s16be.pcm", AUDIO,
        "http-get:*:audio/L16;rate=44100;channels=2:DLNA.ORG_PN=LPCM;DLNA.ORG_OP=01;DLNA.ORG_CI=0;" AV_FLAGS,
        "", 0, 0, "2-ch"},
    Row{"aac_adts.aac", AUDIO,
        "http-get:*:audio/vnd.dlna.adts:DLNA.ORG_PN=AAC_ADTS_320;DLNA.ORG_OP=11;DLNA.ORG_CI=0;" AV_FLAGS,
        "00:00:02.055", 0, 0, "2-ch"},
    Row{"jpeg_640x480.jpg", PHOTO, "http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_SM;DLNA.ORG_OP=01;DLNA.ORG_CI=0;" IMAGE_FLAGS,
        "", 640, 480, "picture"},
    Row{"jpeg_160x120.jpg", PHOTO, "http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_TN;DLNA.ORG_OP=01;DLNA.ORG_CI=0;" IMAGE_FLAGS,
        "", 160, 120, "icon"},
    Row{"jpeg_5000x2400.jpg", PHOTO, "http-get:*:image/jpeg:DLNA.ORG_OP=01;DLNA.ORG_CI=0;" IMAGE_FLAGS,
        "", 5000, 2400, nullptr},
    Row{"png_320x240.png", PHOTO, "http-get:*:image/png:DLNA.ORG_PN=PNG_LRG;DLNA.ORG_OP=01;DLNA.ORG_CI=0;" IMAGE_FLAGS,
        "", 320, 240, "picture"},
    Row{"gif_160x120.gif", PHOTO, "http-get:*:image/gif:DLNA.ORG_PN=GIF_LRG;DLNA.ORG_OP=01;DLNA.ORG_CI=0;" IMAGE_FLAGS,
        "", 160, 120, "picture"},
    Row{"empty.mp4", VIDEO, "http-get:*:video/mp4:DLNA.ORG_OP=01;DLNA.ORG_CI=0;" AV_FLAGS, "", 0, 0, nullptr},
    Row{"text.mp4", VIDEO, "http-get:*:video/mp4:DLNA.ORG_OP=01;DLNA.ORG_CI=0;" AV_FLAGS, "", 0, 0, nullptr},
    Row{"truncated.mp4", VIDEO, "http-get:*:video/mp4:DLNA.ORG_OP=01;DLNA.ORG_CI=0;" AV_FLAGS, "", 0, 0, nullptr}),
    [](const auto& info) {
        // Test names may hold only letters, digits and underscores, and must differ from each
        // other. The extension stays in the name, so h264_aac.ts and h264_aac.mp4 become
        // h264_aac_ts and h264_aac_mp4.
        std::string n = info.param.file;
        for (char& ch : n) if (!isalnum((unsigned char)ch)) ch = '_';
        return n;
    });


TEST(ItemBuilding, RefusedFilesLeaveNothing)
{
    Context c;
    dmstest::TempDir dir;
    // Real MP3 data under both names, so that the name alone is the reason for the refusal.
    std::string seed = dmstest::read_file(fixture("mp3_id3v23.mp3"));
    const std::string bad[] = {dir.file("noext"), dir.file("unknown.xyz")};
    for (const std::string& path : bad) {
        dmstest::write_file(path, seed);
        EXPECT_EQ(c.build(path, seed.size()), nullptr) << path;
    }
    // A refused file must not have announced its type, so both lists are still empty after the two
    // attempts.
    EXPECT_EQ(c.list(c.ctx.src_protocol_list), "");
    EXPECT_EQ(c.list(c.ctx.other_protocol_list), "");
}

// Names with ';', line breaks and paths past 255 characters are items too.
TEST(ItemBuilding, OddAndLongNamesArePublished)
{
    Context c;
    dmstest::TempDir dir;
    std::string seed = dmstest::read_file(fixture("mp3_id3v23.mp3"));
    // The first two names hold the ';' that also separates fields in protocolInfo and settings
    // text. The last is 254 characters long, within the usual limit of 255 for one name, and the
    // folder in front takes the full path past 255.
    const std::string names[] = {dir.file("Artist; feat. Other.mp3"), dir.file("a;EncEnabled=No.mp3"),
                                 dir.file("line\nbreak\r.mp3"), dir.file(std::string(250, 'n') + ".mp3")};
    for (const std::string& path : names) {
        dmstest::write_file(path, seed);
        cds_object* item = c.build(path, seed.size());
        ASSERT_NE(item, nullptr) << path;
        EXPECT_EQ(std::string(item->file_info.fullpath), path);
        release_new_item(&c.ctx, item);
    }
}

// A listed extension the MIME table lacks is reported with the file, never
// dropped without a word; ".mts" is in the table as ".m2ts".
TEST(ItemBuilding, ExtensionWithoutMimeTypeIsLogged)
{
    Context c;
    dmstest::TempDir dir;
    std::string path = dir.file("clip.xyz");
    scantest::copy_file(fixture("h264_ac3.mts"), path);
    // Output is captured only around the build, so the message searched for below comes from this
    // one file.
    testing::internal::CaptureStdout();
    cds_object* item = c.build(path);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(item, nullptr);
    EXPECT_NE(out.find("no MIME type for ext(xyz), " + path + " not added"), std::string::npos) << out;

    // The same stream under a known extension, here in capitals. It becomes an item, which shows
    // that the content was not what kept clip.xyz out.
    std::string mts = dir.file("CLIP0001.MTS");
    scantest::copy_file(fixture("h264_ac3.mts"), mts);
    item = c.build(mts);
    ASSERT_NE(item, nullptr);
    EXPECT_STREQ(item->dlna_info.profile->profile_id, "AVC_TS_MP_HD_AC3_T");
    release_new_item(&c.ctx, item);
}

TEST(ItemBuilding, UrlTitleAndDtcp)
{
    Context c;
    // Has to be set before the build, since protection changes the flags, the MIME type and the
    // profile name of the item as it is made.
    c.ctx.DTCPprotected = 1;
    dmstest::TempDir dir;
    std::string path = dir.file("My Song (live) \xc3\xa4.mp3");
    scantest::copy_file(fixture("mp3_id3v23.mp3"), path);
    cds_object* item = c.build(path);
    ASSERT_NE(item, nullptr);
    // The id and an underscore come before the encoded title. A space becomes '+', the brackets
    // %28 and %29, and the two UTF-8 bytes of the umlaut %c3%a4 in lower case.
    EXPECT_STREQ(item->file_info.url, "http://127.0.0.1:4321/cds/ContentDir/10000_My+Song+%28live%29+%c3%a4.mp3");
    // The usual audio flags 0x01500000 plus 0x00010000 for the protected item.
    EXPECT_EQ(item->dlna_info.DlnaFlags, 0x01510000u);
    // rfind with position 0 tests for a prefix. The port is dtcp_port, 4322, and not the 4321 of
    // the plain URL.
    EXPECT_EQ(std::string(item->dlna_info.proto_mime).rfind("application/x-dtcp1;DTCP1HOST=127.0.0.1;DTCP1PORT=4322;", 0), 0u);
    EXPECT_NE(strstr(item->file_info.protocol, "DLNA.ORG_PN=DTCP_MP3;"), nullptr);
    EXPECT_EQ(item->file_info.dtcp_protected, 1u);
    release_new_item(&c.ctx, item);
}

TEST(ItemBuilding, RecordingOfUnknownExtensionIsAVideoWithTheRecordingProfile)
{
    Context c;
    dmstest::TempDir dir;
    std::string path = dir.file("news.rec");
    scantest::copy_file(fixture("h264_aac.ts"), path);
    // The last argument of 1 marks a recording. That lets the unknown extension through, and the
    // given size of 10 need not match the file.
    cds_object* item = create_new_item(&c.ctx, 10001, path.c_str(), 10, "news.rec", "1", 1);
    ASSERT_NE(item, nullptr);
    EXPECT_STREQ(item->mime_class, "object.item.videoItem");
    ASSERT_NE(item->dlna_info.profile, nullptr);
    // The profile follows from being a recording and not from the stream: the same file named .ts
    // gets AVC_TS_MP_HD_AAC_ISO in the fixture table.
    EXPECT_STREQ(item->dlna_info.profile->profile_id, "MPEG_TS_HD_NA_ISO");
    EXPECT_EQ(item->file_info.MediaType, 4u);
    release_new_item(&c.ctx, item);
}

TEST(ItemBuilding, MediaTypeOfUnprobedFilesComesFromTheExtension)
{
    // The type is 1 for audio, 4 for video, 8 for pictures and 0 for an extension that is none of
    // these. The transport value and the picture size are written into the zeroed record as a side
    // effect; "avi" loses its transport value when CTT_TEST is on.
    struct Case { const char* ext; int ctt; int type; uint32_t transport; int w, h; } cases[] = {
        {"wav", 0, 1, 0, 0, 0}, {"jpg", 0, 8, 17, 640, 480}, {"png", 0, 8, 16, 0, 0},
        {"gif", 0, 8, 0, 0, 0}, {"avi", 0, 4, 9, 0, 0}, {"avi", 1, 4, 0, 0, 0},
        {"wmv", 0, 4, 8, 0, 0}, {"mkv", 0, 4, 12, 0, 0}, {"srt", 0, 0, 0, 0, 0}, {"mp3", 0, 1, 0, 0, 0},
    };
    DmsOpenSettings* s = getDmsOpenSettings();
    for (const Case& k : cases) {
        // The settings belong to the whole process, so the value is saved and put back for each
        // case. Without settings, the cases that need CTT_TEST on are left out.
        uint8_t saved = s ? s->CTT_TEST : 0;
        if (s) s->CTT_TEST = (uint8_t)k.ctt;
        else if (k.ctt) continue;
        psi_info psi;
        memset(&psi, 0, sizeof psi);
        EXPECT_EQ(get_media_type(&psi, k.ext), k.type) << k.ext;
        EXPECT_EQ(psi.mpegType, k.transport) << k.ext;
        EXPECT_EQ(psi.videoWidth, k.w);
        EXPECT_EQ(psi.videoHeight, k.h);
        if (s) s->CTT_TEST = saved;
    }
    psi_info psi;
    memset(&psi, 0, sizeof psi);
    psi.psiValid = 1;
    psi.mpegType = 2;
    psi.videoCodec = 2;
    psi.audioCodec = 1;
    // More channels than the function accepts: it must put 2 in place of the 9. The video rate of
    // 5000 above a total of 1000 is likewise cut to the total.
    psi.numchan = 9;
    psi.avgBitrate = 1000;
    psi.vbitrate = 5000;
    EXPECT_EQ(get_media_type(&psi, "MPG"), 4);
    EXPECT_EQ(psi.numchan, 2u);
    EXPECT_EQ(psi.vbitrate, 1000u);
}

// The video rate is bounded by the total only when the total is known: an
// unknown total keeps the probed rate, and an SD picture stays SD.
TEST(ItemBuilding, VideoRateIsBoundedOnlyByAKnownTotal)
{
    // In order: a video rate above the total is cut to it, a missing one takes the total, a
    // smaller one is kept, and with the total unknown the probed 5000 stays instead of being cut
    // to 0. In the last case nothing but the audio rate is known, so the result is 0.
    struct Case { uint32_t avg, v, a, expect; } cases[] = {
        {1000, 5000, 0, 1000}, {1000, 0, 0, 1000}, {1000, 800, 0, 800}, {0, 5000, 0, 5000}, {0, 0, 192000, 0},
    };
    for (const Case& k : cases) {
        psi_info psi;
        memset(&psi, 0, sizeof psi);
        psi.psiValid = 1;
        psi.mpegType = DlnaTransportType_eMp4;
        psi.videoCodec = DlnaVideoCodec_eH264;
        psi.audioCodec = DlnaAudioCodec_eAac;
        psi.videoWidth = 720;
        psi.videoHeight = 576;
        psi.framerate = 25.0f;
        psi.avgBitrate = k.avg;
        psi.vbitrate = k.v;
        psi.abitrate = k.a;
        EXPECT_EQ(get_media_type(&psi, "mp4"), 4);
        EXPECT_EQ(psi.vbitrate, k.expect) << k.avg << " " << k.v;
        // The corrected record goes straight on to the profile choice, and each of the five cases
        // must end at the same SD name.
        const dlna_profile* p = get_dlna_profile(&psi, "/m/clip.mp4");
        ASSERT_NE(p, nullptr);
        EXPECT_STREQ(p->profile_id, "AVC_MP4_BL_L3_SD_AAC");
    }
}

TEST(ItemBuilding, DurationTextAndUrlEncoding)
{
    char text[24];
    // 3723 seconds are 1 hour, 2 minutes and 3 seconds. The fraction is left out when the
    // milliseconds are 0, and the hours may grow past two digits, as 360000 seconds show.
    convert_duration_to_didl_string(text, 3723, 456);
    EXPECT_STREQ(text, "01:02:03.456");
    convert_duration_to_didl_string(text, 3723, 0);
    EXPECT_STREQ(text, "01:02:03");
    convert_duration_to_didl_string(text, 360000, 5);
    EXPECT_STREQ(text, "100:00:00.005");
    // The result is a heap string that the caller frees. The marks '-', '_', '.' and '~' stay as
    // they are, while '/' is encoded so that a name cannot add a path step.
    char* enc = url_encode("a-b_c.d~e/f");
    EXPECT_STREQ(enc, "a-b_c.d~e%2ff");
    free(enc);
    EXPECT_EQ(is_image_extension("JPEG"), 1);
    EXPECT_EQ(is_image_extension("mp4"), 0);
}

TEST(ItemProbe, InvalidRecordIsAFailureAndSpeedsStayUntouched)
{
    Context c;
    cds_object* item = cds_object_create();
    ASSERT_NE(item, nullptr);
    cds_object_set_fullpath(item, fixture("text.mp4").c_str());
    item->file_info.itemSize = dmstest::read_file(fixture("text.mp4")).size();
    char speeds[DMS_PLAY_SPEED_CAP] = "keep";
    psi_info psi;
    // A pattern that a probe would not leave behind. The check of psiValid after the failed call
    // shows that the caller's record was not overwritten.
    memset(&psi, 0xAB, sizeof psi);
    EXPECT_EQ(get_item_psi_info(item, speeds, &psi), 0);
    EXPECT_STREQ(speeds, "keep");
    EXPECT_EQ(psi.psiValid, 0xAB);

    cds_object_set_fullpath(item, fixture("h264_aac.ts").c_str());
    item->file_info.itemSize = dmstest::read_file(fixture("h264_aac.ts")).size();
    EXPECT_EQ(get_item_psi_info(item, speeds, &psi), 1);
    EXPECT_STREQ(speeds, "1");
    EXPECT_EQ(psi.videoCodec, 5u);
    // The duration is in milliseconds: anything from 2000 to 2099 passes, which covers the 2.021
    // seconds in the fixture table.
    EXPECT_EQ(psi.duration / 100, 20u);
    cds_object_destroy(item);
}

// An item with only the fields that merging needs. The profile is kept as a pointer and must
// outlive the item; the caller destroys the item with cds_object_destroy.
cds_object* fake_item(dlna_profile* profile, const char* protocol, const char* speeds)
{
    cds_object* item = cds_object_create();
    item->dlna_info.profile = profile;
    snprintf(item->file_info.protocol, CDS_PROTOCOL_CAP, "%s", protocol);
    snprintf(item->dlna_info.play_speed, CDS_PLAY_SPEED_CAP, "%s", speeds);
    return item;
}

TEST(ProtocolList, EntriesAreMergedAndGainOneSpeedPairAtMost)
{
    Context c;
    dlna_profile p = {"AVC_TS_X", "video/vnd.dlna.mpeg-tts", "HD", 0};
    const std::string f = "DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01500000" + Z24;
    const std::string a = "http-get:*:video/vnd.dlna.mpeg-tts:DLNA.ORG_PN=AVC_TS_X;DLNA.ORG_OP=01;" + f;
    cds_object* first = fake_item(&p, a.c_str(), "1");
    cds_object* same = fake_item(&p, a.c_str(), "1");
    // play_speed holds the comma escaped as "\,", the protocol text holds it plain. The merged
    // entry must use the escaped form, since a plain comma separates entries in the list.
    cds_object* fast = fake_item(&p, ("http-get:*:video/vnd.dlna.mpeg-tts:DLNA.ORG_PN=AVC_TS_X;DLNA.ORG_OP=11;DLNA.ORG_PS=-2,2;" + f).c_str(), "-2\\,2");
    cds_object* faster = fake_item(&p, ("http-get:*:video/vnd.dlna.mpeg-tts:DLNA.ORG_PN=AVC_TS_X;DLNA.ORG_OP=11;DLNA.ORG_PS=4;" + f).c_str(), "4");
    cds_object* plain = fake_item(nullptr, ("http-get:*:video/mp4:DLNA.ORG_OP=01;" + f).c_str(), "1");
    // The first item makes the entry and its double adds nothing. The fast one turns OP=01 into
    // OP=11 and adds its speeds; the faster one, sent twice, finds speeds already there and
    // changes nothing. The plain item has no profile and goes to the other list.
    for (cds_object* it : {first, same, fast, faster, faster, plain}) EXPECT_EQ(dirdb_merge_protocol(&c.ctx, it), 0);
    EXPECT_EQ(c.list(c.ctx.src_protocol_list),
              "http-get:*:video/vnd.dlna.mpeg-tts:DLNA.ORG_PN=AVC_TS_X;DLNA.ORG_OP=11;DLNA.ORG_PS=-2\\,2;" + f);
    EXPECT_EQ(c.list(c.ctx.other_protocol_list), "http-get:*:video/mp4:DLNA.ORG_OP=01;" + f);

    dlna_profile q = {"MP3", "audio/mpeg", "", 0};
    cds_object* song = fake_item(&q, ("http-get:*:audio/mpeg:DLNA.ORG_PN=MP3;DLNA.ORG_OP=01;" + f).c_str(), "1");
    EXPECT_EQ(dirdb_merge_protocol(&c.ctx, song), 0);
    EXPECT_EQ(c.list(c.ctx.src_protocol_list),
              "http-get:*:video/vnd.dlna.mpeg-tts:DLNA.ORG_PN=AVC_TS_X;DLNA.ORG_OP=11;DLNA.ORG_PS=-2\\,2;" + f +
              ",http-get:*:audio/mpeg:DLNA.ORG_PN=MP3;DLNA.ORG_OP=01;" + f);
    // Each object is listed once here, although faster was merged twice, because it may be
    // destroyed only once.
    for (cds_object* it : {first, same, fast, faster, plain, song}) cds_object_destroy(it);
}

TEST(ProtocolList, ScannedItemsFillTheLists)
{
    Context c;
    for (const char* f : {"mp3_id3v23.mp3", "mp3_id3v24.mp3", "text.mp4", "empty.mp4"}) {
        cds_object* item = c.build(fixture(f));
        ASSERT_NE(item, nullptr) << f;
        // The item is released before the lists are read, so an entry has to be the list's own
        // text and not a pointer into the item.
        release_new_item(&c.ctx, item);
    }
    EXPECT_EQ(c.list(c.ctx.src_protocol_list),
              "http-get:*:audio/mpeg:DLNA.ORG_PN=MP3;DLNA.ORG_OP=11;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01500000" + Z24);
    EXPECT_EQ(c.list(c.ctx.other_protocol_list),
              "http-get:*:video/mp4:DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01500000" + Z24);
}

TEST(TranscodeSetting, TextIsTurnedIntoServiceNumbers)
{
    // The odd start values for width and height show later whether a call has written to them.
    uint32_t ac = 0, vc = 0, mt = 0, w = 1, h = 2;
    get_xcodePsi("TranscodeEnabled=Yes;OutVideoCodec=MPEG;OutWidth=720;OutHeight=480;OutAudioCodec=MPEG;",
                 &ac, &vc, &mt, &w, &h);
    EXPECT_EQ(vc, DlnaToTavrinVideoCodec(2));
    EXPECT_EQ(ac, DlnaToTavrinAudioCodec(1));
    EXPECT_EQ(mt, DlnaToTavrinTransportType(2));
    EXPECT_EQ(w, 720u);
    EXPECT_EQ(h, 480u);

    mt = 77; w = 1; h = 2;
    get_xcodePsi("", &ac, &vc, &mt, &w, &h);
    EXPECT_EQ(vc, DlnaToTavrinVideoCodec(5));
    EXPECT_EQ(ac, DlnaToTavrinAudioCodec(3));
    EXPECT_EQ(mt, 77u);
    get_xcodePsi("OutWidth=100;OutHeight=50;", &ac, &vc, &mt, &w, &h);
    // Width 100 is ignored because the text has no TranscodeEnabled key, and the transport marker
    // 77 stays as well.
    EXPECT_EQ(w, 1u);
    EXPECT_EQ(mt, 77u);
    // The key counts even with the value No: width and transport type are now written. The unknown
    // VP8 falls back to video codec 5, "320x" is read up to the first character that is no digit,
    // and the entries without '=' do no harm.
    get_xcodePsi("TranscodeEnabled=No;Bogus;OutVideoCodec=VP8;OutWidth=320x;OutHeight", &ac, &vc, &mt, &w, &h);
    EXPECT_EQ(vc, DlnaToTavrinVideoCodec(5));
    EXPECT_EQ(w, 320u);
    EXPECT_EQ(mt, DlnaToTavrinTransportType(2));
}

}  // namespace
