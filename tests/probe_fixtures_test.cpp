// Probing the committed media fixtures through the streaming service: the
// stream information each one yields, the invalid records of bad files, the
// still-image records, and the media-information cache.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <vector>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include "dlna_stream.h"
#include "dms_profiles.h"
#include "dms_test.h"
#include "mime_table.h"

namespace {

struct Service {
    DlnaHandle h;
    Service() {
        DlnaInitSettings s{};
        s.maxSessions = 600;
        h = DlnaInit(&s);
    }
    ~Service() { DlnaUnInit(h); }
};

std::string probe_source(const std::string& path, const std::string& infoDir = "") {
    struct stat st{};
    stat(path.c_str(), &st);
    std::string s = "/File=" + path + ";";
    if (!infoDir.empty()) s += "MediaInfoDir=" + infoDir + ";";
    s += "ByteRangeBegin=0;ByteRangeEnd=" + std::to_string(st.st_size) +
         ";EncEnabled=No;PlaySpeed=1;\r\n";
    return s;
}

std::vector<std::string> info_files(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        if (e.path().extension() == ".info") out.push_back(e.path().string());
    return out;
}

// Opens a probe session on path and reads its record; false when Open fails.
bool probe(DlnaHandle h, const std::string& path, psi_info* psi, const std::string& infoDir = "") {
    std::string src = probe_source(path, infoDir);
    SessionOpenSettings o{};
    o.streamSource = src.c_str();
    o.psiProbe = 1;
    DlnaSessionHandle s = DlnaSessionOpen(h, &o);
    if (!s) return false;
    memset(psi, 0, sizeof *psi);
    int rc = DlnaSessionAcquirePsiInfo(s, psi);
    EXPECT_EQ(0, DlnaSessionClose(s));
    return rc == 0;
}

struct Expect {
    const char* file;
    uint32_t mpegType;
    uint32_t video, audio;
    uint16_t w, h;
    uint32_t durationMs;  // 0: not checked
    uint32_t samplerate, numchan;
    uint8_t tstamp;
    bool videoRate;       // the container states the video bit rate
    uint32_t abitrate;    // 0: unknown (a compressed stream whose header gives none)
};

const Expect kMedia[] = {
    {"mp3_id3v23.mp3", DlnaTransportType_eEs, 0, DlnaAudioCodec_eMp3, 0, 0, 2000, 44100, 2, 0, false, 64000},
    {"mp3_id3v24.mp3", DlnaTransportType_eEs, 0, DlnaAudioCodec_eMp3, 0, 0, 2000, 44100, 2, 0, false, 64000},
    {"h264_aac.ts", DlnaTransportType_eTs, DlnaVideoCodec_eH264, DlnaAudioCodec_eAac, 1280, 720, 2000, 48000, 2, 0, false, 63381},
    {"h264_aac.m2ts", DlnaTransportType_eTs, DlnaVideoCodec_eH264, DlnaAudioCodec_eAac, 1280, 720, 2000, 48000, 2, 1, false, 63381},
    {"mpeg2_mp2.mpg", DlnaTransportType_eVob, DlnaVideoCodec_eMpeg2, DlnaAudioCodec_eMpeg, 720, 576, 2000, 48000, 2, 0, false, 64000},
    {"h264_aac.mp4", DlnaTransportType_eMp4, DlnaVideoCodec_eH264, DlnaAudioCodec_eAac, 720, 576, 2000, 48000, 2, 0, true, 63356},
    {"wmv2_wma.wmv", DlnaTransportType_eAsf, DLNA_VIDEO_CODEC_WMV, DlnaAudioCodec_eWma, 320, 240, 2000, 48000, 2, 0, false, 64000},
    {"wav_s16le.wav", DlnaTransportType_eWav, 0, DlnaAudioCodec_ePcm, 0, 0, 400, 44100, 2, 0, false, 1411200},
    {"aac_adts.aac", DlnaTransportType_eEs, 0, DlnaAudioCodec_eAac, 0, 0, 2000, 48000, 2, 0, false, 64889},
    {"h264_aac.mkv", DlnaTransportType_emkv, DlnaVideoCodec_eH264, DlnaAudioCodec_eAac, 320, 240, 2000, 48000, 2, 0, false, 0},
    {"h264_ac3.mkv", DlnaTransportType_emkv, DlnaVideoCodec_eH264, DlnaAudioCodec_eAc3, 1280, 720, 2000, 48000, 2, 0, false, 0},
};

TEST(ProbeFixtures, EachMediaFileYieldsItsStreamInformation) {
    Service svc;
    ASSERT_TRUE(svc.h);
    for (const Expect& e : kMedia) {
        SCOPED_TRACE(e.file);
        std::string path = dmstest::fixture(e.file);
        psi_info psi;
        ASSERT_TRUE(probe(svc.h, path, &psi));
        struct stat st{};
        ASSERT_EQ(0, stat(path.c_str(), &st));
        EXPECT_EQ(1, psi.psiValid);
        EXPECT_EQ(e.mpegType, psi.mpegType);
        EXPECT_EQ(e.video, psi.videoCodec);
        EXPECT_EQ(e.audio, psi.audioCodec);
        EXPECT_EQ(e.w, psi.videoWidth);
        EXPECT_EQ(e.h, psi.videoHeight);
        EXPECT_NEAR(double(e.durationMs), double(psi.duration), e.durationMs * 0.1 + 60);
        EXPECT_EQ(e.samplerate, psi.samplerate);
        EXPECT_EQ(e.numchan, psi.numchan);
        EXPECT_EQ(e.tstamp, psi.tstampEnabled);
        EXPECT_EQ(e.abitrate, psi.abitrate);
        EXPECT_EQ(uint64_t(st.st_size), psi.contentLength);
        EXPECT_GT(psi.avgBitrate, 0u);
        EXPECT_LT(psi.avgBitrate, 20000000u);  // never the bogus MPEG "variable" rate
        if (e.video) {
            EXPECT_NEAR(25.0, psi.framerate, 0.01);
            // A rate the container does not state is left for the profile rules
            // to derive, never copied from the total.
            if (e.videoRate) {
                EXPECT_GT(psi.vbitrate, 0u);
                EXPECT_LT(psi.vbitrate, psi.avgBitrate);
            } else {
                EXPECT_EQ(0u, psi.vbitrate);
            }
        }
        // Time maps to bytes for every one of these: normal speed only.
        EXPECT_EQ(1u, psi.numSpeeds);
        EXPECT_EQ(1, psi.playSpeeds[0]);
        EXPECT_EQ(0, psi.beginFileOffset);
        EXPECT_EQ(int64_t(st.st_size) - 1, psi.endFileOffset);
    }
}

// What the labels are chosen by, read from the files themselves: the H.264
// profile and level, the real audio codec and its channels, the container.
TEST(ProbeFixtures, EverydayFilesGetALabelTheirStreamsMeet) {
    struct Label {
        const char* file;
        uint8_t videoProfile, videoLevel;  // H.264 profile_idc and level_idc (0: no video)
        uint32_t audio, numchan;
        uint8_t audioProfile;              // AAC object type or MPEG audio layer
        const char* profile;               // nullptr: no DLNA.ORG_PN
        const char* mime;
    } const labels[] = {
        {"h264_main_aac.mp4", 77, 30, DlnaAudioCodec_eAac, 2, PSI_AAC_LC, "AVC_MP4_MP_SD_AAC_MULT5",
         "video/mp4"},
        {"h264_aac.mp4", 66, 30, DlnaAudioCodec_eAac, 2, PSI_AAC_LC, "AVC_MP4_BL_L3_SD_AAC",
         "video/mp4"},
        {"h264_high_1080i_mp2.ts", 100, 40, DlnaAudioCodec_eMpeg, 2, 2, nullptr, "video/mpeg"},
        {"aac_51.m4a", 0, 0, DlnaAudioCodec_eAac, 6, PSI_AAC_LC, "AAC_MULT5_ISO", "audio/mp4"},
        {"h264_ac3.mts", 77, 31, DlnaAudioCodec_eAc3, 2, 0, "AVC_TS_MP_HD_AC3_T",
         "video/vnd.dlna.mpeg-tts"},
        {"h264_aac.ts", 77, 31, DlnaAudioCodec_eAac, 2, PSI_AAC_LC, "AVC_TS_MP_HD_AAC_ISO",
         "video/mpeg"},
        {"h264_qcif.3gp", 66, 11, DlnaAudioCodec_eAac, 1, PSI_AAC_LC, "AVC_3GPP_BL_QCIF15_AAC",
         "video/3gpp"},
    };
    Service svc;
    for (const Label& l : labels) {
        SCOPED_TRACE(l.file);
        std::string path = dmstest::fixture(l.file);
        psi_info psi;
        ASSERT_TRUE(probe(svc.h, path, &psi));
        ASSERT_EQ(1, psi.psiValid);
        if (l.videoProfile) {
            EXPECT_TRUE(psi.videoFlags & PSI_VIDEO_PROFILE_READ);
            EXPECT_EQ(l.videoProfile, psi.videoProfile);
            EXPECT_EQ(l.videoLevel, psi.videoLevel);
        }
        EXPECT_EQ(l.audio, psi.audioCodec);
        EXPECT_EQ(l.numchan, psi.numchan);
        EXPECT_EQ(l.audioProfile, psi.audioProfile);
        bool is_3gp = std::string(l.file).find(".3gp") != std::string::npos;
        EXPECT_EQ(is_3gp ? PSI_BRAND_3GPP : PSI_BRAND_NONE, psi.containerBrand);
        const dlna_profile* p = get_dlna_profile(&psi, path.c_str());
        EXPECT_STREQ(l.profile, p ? p->profile_id : nullptr);
        std::string mime = p ? p->mime : "";
        if (!p) {
            const char* ts = transport_stream_protocol(&psi);
            ASSERT_NE(nullptr, ts);
            mime = std::string(ts).substr(strlen("http-get:*:"));
            mime.pop_back();
        }
        EXPECT_EQ(l.mime, mime);
    }
    // A camcorder's ".mts" has the ".m2ts" row of the table.
    const mime_type_entry* mts = GetMimeFromTable("MTS", 4);
    ASSERT_NE(nullptr, mts);
    EXPECT_EQ(GetMimeFromTable("m2ts", 4), mts);
}

TEST(ProbeFixtures, TransportStreamCarriesPids) {
    Service svc;
    psi_info psi;
    ASSERT_TRUE(probe(svc.h, dmstest::fixture("h264_aac.ts"), &psi));
    EXPECT_NE(0u, psi.videoPid);
    EXPECT_NE(0u, psi.audioPid);
    EXPECT_NE(psi.videoPid, psi.audioPid);
    EXPECT_NE(0u, psi.pmtPid);
    EXPECT_NE(0u, psi.pcrPid);
}

TEST(ProbeFixtures, BadFilesGiveInvalidRecords) {
    Service svc;
    // Raw PCM names neither rate nor channels: it is not described either.
    for (const char* f : {"empty.mp4", "truncated.mp4", "text.mp4", "lpcm_s16be.pcm"}) {
        SCOPED_TRACE(f);
        psi_info psi;
        ASSERT_TRUE(probe(svc.h, dmstest::fixture(f), &psi));
        EXPECT_EQ(0, psi.psiValid);
        EXPECT_EQ(0u, psi.numSpeeds);
        EXPECT_EQ(0u, psi.videoCodec);
        EXPECT_EQ(0u, psi.audioCodec);
    }
    // A file that is not there (or not a file) opens no session at all.
    SessionOpenSettings o{};
    std::string missing = probe_source("/nonexistent/x.mp4");
    o.streamSource = missing.c_str();
    o.psiProbe = 1;
    EXPECT_EQ(nullptr, DlnaSessionOpen(svc.h, &o));
    std::string dir = probe_source(DMS_FIXTURES);
    o.streamSource = dir.c_str();
    EXPECT_EQ(nullptr, DlnaSessionOpen(svc.h, &o));
    // A FIFO named like a video is refused at once, never read (it would block).
    dmstest::TempDir tmp;
    ASSERT_EQ(0, mkfifo(tmp.file("pipe.mp4").c_str(), 0644));
    std::string fifo = probe_source(tmp.file("pipe.mp4"));
    o.streamSource = fifo.c_str();
    EXPECT_EQ(nullptr, DlnaSessionOpen(svc.h, &o));
    psi_info psi{};
    EXPECT_NE(0, DlnaSessionBuildInvalidPsiInfo(nullptr, tmp.file("pipe.mp4").c_str(), &psi));
}

TEST(ProbeFixtures, PicturesAreDescribedFromTheirHeaders) {
    struct Pic {
        const char* file;
        uint32_t type;
        uint16_t w, h;
    } const pics[] = {
        {"jpeg_640x480.jpg", DlnaTransportType_JPEG, 640, 480},
        {"jpeg_641x480.jpg", DlnaTransportType_JPEG, 641, 480},
        {"jpeg_160x120.jpg", DlnaTransportType_JPEG, 160, 120},
        {"jpeg_5000x2400.jpg", DlnaTransportType_JPEG, 5000, 2400},
        {"png_320x240.png", DlnaTransportType_PNG, 320, 240},
        {"gif_160x120.gif", DlnaTransportType_eUnknown, 160, 120},
    };
    for (const Pic& p : pics) {
        SCOPED_TRACE(p.file);
        psi_info psi;
        memset(&psi, 0xAB, sizeof psi);
        ASSERT_EQ(0, DlnaSessionBuildInvalidPsiInfo(nullptr, dmstest::fixture(p.file).c_str(), &psi));
        EXPECT_EQ(0, psi.psiValid);
        EXPECT_EQ(p.type, psi.mpegType);
        EXPECT_EQ(p.w, psi.videoWidth);
        EXPECT_EQ(p.h, psi.videoHeight);
        EXPECT_EQ(0u, psi.numSpeeds);
        EXPECT_EQ(0u, psi.videoCodec);
        // A picture probed through a session is described the same way.
        Service svc;
        psi_info viaSession;
        ASSERT_TRUE(probe(svc.h, dmstest::fixture(p.file), &viaSession));
        EXPECT_EQ(0, memcmp(&psi, &viaSession, offsetof(psi_info, beginFileOffset)));
    }
    psi_info psi{};
    EXPECT_NE(0, DlnaSessionBuildInvalidPsiInfo(nullptr, dmstest::fixture("text.mp4").c_str(), &psi));
    EXPECT_NE(0, DlnaSessionBuildInvalidPsiInfo(nullptr, "/nonexistent.jpg", &psi));
}

TEST(ProbeFixtures, HugePngKeepsTheLow16BitsWithoutDecoding) {
    dmstest::TempDir tmp;
    // Only a header: 70000 x 500 pixels declared, no picture data at all.
    const unsigned char head[] = {137, 80, 78, 71, 13, 10, 26, 10, 0, 0, 0, 13, 'I', 'H', 'D', 'R',
                                  0, 1, 0x11, 0x70, 0, 0, 1, 0xF4, 8, 2, 0, 0, 0};
    std::string path = tmp.file("huge.png");
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(head), sizeof head);
    psi_info psi{};
    ASSERT_EQ(0, DlnaSessionBuildInvalidPsiInfo(nullptr, path.c_str(), &psi));
    EXPECT_EQ(4464, psi.videoWidth);
    EXPECT_EQ(500, psi.videoHeight);
}

