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

const std::string Z24(24, '0');

struct Context {
    Context()
    {
        scantest::probe_service();
        memset(&settings, 0, sizeof settings);
        ctx.settings = &settings;
        snprintf(ctx.FileHttpBaseURL, sizeof ctx.FileHttpBaseURL, "http://127.0.0.1:4321/cds/ContentDir");
        snprintf(ctx.host, sizeof ctx.host, "127.0.0.1");
        ctx.port = 4321;
        ctx.dtcp_port = 4322;
        ctx.src_protocol_list = buffer_new();
        ctx.other_protocol_list = buffer_new();
        unsetenv("metaInfoDir");
    }
    ~Context()
    {
        buffer_free(ctx.src_protocol_list);
        buffer_free(ctx.other_protocol_list);
    }
    cds_object* build(const std::string& path, uint64_t size = 0)
    {
        const char* slash = strrchr(path.c_str(), '/');
        if (!size) size = dmstest::read_file(path).size();
        return create_new_item(&ctx, 10000, path.c_str(), size, slash ? slash + 1 : path.c_str(), "1", 0);
    }
    std::string list(buffer* b) { return b && b->data ? std::string(b->data, b->len) : ""; }
    DmsOpenSettings settings;
    virdir_context ctx{};
};

struct Row {
    const char* file;
    const char* cls;
    const char* protocol;  // whole protocolInfo
    const char* duration;  // itemDurationString
    int width, height;
};

class FixtureItem : public ::testing::TestWithParam<Row> {};

TEST_P(FixtureItem, IsBuiltAsExpected)
{
    const Row& r = GetParam();
    Context c;
    cds_object* item = c.build(fixture(r.file));
    ASSERT_NE(item, nullptr) << r.file;
    EXPECT_STREQ(item->mime_class, r.cls);
    EXPECT_EQ(std::string(item->file_info.protocol), r.protocol);
    EXPECT_STREQ(item->file_info.itemDurationString, r.duration);
    EXPECT_EQ(item->file_info.videoWidth, r.width);
    EXPECT_EQ(item->file_info.videoHeight, r.height);
    release_new_item(&c.ctx, item);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, FixtureItem, ::testing::Values(
    Row{"mp3_id3v23.mp3", "object.item.audioItem.musicTrack",
        "http-get:*:audio/mpeg:DLNA.ORG_PN=MP3;DLNA.ORG_OP=11;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01500000000000000000000000000000", "00:00:02.037", 0, 0},
    Row{"mp3_id3v24.mp3", "object.item.audioItem.musicTrack",
        "http-get:*:audio/mpeg:DLNA.ORG_PN=MP3;DLNA.ORG_OP=11;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01500000000000000000000000000000", "00:00:02.037", 0, 0},
    Row{"h264_aac.ts", "object.item.videoItem",
        "http-get:*:video/mpeg2:DLNA.ORG_OP=11;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01500000000000000000000000000000", "00:00:02.021", 320, 240},
    Row{"h264_aac.m2ts", "object.item.videoItem",
        "http-get:*:video/mp2t:DLNA.ORG_OP=11;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01500000000000000000000000000000", "00:00:02.021", 320, 240},
    Row{"mpeg2_mp2.mpg", "object.item.videoItem",
        "http-get:*:video/mpeg:DLNA.ORG_OP=11;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01500000000000000000000000000000", "00:00:02.010", 320, 240},
    Row{"h264_aac.mp4", "object.item.videoItem",
        "http-get:*:video/mp4:DLNA.ORG_OP=11;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01500000000000000000000000000000", "00:00:02", 320, 240},
    Row{"h264_aac.mkv", "object.item.videoItem",
        "http-get:*:video/x-matroska:DLNA.ORG_OP=11;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01500000000000000000000000000000", "00:00:02.021", 320, 240},
    Row{"wmv2_wma.wmv", "object.item.videoItem",
        "http-get:*:video/x-ms-wmv:DLNA.ORG_PN=WMVSPML_BASE;DLNA.ORG_OP=11;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01500000000000000000000000000000", "00:00:02.086", 320, 240},
    Row{"wav_s16le.wav", "object.item.audioItem.musicTrack",
        "http-get:*:audio/wav:DLNA.ORG_OP=11;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01500000000000000000000000000000", "", 0, 0},
    Row{"lpcm_s16be.pcm", "object.item.audioItem.musicTrack",
        "http-get:*:audio/l16:DLNA.ORG_OP=11;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01500000000000000000000000000000", "", 0, 0},
    Row{"aac_adts.aac", "object.item.audioItem.musicTrack",
        "http-get:*:audio/vnd.dlna.adts:DLNA.ORG_PN=AAC_ADTS_320;DLNA.ORG_OP=11;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01500000000000000000000000000000", "00:00:02.055", 0, 0},
    Row{"jpeg_640x480.jpg", "object.item.imageItem.photo",
        "http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_SM;DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=00d00000000000000000000000000000", "", 640, 480},
    Row{"jpeg_160x120.jpg", "object.item.imageItem.photo",
        "http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_TN;DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=00d00000000000000000000000000000", "", 160, 120},
    Row{"jpeg_5000x2400.jpg", "object.item.imageItem.photo",
        "http-get:*:image/jpeg:DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=00d00000000000000000000000000000", "", 5000, 2400},
    Row{"png_320x240.png", "object.item.imageItem.photo",
        "http-get:*:image/png:DLNA.ORG_PN=PNG_LRG;DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=00d00000000000000000000000000000", "", 320, 240},
    Row{"gif_160x120.gif", "object.item.imageItem.photo",
        "http-get:*:image/gif:DLNA.ORG_PN=GIF_LRG;DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=00d00000000000000000000000000000", "", 160, 120},
    Row{"empty.mp4", "object.item.videoItem",
        "http-get:*:video/mp4:DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01500000000000000000000000000000", "", 0, 0},
    Row{"text.mp4", "object.item.videoItem",
        "http-get:*:video/mp4:DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01500000000000000000000000000000", "", 0, 0},
    Row{"truncated.mp4", "object.item.videoItem",
        "http-get:*:video/mp4:DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01500000000000000000000000000000", "", 0, 0}),
    [](const auto& info) {
        std::string n = info.param.file;
        for (char& ch : n) if (!isalnum((unsigned char)ch)) ch = '_';
        return n;
    });


