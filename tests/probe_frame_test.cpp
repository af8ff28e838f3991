// Video still pictures: each video fixture yields a JPEG reduced by a whole
// step to fit 160 x 160, taken past a black start; a file without video
// yields none and leaves no file behind.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <unistd.h>

#include "dlna_stream.h"
#include "dms_test.h"

namespace {

TEST(ProbeFrame, VideoFixturesGiveThumbnailJpegs) {
    dmstest::TempDir tmp;
    struct Still {
        const char* file;
        int w, h;  // picture size of the still
    } const stills[] = {
        {"h264_aac.ts", 160, 90},     {"h264_aac.m2ts", 160, 90}, {"mpeg2_mp2.mpg", 144, 115},
        {"h264_aac.mp4", 144, 115},   {"wmv2_wma.wmv", 160, 120}, {"h264_aac.mkv", 160, 120},
        {"h264_ac3.mkv", 160, 90},    {"mpeg4_mp3.avi", 160, 120}, {"black_start.mp4", 160, 120},
    };
    for (const Still& s : stills) {
        const char* f = s.file;
        SCOPED_TRACE(f);
        std::string out = tmp.file(std::string(f) + ".jpg");
        psi_info psi{};
        ASSERT_EQ(0, Dlna_get_framebuffer(out.c_str(), dmstest::fixture(f).c_str(), &psi));
        psi_info pic{};
        ASSERT_EQ(0, DlnaSessionBuildInvalidPsiInfo(nullptr, out.c_str(), &pic));
        EXPECT_EQ(DlnaTransportType_JPEG, pic.mpegType);
        EXPECT_EQ(s.w, pic.videoWidth);
        EXPECT_EQ(s.h, pic.videoHeight);
        EXPECT_NE(0, access((out + ".part").c_str(), F_OK));
    }
}

// Mean gray level of a picture as ffmpeg decodes it (an independent decoder).
double mean_gray(const std::string& jpeg) {
    std::string cmd = "ffmpeg -v error -nostdin -i '" + jpeg + "' -f rawvideo -pix_fmt gray -";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return -1;
    double sum = 0;
    size_t n = 0;
    for (int c; (c = fgetc(p)) != EOF; ++n) sum += c;
    pclose(p);
    return n ? sum / n : -1;
}

TEST(ProbeFrame, StillIsTakenPastABlackStart) {
    dmstest::TempDir tmp;
    std::string out = tmp.file("still.jpg");
    psi_info psi{};
    ASSERT_EQ(0, Dlna_get_framebuffer(out.c_str(), dmstest::fixture("black_start.mp4").c_str(), &psi));
    EXPECT_GT(mean_gray(out), 40.0);  // the pattern, not the black first seconds
}

TEST(ProbeFrame, NoVideoNoPicture) {
    dmstest::TempDir tmp;
    for (const char* f : {"mp3_id3v23.mp3", "text.mp4", "empty.mp4", "truncated.mp4"}) {
        SCOPED_TRACE(f);
        std::string out = tmp.file("x.jpg");
        psi_info psi{};
        EXPECT_NE(0, Dlna_get_framebuffer(out.c_str(), dmstest::fixture(f).c_str(), &psi));
        EXPECT_NE(0, access(out.c_str(), F_OK));
    }
    psi_info psi{};
    EXPECT_NE(0, Dlna_get_framebuffer(tmp.file("y.jpg").c_str(), "/nonexistent.ts", &psi));
    EXPECT_NE(0, Dlna_get_framebuffer("/nonexistent-dir/y.jpg", dmstest::fixture("h264_aac.ts").c_str(), &psi));
}

}  // namespace