TEST(ProbeFixtures, ResultIsCachedPerFileAndRefreshedWhenTheFileChanges) {
    dmstest::TempDir tmp;
    std::string info = tmp.file("info");
    ASSERT_EQ(0, mkdir(info.c_str(), 0755));
    std::string media = tmp.file("clip.ts");
    ASSERT_TRUE(dmstest::write_file(media, dmstest::read_file(dmstest::fixture("h264_aac.ts"))));
    Service svc;
    psi_info first;
    ASSERT_TRUE(probe(svc.h, media, &first, info));
    ASSERT_EQ(1, first.psiValid);

    // One ".info" file for the media file.
    std::vector<std::string> infos = info_files(info);
    ASSERT_EQ(1u, infos.size());

    // A second session reads the cache: a mark planted in it shows through.
    std::string bytes = dmstest::read_file(infos[0]);
    psi_info marked = first;
    marked.duration = 123456;
    bytes.replace(bytes.size() - sizeof marked, sizeof marked,
                  std::string(reinterpret_cast<const char*>(&marked), sizeof marked));
    ASSERT_TRUE(dmstest::write_file(infos[0], bytes));
    psi_info second;
    ASSERT_TRUE(probe(svc.h, media, &second, info));
    EXPECT_EQ(123456u, second.duration);

    // A changed file is probed again.
    struct utimbuf t{1000000000, 1000000000};
    ASSERT_EQ(0, utime(media.c_str(), &t));
    psi_info third;
    ASSERT_TRUE(probe(svc.h, media, &third, info));
    EXPECT_EQ(first.duration, third.duration);

    // The environment variable names the directory when the source does not.
    std::string info2 = tmp.file("info2");
    ASSERT_EQ(0, mkdir(info2.c_str(), 0755));
    setenv("metaInfoDir", info2.c_str(), 1);
    psi_info fourth;
    ASSERT_TRUE(probe(svc.h, media, &fourth));
    unsetenv("metaInfoDir");
    EXPECT_EQ(1u, info_files(info2).size());
}