TEST(ItemBuilding, RefusedFilesLeaveNothing)
{
    Context c;
    dmstest::TempDir dir;
    std::string seed = dmstest::read_file(fixture("mp3_id3v23.mp3"));
    const std::string bad[] = {
        dir.file("a;EncEnabled=No.mp3"), dir.file("line\nbreak.mp3"), dir.file("noext"),
        dir.file("unknown.xyz"), dir.file(std::string(250, 'n') + ".mp3")};
    for (const std::string& path : bad) {
        dmstest::write_file(path, seed);
        EXPECT_EQ(c.build(path, seed.size()), nullptr) << path;
    }
    EXPECT_EQ(c.list(c.ctx.src_protocol_list), "");
    EXPECT_EQ(c.list(c.ctx.other_protocol_list), "");
}

TEST(ItemBuilding, UrlTitleAndDtcp)
{
    Context c;
    c.ctx.DTCPprotected = 1;
    dmstest::TempDir dir;
    std::string path = dir.file("My Song (live) \xc3\xa4.mp3");
    scantest::copy_file(fixture("mp3_id3v23.mp3"), path);
    cds_object* item = c.build(path);
    ASSERT_NE(item, nullptr);
    EXPECT_STREQ(item->file_info.url, "http://127.0.0.1:4321/cds/ContentDir/10000_My+Song+%28live%29+%c3%a4.mp3");
    EXPECT_EQ(item->dlna_info.DlnaFlags, 0x01510000u);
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
    cds_object* item = create_new_item(&c.ctx, 10001, path.c_str(), 10, "news.rec", "1", 1);
    ASSERT_NE(item, nullptr);
    EXPECT_STREQ(item->mime_class, "object.item.videoItem");
    ASSERT_NE(item->dlna_info.profile, nullptr);
    EXPECT_STREQ(item->dlna_info.profile->profile_id, "MPEG_TS_HD_NA_ISO");
    EXPECT_EQ(item->file_info.MediaType, 4u);
    release_new_item(&c.ctx, item);
}

