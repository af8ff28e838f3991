// The media module: a process that has not yet probed a stream, sought by time,
// grabbed a frame or transcoded has no libav mapped; pictures and plain files
// are probed without it; the first stream probe loads it and describes the file.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "dms_test.h"
#include "stream_internal.h"

namespace {

bool mapped(const char* name)
{
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line))
        if (line.find(name) != std::string::npos) return true;
    return false;
}

TEST(AvModule, LibavIsMappedOnlyOnceAStreamIsProbed)
{
    ASSERT_FALSE(mapped("libavformat")) << "libav mapped before any use";
    psi_info psi{};
    for (const char* f : {"jpeg_160x120.jpg", "png_320x240.png", "lpcm_s16be.pcm", "no_such_file.mp4"})
        EXPECT_FALSE(dlna::probe_media_file_here(dmstest::fixture(f), &psi)) << f;
    EXPECT_FALSE(mapped("libavformat")) << "a picture or plain file loaded libav";

    ASSERT_TRUE(dlna::probe_media_file_here(dmstest::fixture("h264_aac.ts"), &psi));
    EXPECT_NE(0u, psi.videoCodec);
    EXPECT_GT(psi.duration, 0u);
    EXPECT_TRUE(mapped("libvdlna-dms-av.so"));
    EXPECT_TRUE(mapped("libavformat"));
}

}  // namespace