// Another file put in the place of a probed one, with the same size and
// modification time, gets its own record: renamed over it (another inode) or
// written into it with its time set back (only the change time tells).
TEST(ProbeFixtures, AFileReplacedUnderTheSameSizeAndTimeIsProbedAgain) {
    dmstest::TempDir tmp;
    std::string info = tmp.file("info");
    ASSERT_EQ(0, mkdir(info.c_str(), 0755));
    std::string a = dmstest::read_file(dmstest::fixture("h264_aac.ts"));
    std::string b = dmstest::read_file(dmstest::fixture("h264_high_1080i_mp2.ts"));
    std::string null_packet(188, '\xff');  // PID 0x1FFF: padding a reader skips
    null_packet[0] = 0x47, null_packet[1] = 0x1f, null_packet[3] = 0x10;
    while (b.size() < a.size()) b += null_packet;
    ASSERT_EQ(a.size(), b.size());
    Service svc;
    psi_info refA, refB;
    ASSERT_TRUE(probe(svc.h, dmstest::fixture("h264_aac.ts"), &refA));
    ASSERT_TRUE(probe(svc.h, dmstest::fixture("h264_high_1080i_mp2.ts"), &refB));
    ASSERT_NE(refA.videoWidth, refB.videoWidth);

    const std::string media = tmp.file("clip.ts");
    auto put = [](const std::string& path, const std::string& bytes) {
        ASSERT_TRUE(dmstest::write_file(path, bytes));
        struct utimbuf t{1000000000, 1000000000};
        ASSERT_EQ(0, utime(path.c_str(), &t));
    };
    auto width_now = [&] {
        psi_info psi{};
        EXPECT_TRUE(probe(svc.h, media, &psi, info));
        return psi.videoWidth;
    };
    put(media, a);
    EXPECT_EQ(refA.videoWidth, width_now());  // probed and written down
    EXPECT_EQ(refA.videoWidth, width_now());  // read back and kept in memory

    std::string other = tmp.file("other.ts");
    put(other, b);
    ASSERT_EQ(0, rename(other.c_str(), media.c_str()));
    EXPECT_EQ(refB.videoWidth, width_now());
    EXPECT_EQ(refB.videoWidth, width_now());

    struct stat before{}, now{};
    ASSERT_EQ(0, stat(media.c_str(), &before));
    for (int i = 0; i < 500; i++) {  // file times move in clock ticks: until the change time does
        usleep(2000);
        put(media, a);
        ASSERT_EQ(0, stat(media.c_str(), &now));
        if (now.st_ctim.tv_sec != before.st_ctim.tv_sec || now.st_ctim.tv_nsec != before.st_ctim.tv_nsec) break;
    }
    ASSERT_EQ(before.st_ino, now.st_ino);
    ASSERT_EQ(before.st_mtim.tv_sec, now.st_mtim.tv_sec);
    EXPECT_EQ(refA.videoWidth, width_now());
}

}  // namespace