TEST(ItemBuilding, MediaTypeOfUnprobedFilesComesFromTheExtension)
{
    struct Case { const char* ext; int ctt; int type; uint32_t transport; int w, h; } cases[] = {
        {"wav", 0, 1, 0, 0, 0}, {"jpg", 0, 8, 17, 640, 480}, {"png", 0, 8, 16, 0, 0},
        {"gif", 0, 8, 0, 0, 0}, {"avi", 0, 4, 9, 0, 0}, {"avi", 1, 4, 0, 0, 0},
        {"wmv", 0, 4, 8, 0, 0}, {"mkv", 0, 4, 12, 0, 0}, {"srt", 0, 0, 0, 0, 0}, {"mp3", 0, 1, 0, 0, 0},
    };
    DmsOpenSettings* s = getDmsOpenSettings();
    for (const Case& k : cases) {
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
    psi.numchan = 9;
    psi.avgBitrate = 1000;
    psi.vbitrate = 5000;
    EXPECT_EQ(get_media_type(&psi, "MPG"), 4);
    EXPECT_EQ(psi.numchan, 2u);
    EXPECT_EQ(psi.vbitrate, 1000u);
}

TEST(ItemBuilding, DurationTextAndUrlEncoding)
{
    char text[24];
    convert_duration_to_didl_string(text, 3723, 456);
    EXPECT_STREQ(text, "01:02:03.456");
    convert_duration_to_didl_string(text, 3723, 0);
    EXPECT_STREQ(text, "01:02:03");
    convert_duration_to_didl_string(text, 360000, 5);
    EXPECT_STREQ(text, "100:00:00.005");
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
    memset(&psi, 0xAB, sizeof psi);
    EXPECT_EQ(get_item_psi_info(item, speeds, &psi), 0);
    EXPECT_STREQ(speeds, "keep");
    EXPECT_EQ(psi.psiValid, 0xAB);

    cds_object_set_fullpath(item, fixture("h264_aac.ts").c_str());
    item->file_info.itemSize = dmstest::read_file(fixture("h264_aac.ts")).size();
    EXPECT_EQ(get_item_psi_info(item, speeds, &psi), 1);
    EXPECT_STREQ(speeds, "1");
    EXPECT_EQ(psi.videoCodec, 5u);
    EXPECT_EQ(psi.duration / 100, 20u);
    cds_object_destroy(item);
}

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
    cds_object* fast = fake_item(&p, ("http-get:*:video/vnd.dlna.mpeg-tts:DLNA.ORG_PN=AVC_TS_X;DLNA.ORG_OP=11;DLNA.ORG_PS=-2,2;" + f).c_str(), "-2\\,2");
    cds_object* faster = fake_item(&p, ("http-get:*:video/vnd.dlna.mpeg-tts:DLNA.ORG_PN=AVC_TS_X;DLNA.ORG_OP=11;DLNA.ORG_PS=4;" + f).c_str(), "4");
    cds_object* plain = fake_item(nullptr, ("http-get:*:video/mp4:DLNA.ORG_OP=01;" + f).c_str(), "1");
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
    for (cds_object* it : {first, same, fast, faster, plain, song}) cds_object_destroy(it);
}

TEST(ProtocolList, ScannedItemsFillTheLists)
{
    Context c;
    for (const char* f : {"mp3_id3v23.mp3", "mp3_id3v24.mp3", "text.mp4", "empty.mp4"}) {
        cds_object* item = c.build(fixture(f));
        ASSERT_NE(item, nullptr) << f;
        release_new_item(&c.ctx, item);
    }
    EXPECT_EQ(c.list(c.ctx.src_protocol_list),
              "http-get:*:audio/mpeg:DLNA.ORG_PN=MP3;DLNA.ORG_OP=11;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01500000" + Z24);
    EXPECT_EQ(c.list(c.ctx.other_protocol_list),
              "http-get:*:video/mp4:DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01500000" + Z24);
}

TEST(TranscodeSetting, TextIsTurnedIntoServiceNumbers)
{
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
    EXPECT_EQ(w, 1u);
    EXPECT_EQ(mt, 77u);
    get_xcodePsi("TranscodeEnabled=No;Bogus;OutVideoCodec=VP8;OutWidth=320x;OutHeight", &ac, &vc, &mt, &w, &h);
    EXPECT_EQ(vc, DlnaToTavrinVideoCodec(5));
    EXPECT_EQ(w, 320u);
    EXPECT_EQ(mt, DlnaToTavrinTransportType(2));
}

}  // namespace
